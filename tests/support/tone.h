// Sine tones for test input: the one generator the tests and their fakes share.
#pragma once

#include <cmath>
#include <cstddef>
#include <numbers>
#include <vector>

namespace ravlin::test {

// Frames [from, from + frames) of interleaved sine tones that start at frame 0 with phase 0, one
// frequency per channel: consecutive calls continue the same tone.
inline std::vector<float> tone(std::size_t frames, const std::vector<double>& frequencies,
                               double amplitude, unsigned rate = 48000, std::size_t from = 0) {
    const std::size_t channels = frequencies.size();
    std::vector<float> samples(frames * channels);
    for (std::size_t f = 0; f < frames; ++f) {
        for (std::size_t c = 0; c < channels; ++c) {
            const double phase =
                2.0 * std::numbers::pi * frequencies[c] * static_cast<double>(from + f) / rate;
            samples[f * channels + c] = static_cast<float>(amplitude * std::sin(phase));
        }
    }
    return samples;
}

}  // namespace ravlin::test
