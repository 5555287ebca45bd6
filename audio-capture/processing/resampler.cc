/*
 * Wraps a libsoxr stream converter for interleaved float audio. create() checks the rates and
 * channel count and builds the soxr handle with per-channel output scratch, or leaves the
 * converter out when the rates match. process() splits each call's samples into per-channel
 * buffers, runs every complete 480-frame block through soxr, re-interleaves what comes back and
 * then trims the converted frames from the buffers. The buffers and the soxr filter state carry
 * over between calls, so calls must come in stream order on one Resampler.
 */
#include "audio-capture/processing/resampler.h"

#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <string>

namespace ravlin::capture {

// All out vectors share one length, which process() reads from out[0] as the capacity it passes to
// soxr.
struct Resampler::Converter {
    struct Free {
        void operator()(soxr_t s) const { soxr_delete(s); }
    };
    std::unique_ptr<struct soxr, Free> handle;
    std::vector<std::vector<float>> out;  // per channel scratch, sized for one block's output
};

Resampler::Resampler(uint32_t input_rate, uint32_t output_rate, std::size_t channels,
                     std::unique_ptr<Converter> converter)
    : m_buffers(channels),
      m_converter(std::move(converter)),
      m_channels(channels),
      m_input_rate(input_rate),
      m_output_rate(output_rate) {}

// These are defaulted here because destroying a unique_ptr<Converter> needs the complete Converter
// type, which only this file has.
Resampler::Resampler(Resampler&&) noexcept = default;
Resampler& Resampler::operator=(Resampler&&) noexcept = default;
Resampler::~Resampler() = default;

std::expected<Resampler, CaptureError> Resampler::create(uint32_t input_rate, uint32_t output_rate,
                                                         std::size_t channels) {
    if (input_rate == 0 || output_rate == 0 || channels == 0) {
        return std::unexpected(
            CaptureError::resampling("rates and channel count must be non-zero"));
    }
    // Equal rates need no filter: m_converter stays null and process() returns a copy of its
    // input.
    if (input_rate == output_rate) return Resampler(input_rate, output_rate, channels, nullptr);

    // Split (one buffer per channel) float input and output; soxr streams with its own filter
    // state, so 480-frame blocks pass straight through it.
    soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_S, SOXR_FLOAT32_S);
    soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
    soxr_error_t error = nullptr;
    soxr_t handle = soxr_create(input_rate, output_rate, static_cast<unsigned>(channels), &error,
                                &io, &quality, &runtime);
    // soxr reports failure through error, and a handle returned alongside an error is deleted
    // before returning.
    if (error || !handle) {
        if (handle) soxr_delete(handle);
        return std::unexpected(CaptureError::resampling(error ? error : "soxr_create failed"));
    }
    auto converter = std::make_unique<Converter>();
    converter->handle.reset(handle);
    // This is one block's expected output, rounded up, plus 64 frames of slack. For 44100 to
    // 48000, ceil(480 × 48000 / 44100) = ceil(522.45) = 523, giving 587 frames per channel.
    // Anything beyond that is fetched by later soxr calls in the inner loop.
    const auto capacity =
        static_cast<std::size_t>(std::ceil(double(kResamplerBlock) * output_rate / input_rate)) +
        64;
    converter->out.assign(channels, std::vector<float>(capacity));
    return Resampler(input_rate, output_rate, channels, std::move(converter));
}

std::expected<std::vector<float>, CaptureError> Resampler::process(std::span<const float> input) {
    if (!m_converter) return std::vector<float>(input.begin(), input.end());

    // When the sample count is not a multiple of channels, the lower channels get one more sample,
    // and block_ready then waits on the shortest channel.
    for (std::size_t j = 0; j < input.size(); ++j) m_buffers[j % m_channels].push_back(input[j]);

    std::vector<float> output;
    std::vector<const float*> in_ptrs(m_channels);
    std::vector<float*> out_ptrs(m_channels);
    std::size_t consumed = 0;  // frames taken from the front of every buffer
    // A block is ready only when every channel holds 480 frames past consumed, so the shortest
    // channel decides how many blocks run.
    auto block_ready = [&] {
        return std::ranges::all_of(m_buffers, [&](const std::vector<float>& b) {
            return b.size() >= consumed + kResamplerBlock;
        });
    };
    // Erasing once per call, after all blocks, shifts each buffer once rather than once per block.
    auto drop_consumed = [&] {
        for (auto& b : m_buffers) {
            b.erase(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(consumed));
        }
    };
    auto& out = m_converter->out;
    const std::size_t capacity = out[0].size();

    while (block_ready()) {
        // consumed is advanced before soxr runs, so drop_consumed on error also removes the
        // failing block.
        for (std::size_t c = 0; c < m_channels; ++c) in_ptrs[c] = m_buffers[c].data() + consumed;
        consumed += kResamplerBlock;
        std::size_t in_left = kResamplerBlock;
        // soxr may hold output back when the buffer is short; ask again with no new input until
        // it has given everything this block produced.
        do {
            for (std::size_t c = 0; c < m_channels; ++c) out_ptrs[c] = out[c].data();
            std::size_t in_done = 0;
            std::size_t out_done = 0;
            soxr_error_t error = soxr_process(
                m_converter->handle.get(), static_cast<soxr_in_t>(in_ptrs.data()), in_left,
                &in_done, static_cast<soxr_out_t>(out_ptrs.data()), capacity, &out_done);
            if (error) {
                drop_consumed();
                return std::unexpected(CaptureError::resampling(error));
            }
            // soxr may take only part of the block; the pointers move past what it took so that
            // the next pass feeds the rest.
            for (std::size_t c = 0; c < m_channels; ++c) in_ptrs[c] += in_done;
            in_left -= in_done;
            const std::size_t base = output.size();
            // Planar output is woven back into frame order: frame k of channel c lands at base + k
            // × channels + c.
            output.resize(base + out_done * m_channels);
            for (std::size_t k = 0; k < out_done; ++k) {
                for (std::size_t c = 0; c < m_channels; ++c) {
                    output[base + k * m_channels + c] = out[c][k];
                }
            }
            // With all input taken and a buffer that did not fill, soxr has nothing more ready for
            // this block. A full buffer may mean more is waiting, so the loop asks again.
            if (in_left == 0 && out_done < capacity) break;
            // When no input was taken and no output was given, the loop stops rather than
            // spinning.
            if (in_done == 0 && out_done == 0) break;
        } while (true);
    }
    // The unconverted tail of fewer than 480 frames stays for the next call; for example, 600
    // buffered frames leave 120.
    drop_consumed();
    return output;
}

}  // namespace ravlin::capture
