// A capture-loop clock for tests that run the real capture session: real time, but the loop's
// pauses only yield, so a test never sleeps 2 ms or 50 ms per idle turn.
#pragma once

#include <chrono>
#include <memory>
#include <thread>

#include "audio-capture/capture/session_clock.h"

namespace ravlin::capture::testing {

class YieldingClock final : public SessionClock {
  public:
    int64_t wall_epoch_ms() override { return m_system->wall_epoch_ms(); }
    uint64_t monotonic_ms() override { return m_system->monotonic_ms(); }
    void sleep_for(std::chrono::milliseconds) override { std::this_thread::yield(); }
    void yield() override { std::this_thread::yield(); }

  private:
    std::shared_ptr<SessionClock> m_system = system_session_clock();
};

}  // namespace ravlin::capture::testing
