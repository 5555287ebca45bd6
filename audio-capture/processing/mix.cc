/*
 * Sums the scaled microphone and system samples through a soft clipper that keeps small values and
 * bends the rest toward ±1. It also measures block loudness and routes a block through an optional
 * resampler, falling back to the unconverted samples when conversion fails.
 */
#include "audio-capture/processing/mix.h"

#include <algorithm>
#include <cmath>

namespace ravlin::capture {

float soft_clip(float x) {
    const float magnitude = std::fabs(x);
    // NaN fails this comparison, so it reaches the explicit check below.
    if (magnitude < 0.5f) return x;
    if (std::isnan(x)) return x;
    // tanh rounds to 1 for large inputs; keep the result strictly inside (-1, 1).
    const float bent =
        std::min(0.5f + 0.5f * std::tanh(magnitude - 0.5f), std::nextafter(1.0f, 0.0f));
    return std::copysign(bent, x);
}

float rms(std::span<const float> samples) {
    if (samples.empty()) return 0.0f;
    double sum = 0.0;
    for (float s : samples) sum += double(s) * double(s);
    // Squares are summed in double. For {0, 3, 4} the root is about 2.89, which is capped to 1.
    return std::min(1.0f, static_cast<float>(std::sqrt(sum / double(samples.size()))));
}

std::vector<float> mix(std::span<const float> mic, float mic_volume, std::span<const float> system,
                       float system_volume) {
    std::vector<float> out(mic.size());
    for (std::size_t i = 0; i < mic.size(); ++i) {
        out[i] =
            mix_sample(mic[i] * mic_volume, i < system.size() ? system[i] * system_volume : 0.0f);
    }
    return out;
}

ResampledBlock resample_or_copy(Resampler* resampler, std::span<const float> block) {
    if (resampler) {
        auto out = resampler->process(block);
        if (out) return {std::move(*out), std::nullopt};
        return {std::vector<float>(block.begin(), block.end()), std::move(out.error())};
    }
    return {std::vector<float>(block.begin(), block.end()), std::nullopt};
}

}  // namespace ravlin::capture
