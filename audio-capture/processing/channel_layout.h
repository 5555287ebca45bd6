// Channel conversions between device layouts and the engine's interleaved stereo.
#pragma once

#include <cstddef>
#include <vector>

namespace ravlin::capture {

// Interleaved frames of `channels` channels to interleaved stereo, one stereo frame per input
// frame. Mono is duplicated; stereo is returned as it is. Wider layouts fold the even-numbered
// channels (0, 2, 4, ...) into the left and the odd-numbered ones into the right, each side the
// mean of its channels, so that a front pair keeps its sides and the level stays on the same
// scale. A trailing partial frame is dropped. A channel count of 0 gives nothing.
std::vector<float> to_stereo(std::vector<float> samples, std::size_t channels);

// Pairs (left, right) to (left + right) * 0.5; a lone last sample is copied unchanged.
std::vector<float> downmix_to_mono(const std::vector<float>& samples, std::size_t frame_width = 2);

}  // namespace ravlin::capture
