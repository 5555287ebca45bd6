#pragma once
// Stream-thread priority. The time-critical level is the top of the normal (non-realtime) class,
// as on the platform this layer mirrors: nice -20. An ordinary desktop user may not raise a
// thread's priority directly (no CAP_SYS_NICE, RLIMIT_NICE usually 0), so a refused direct call
// asks RealtimeKit on the system bus, the desktop's usual broker, which may grant a smaller raise
// (its MinNiceLevel). When neither works the stream runs at normal priority and one line says so.
// Thread: every function may be called from any thread and acts on the calling thread.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>

#include "device/platform/status.h"

namespace ravlin::device::platform {

enum class ThreadPriority { kNormal, kTimeCritical };

/// Nice level of the time-critical priority.
inline constexpr int kTimeCriticalNice = -20;

/// The two ways to give thread `tid` of this process the nice level `nice`.
struct PriorityRoutes {
    /// Sets it directly (setpriority).
    std::function<Status(pid_t tid, int nice)> direct;
    /// Asks RealtimeKit for it.
    std::function<Status(pid_t tid, int nice)> realtime_kit;
};

/// Raises the calling thread: direct first, then RealtimeKit; logs one WARN line (target
/// "ravlin::device") the first time neither works, and nothing after that.
class PriorityRaiser {
  public:
    explicit PriorityRaiser(PriorityRoutes routes) : m_routes(std::move(routes)) {}

    /// The process's own: setpriority, then RealtimeKit on the system bus.
    static PriorityRaiser& process();

    /// kNormal only goes the direct way (lowering needs no privilege) and never logs.
    Status raise(ThreadPriority priority);

  private:
    PriorityRoutes m_routes;
    std::atomic<bool> m_reported{false};
};

/// Sets the calling thread's priority through PriorityRaiser::process().
Status set_current_thread_priority(ThreadPriority priority);

/// Asks the RealtimeKit service on the bus at `bus_address` (empty: the system bus) to set thread
/// `tid` of this process to nice level `nice`, limited to the service's MinNiceLevel. Blocks for
/// at most `timeout` per call on the bus. kNotFound when the service is absent.
Status realtime_kit_high_priority(const std::string& bus_address, pid_t tid, int nice,
                                  std::chrono::milliseconds timeout);

}  // namespace ravlin::device::platform
