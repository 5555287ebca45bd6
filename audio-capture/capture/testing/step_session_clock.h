// A scripted capture-loop clock: each pause of the loop is 10 ms of scripted time and runs the
// next step on the capture thread, so audio fed as one 10 ms block per step keeps pace with the
// clocks. With no step left, time stands still and a pause is 1 ms of real time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "audio-capture/capture/session_clock.h"

namespace ravlin::capture::testing {

// Steps are added from any thread; they run on the capture thread, outside the clock's lock.
class StepSessionClock final : public SessionClock {
  public:
    int64_t wall_epoch_ms() override {
        std::lock_guard lock(m_mutex);
        return 1'765'000'000'000 + static_cast<int64_t>(m_elapsed);
    }
    uint64_t monotonic_ms() override {
        std::lock_guard lock(m_mutex);
        return 1000 + m_elapsed;
    }
    void sleep_for(std::chrono::milliseconds) override {
        std::function<void()> step;
        {
            std::lock_guard lock(m_mutex);
            if (m_steps.empty()) {
                m_drained = true;
            } else {
                m_elapsed += 10;
                step = std::move(m_steps.front());
                m_steps.pop_front();
            }
        }
        if (step) {
            step();
        } else {
            m_changed.notify_all();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    void yield() override {}

    void add(std::function<void()> step) {
        std::lock_guard lock(m_mutex);
        m_steps.push_back(std::move(step));
        m_drained = false;
    }
    // Waits until every step added so far has run and a later pause found none left, so the
    // loop has seen the last step's effects.
    bool wait_drained(std::chrono::milliseconds timeout) {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, timeout, [&] { return m_drained; });
    }

  private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    uint64_t m_elapsed = 0;
    std::deque<std::function<void()>> m_steps;
    bool m_drained = true;
};

}  // namespace ravlin::capture::testing
