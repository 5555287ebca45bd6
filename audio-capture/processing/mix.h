// The mix of microphone and system audio: level, soft clip, and the conversion of one source's
// block to the engine's rate.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "audio-capture/capture_error.h"
#include "audio-capture/processing/resampler.h"

namespace ravlin::capture {

// Soft clip of the mix: unchanged below 0.5 in magnitude, then 0.5 + 0.5 * tanh(|x| - 0.5), kept
// strictly inside (-1, 1). NaN stays NaN.
float soft_clip(float x);

// Root mean square of the samples, at most 1; 0 for none.
float rms(std::span<const float> samples);

// One output sample from one microphone and one system sample (volumes already applied).
inline float mix_sample(float mic, float system) { return soft_clip(mic + system); }

// As many output samples as `mic` holds: mic * mic_volume + system * system_volume, soft-clipped;
// past the end of `system` the microphone alone.
std::vector<float> mix(std::span<const float> mic, float mic_volume, std::span<const float> system,
                       float system_volume);

// A source's block at the engine's rate: the resampler's output, or the block itself without a
// resampler. When the resampler fails the block itself too, and `error` tells why.
struct ResampledBlock {
    std::vector<float> samples;
    std::optional<CaptureError> error;
};
ResampledBlock resample_or_copy(Resampler* resampler, std::span<const float> block);

}  // namespace ravlin::capture
