/*
 * Provides the production SessionClock, built on the standard wall and steady clocks with real
 * thread sleeps and yields. system_session_clock makes a new instance on each call, and the
 * instances hold no state.
 */
#include "audio-capture/capture/session_clock.h"

#include <thread>

namespace ravlin::capture {
namespace {

class SystemSessionClock final : public SessionClock {
  public:
    int64_t wall_epoch_ms() override {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
        // A clock set before 1970 gives a negative count; it is reported as 0, as the interface
        // requires.
        return ms < 0 ? 0 : ms;
    }
    uint64_t monotonic_ms() override {
        // The steady clock's count is never negative, so the cast to unsigned keeps its value.
        return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now().time_since_epoch())
                                         .count());
    }
    void sleep_for(std::chrono::milliseconds duration) override {
        std::this_thread::sleep_for(duration);
    }
    void yield() override { std::this_thread::yield(); }
};

}  // namespace

std::shared_ptr<SessionClock> system_session_clock() {
    return std::make_shared<SystemSessionClock>();
}

}  // namespace ravlin::capture
