// Microphone noise suppression for one recording: 480-sample mono framing around the suppressor
// and a dry/wet blend by strength.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "audio-capture/processing/platform/noise_suppressor.h"

namespace ravlin::capture {

// Owned and used by one thread (the capture thread). Buffers partial frames between calls; nothing
// is flushed at the end.
class Denoiser {
  public:
    // strength is clamped to [0, 1] (NaN counts as 0). A null suppressor passes samples through.
    Denoiser(float strength, bool enabled, std::unique_ptr<NoiseSuppressor> suppressor);

    // Mono in, 480 x (whole frames buffered) samples out. Each output sample is
    // denoised * strength + (1 - strength) * dry, the dry sample taken as many samples back as the
    // suppressor delays its output, so the two paths stay aligned. Strength 0 gives the input
    // itself (no wet path to align with).
    std::vector<float> process(const std::vector<float>& mono);

    [[nodiscard]] bool enabled() const { return m_enabled; }
    // Frames on which the suppressor failed (they blended the input with itself).
    [[nodiscard]] std::size_t failed_frames() const { return m_failed_frames; }
    [[nodiscard]] float strength() const { return m_strength; }

  private:
    std::vector<float> m_pending;
    std::unique_ptr<NoiseSuppressor> m_suppressor;
    std::vector<float> m_dry_delay;  // ring of the last delay_samples() dry samples
    std::size_t m_dry_pos = 0;
    std::size_t m_failed_frames = 0;
    float m_strength;
    bool m_enabled;
};

// Stereo 48 kHz in, stereo out: a copy when the denoiser is disabled; otherwise folded to mono,
// denoised and spread back to both channels (the count may differ from the input's).
std::vector<float> denoise_mic(Denoiser& denoiser, const std::vector<float>& stereo);

}  // namespace ravlin::capture
