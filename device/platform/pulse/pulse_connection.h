#pragma once
// One connection to the sound server: a threaded main loop and its context. Owned jointly by the
// enumerator (its current connection) and every stream opened on it; the last owner disconnects.
// A connection that failed stays failed; the enumerator makes a new one on its next call.
//
// Threads: lock() from any thread but the loop's own (its callbacks already hold the lock).
// wait() releases the lock while it waits and is bounded by its time-out.

#include <pulse/pulseaudio.h>

#include <chrono>
#include <functional>
#include <memory>

#include "device/platform/status.h"

namespace ravlin::device::platform {

inline constexpr std::chrono::milliseconds kPulseConnectTimeout{5000};
inline constexpr std::chrono::milliseconds kPulseOperationTimeout{5000};

/// Maps a libpulse error number to a status; the code carries the meaning, pa_strerror the detail.
Status pulse_status(int error);

class PulseConnection {
  public:
    /// Connects (never spawning a daemon) and waits until the context is ready.
    static Status connect(std::shared_ptr<PulseConnection>& out);
    ~PulseConnection();
    PulseConnection(const PulseConnection&) = delete;
    PulseConnection& operator=(const PulseConnection&) = delete;

    /// The loop lock as a scoped guard.
    class Lock {
      public:
        explicit Lock(const PulseConnection& connection);
        ~Lock();
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

      private:
        pa_threaded_mainloop* m_loop;
    };

    [[nodiscard]] pa_context* context() const { return m_context; }
    [[nodiscard]] pa_threaded_mainloop* loop() const { return m_loop; }
    /// The context is ready (call with the lock held).
    [[nodiscard]] bool ready() const;
    /// The failure to report for the context's last error (call with the lock held).
    [[nodiscard]] Status last_error() const;
    /// With the lock held: waits until done() or the time-out; true when done() holds.
    bool wait(const Lock& lock, std::chrono::milliseconds timeout,
              const std::function<bool()>& done) const;
    /// With the lock held: waits for an operation (nullptr: it could not be started) and drops
    /// it; cancelled when the time-out passes or the context fails.
    Status finish(const Lock& lock, pa_operation* operation,
                  const std::function<bool()>& done) const;

  private:
    PulseConnection() = default;
    pa_threaded_mainloop* m_loop = nullptr;
    pa_context* m_context = nullptr;
};

}  // namespace ravlin::device::platform
