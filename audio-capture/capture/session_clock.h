// Clocks and pauses of the capture session, injectable so tests run without real waits.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

namespace ravlin::capture {

// Used only by the capture thread that owns the session.
class SessionClock {
  public:
    virtual ~SessionClock() = default;
    // Milliseconds since 1970-01-01 UTC; 0 for a clock that reads earlier.
    virtual int64_t wall_epoch_ms() = 0;
    // Milliseconds on a monotonic clock (any origin).
    virtual uint64_t monotonic_ms() = 0;
    // The loop's pauses: 50 ms while paused, 2 ms on an idle cycle.
    virtual void sleep_for(std::chrono::milliseconds duration) = 0;
    // After a cycle with audio.
    virtual void yield() = 0;
};

// The system clocks and real sleeps.
std::shared_ptr<SessionClock> system_session_clock();

}  // namespace ravlin::capture
