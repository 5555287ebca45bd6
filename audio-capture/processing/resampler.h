// Sample-rate conversion of one source to the engine's rate, in fixed input blocks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <vector>

#include "audio-capture/capture_error.h"

namespace ravlin::capture {

// Converts interleaved float samples of `channels` channels from one rate to another with libsoxr.
// Input is split by channel and converted in blocks of exactly kResamplerBlock frames; what does
// not fill a block waits for the next call (never padded, never flushed). Owned and used by one
// thread (the capture thread).
class Resampler {
  public:
    static constexpr std::size_t kResamplerBlock = 480;

    // Resampling error with the converter's text when it cannot be built (also for a rate or a
    // channel count of 0).
    static std::expected<Resampler, CaptureError> create(uint32_t input_rate, uint32_t output_rate,
                                                         std::size_t channels);

    Resampler(Resampler&&) noexcept;
    Resampler& operator=(Resampler&&) noexcept;
    ~Resampler();

    // Converted interleaved frames (possibly none). Sample j of the call goes to channel
    // j mod channels. On failure the collected output and the failing block are lost; samples
    // still buffered stay.
    std::expected<std::vector<float>, CaptureError> process(std::span<const float> input);

    [[nodiscard]] std::size_t channels() const { return m_channels; }
    // Frames per channel waiting for a whole block (channel 0).
    [[nodiscard]] std::size_t buffered_frames() const {
        return m_buffers.empty() ? 0 : m_buffers[0].size();
    }

  private:
    struct Converter;
    Resampler(uint32_t input_rate, uint32_t output_rate, std::size_t channels,
              std::unique_ptr<Converter> converter);

    std::vector<std::vector<float>> m_buffers;  // per channel, not yet converted
    std::unique_ptr<Converter> m_converter;     // absent when both rates are equal
    std::size_t m_channels;
    uint32_t m_input_rate;
    uint32_t m_output_rate;
};

}  // namespace ravlin::capture
