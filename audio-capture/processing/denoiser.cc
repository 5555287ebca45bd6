/*
 * Runs microphone audio through a NoiseSuppressor in fixed 480-sample frames. Denoiser::process
 * appends each call's mono samples to m_pending and suppresses every whole frame. It blends the
 * wet result with a dry copy delayed by the suppressor's own lag, then erases only the consumed
 * frames, so the remainder waits for the next call. denoise_mic wraps this for stereo input by
 * averaging to mono first and copying the result to both channels.
 */
#include "audio-capture/processing/denoiser.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "audio-capture/processing/channel_layout.h"

namespace ravlin::capture {
namespace {

float clamp_strength(float strength) {
    if (std::isnan(strength)) return 0.0f;
    return std::clamp(strength, 0.0f, 1.0f);
}

}  // namespace

Denoiser::Denoiser(float strength, bool enabled, std::unique_ptr<NoiseSuppressor> suppressor)
    : m_suppressor(std::move(suppressor)),
      m_strength(clamp_strength(strength)),
      m_enabled(enabled) {
    // The ring starts as delay_samples() zeros, so that many of the first blended samples use
    // silence as their dry part.
    if (m_suppressor) m_dry_delay.assign(m_suppressor->delay_samples(), 0.0f);
}

std::vector<float> Denoiser::process(const std::vector<float>& mono) {
    if (!m_enabled) return mono;
    m_pending.insert(m_pending.end(), mono.begin(), mono.end());
    const std::size_t frames = m_pending.size() / kSuppressorFrame;
    if (frames == 0) return {};

    std::vector<float> result(frames * kSuppressorFrame);
    std::array<float, kSuppressorFrame> denoised{};
    for (std::size_t f = 0; f < frames; ++f) {
        const float* input = m_pending.data() + f * kSuppressorFrame;
        float* out = result.data() + f * kSuppressorFrame;
        if (!m_suppressor) {
            std::copy(input, input + kSuppressorFrame, out);
            continue;
        }
        // Cleared per frame so a frame never blends with the previous frame's wet output.
        denoised.fill(0.0f);
        if (!m_suppressor->process(
                std::span<const float, kSuppressorFrame>(input, kSuppressorFrame), denoised)) {
            ++m_failed_frames;
        }
        for (std::size_t j = 0; j < kSuppressorFrame; ++j) {
            float dry = input[j];
            if (!m_dry_delay.empty()) {
                // Swapping returns the sample stored delay_samples() samples ago and stores the
                // current one in its place. With a zero delay the ring is empty and dry stays the
                // current input.
                std::swap(dry, m_dry_delay[m_dry_pos]);
                m_dry_pos = (m_dry_pos + 1) % m_dry_delay.size();
            }
            // Strength 0 bypasses the ring and yields the undelayed input, although the ring still
            // advances.
            out[j] = m_strength == 0.0f ? input[j]
                                        : denoised[j] * m_strength + (1.0f - m_strength) * dry;
        }
    }
    m_pending.erase(m_pending.begin(),
                    m_pending.begin() + static_cast<std::ptrdiff_t>(frames * kSuppressorFrame));
    return result;
}

std::vector<float> denoise_mic(Denoiser& denoiser, const std::vector<float>& stereo) {
    if (!denoiser.enabled()) return stereo;
    const std::vector<float> denoised = denoiser.process(downmix_to_mono(stereo, 2));
    std::vector<float> out(denoised.size() * 2);
    for (std::size_t i = 0; i < denoised.size(); ++i) out[2 * i] = out[2 * i + 1] = denoised[i];
    return out;
}

}  // namespace ravlin::capture
