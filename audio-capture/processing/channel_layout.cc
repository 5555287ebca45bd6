/*
 * Converts interleaved sample buffers between channel layouts: to_stereo widens or folds any
 * channel count to two, and downmix_to_mono averages consecutive pairs into one channel. Both are
 * pure functions of their input with no shared state.
 */
#include "audio-capture/processing/channel_layout.h"

namespace ravlin::capture {

std::vector<float> to_stereo(std::vector<float> samples, std::size_t channels) {
    if (channels == 2) return samples;
    if (channels == 0) return {};
    const std::size_t frames = samples.size() / channels;
    std::vector<float> out(frames * 2);
    if (channels == 1) {
        for (std::size_t i = 0; i < frames; ++i) out[2 * i] = out[2 * i + 1] = samples[i];
        return out;
    }
    // For odd widths the left side gets the extra channel. With 3 channels left_count is 2 and
    // right_count is 1, so the frame {0.2, 0.5, 0.4} becomes left (0.2 + 0.4) / 2 = 0.3 and right
    // 0.5.
    const std::size_t left_count = (channels + 1) / 2;
    const std::size_t right_count = channels / 2;
    for (std::size_t i = 0; i < frames; ++i) {
        const float* frame = samples.data() + i * channels;
        float left = 0.0f;
        float right = 0.0f;
        for (std::size_t c = 0; c < channels; ++c) (c % 2 == 0 ? left : right) += frame[c];
        out[2 * i] = left / static_cast<float>(left_count);
        out[2 * i + 1] = right / static_cast<float>(right_count);
    }
    return out;
}

std::vector<float> downmix_to_mono(const std::vector<float>& samples, std::size_t frame_width) {
    if (frame_width == 0) frame_width = 2;
    std::vector<float> out;
    out.reserve((samples.size() + frame_width - 1) / frame_width);
    std::size_t i = 0;
    for (; i + 1 < samples.size(); i += 2) out.push_back((samples[i] + samples[i + 1]) * 0.5f);
    if (i < samples.size()) out.push_back(samples[i]);
    return out;
}

}  // namespace ravlin::capture
