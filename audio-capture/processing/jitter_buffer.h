// System audio on its way to the mix, which the microphone's blocks drive. System samples wait
// until microphone samples come to be mixed with them. Microphone samples that come before their
// system samples (a source that delivers in bursts, or renders ahead) wait for them as long as
// system audio keeps coming; once it has delivered nothing for the buffer's delay, or its stream
// is gone, they are mixed with silence. So zeros stand only where system audio really delivered
// nothing, and its track neither has holes nor slips against the microphone. Used by the capture
// thread only; samples are interleaved stereo of both sources at the same rate.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

namespace ravlin::capture {

class JitterBuffer {
  public:
    // At most `max_waiting` samples of each source wait: older system samples are dropped, older
    // microphone samples are mixed with silence. Microphone samples wait for system audio that has
    // delivered nothing for `delay_ms` no longer.
    JitterBuffer(std::size_t max_waiting, uint64_t delay_ms);

    // System samples as they come, at `now_ms`; returns how many of the oldest waiting ones were
    // dropped.
    std::size_t push_system(std::span<const float> samples, uint64_t now_ms);
    // Microphone samples as they come, at `now_ms`.
    void push_mic(std::span<const float> samples, uint64_t now_ms);

    // Microphone samples due for the mix, and the system samples that go with them: as many as
    // `mic` holds, or fewer when those after had none (zeros in the mix).
    struct Due {
        std::vector<float> mic;
        std::vector<float> system;
        uint64_t last_arrived_ms = 0;  // when the last of `mic` came
    };
    // The waiting microphone samples that have their system samples; then the others too, without,
    // once system audio has delivered nothing for the delay since the first of them came, or at
    // once when `system_gone` (no system stream, or it ended); and those beyond the bound.
    Due take(uint64_t now_ms, bool system_gone);

    // The system samples that wait, oldest first.
    [[nodiscard]] std::span<const float> system() const { return m_system; }
    // System samples beyond those of the waiting microphone samples.
    [[nodiscard]] std::size_t system_ahead() const {
        return m_system.size() > m_mic.size() ? m_system.size() - m_mic.size() : 0;
    }
    [[nodiscard]] std::size_t mic_waiting() const { return m_mic.size(); }

    // Drops everything that waits.
    void clear();

  private:
    struct Arrival {
        std::size_t samples;
        uint64_t at_ms;
    };

    std::size_t m_max_waiting;
    uint64_t m_delay_ms;
    std::optional<uint64_t> m_system_came_ms;  // the last system samples
    std::vector<float> m_system;
    std::vector<float> m_mic;
    std::deque<Arrival> m_arrivals;  // of the waiting microphone samples, oldest first
};

}  // namespace ravlin::capture
