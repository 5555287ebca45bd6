// The noise suppressor the denoiser runs on: 48 kHz mono frames of 480 samples, one state per
// stream. Backed by webrtc-audio-processing's noise suppression.
#pragma once

#include <cstddef>
#include <memory>
#include <span>

namespace ravlin::capture {

inline constexpr std::size_t kSuppressorFrame = 480;
inline constexpr int kSuppressorRate = 48000;

// Not thread-safe: one owner thread (the capture thread).
class NoiseSuppressor {
  public:
    virtual ~NoiseSuppressor() = default;

    // Denoises one frame on the engine's float scale; keeps its state between calls. False when
    // the library failed on the frame: the output is then the input itself.
    virtual bool process(std::span<const float, kSuppressorFrame> input,
                         std::span<float, kSuppressorFrame> output) = 0;

    // Samples by which the output lags the input; the denoiser delays its dry path by as much.
    [[nodiscard]] virtual std::size_t delay_samples() const = 0;
};

// A fresh suppressor state, or nullptr when the library cannot create one (the denoiser then
// passes the microphone through).
std::unique_ptr<NoiseSuppressor> create_noise_suppressor();

}  // namespace ravlin::capture
