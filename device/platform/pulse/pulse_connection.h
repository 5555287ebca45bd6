#pragma once
// One connection to the sound server: a threaded main loop and its context. Owned jointly by the
// enumerator (its current connection) and every stream opened on it; the last owner disconnects.
// A connection that failed stays failed; the enumerator makes a new one on its next call.
//
// Threads: lock() from any thread but the loop's own (its callbacks already hold the lock).
// wait() releases the lock while it waits and is bounded by its time-out. A server that lets one
// wait run out (stopped, hung) leaves the connection stalled: later waits on it do not wait at all,
// so a call that asks several things of the server is bounded by one time-out, not by their sum.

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
    /// With the lock held: waits until done() or the time-out; true when done() holds. On a
    /// stalled connection it only looks at done().
    bool wait(const Lock& lock, std::chrono::milliseconds timeout,
              const std::function<bool()>& done) const;
    /// With the lock held: a wait on this connection has run out.
    [[nodiscard]] bool stalled() const { return m_stalled; }
    /// With the lock held: waits for an operation (nullptr: it could not be started) and drops
    /// it; cancelled when the time-out passes or the context fails.
    Status finish(const Lock& lock, pa_operation* operation,
                  const std::function<bool()>& done) const;
    /// With the lock held, once: from now on `changed` runs on the loop thread whenever the
    /// server reports a change of its own settings (its default sink or source among them). Does
    /// not wait for the server.
    void subscribe_server_changes(const Lock& lock, std::function<void()> changed);
    /// With the lock held: subscribe_server_changes was called.
    [[nodiscard]] bool subscribed() const { return static_cast<bool>(m_server_changed); }

  private:
    static void on_subscription(pa_context*, pa_subscription_event_type_t type, std::uint32_t,
                                void* userdata);
    PulseConnection() = default;
    pa_threaded_mainloop* m_loop = nullptr;
    pa_context* m_context = nullptr;
    std::function<void()> m_server_changed;
    mutable bool m_stalled = false;  // under the loop lock
};

}  // namespace ravlin::device::platform
