// MP3 encoding of chunks through LAME (libmp3lame 3.100).
//
// Settings made on LAME: input rate, channels, bitrate, quality 0 and no tag frame, nothing else
// (no output rate, mode or VBR call). A recording's chunks go through one encoder as one stream
// (mp3_stream.h).
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "audio-capture/capture_error.h"

struct lame_global_struct;

namespace ravlin::capture {

struct Mp3Config {
    std::uint32_t sample_rate = 48000;  // Hz
    std::uint32_t bitrate_kbps = 128;   // not one of LAME's bitrates: 128 is used
    std::uint8_t channels = 2;          // 1 or 2 (LAME refuses others)
    bool operator==(const Mp3Config&) const = default;
};

// The bitrate actually used for a requested one: the standard MP3 bitrates 8..320 kbit/s pass,
// anything else (56 and 144 included) becomes 128.
std::uint32_t effective_bitrate(std::uint32_t requested_kbps);

// One LAME handle with its output buffer. Move-only; not thread-safe (one thread uses it).
// Destroying it flushes once more (result discarded) and closes the handle.
class Mp3Encoder {
  public:
    // Errors (Encoding): "Failed to create LAME encoder", "Invalid sample rate: {}",
    // "Invalid channels: {}", "Invalid bitrate: {}", "Invalid quality: {}",
    // "Failed to build encoder: {}" with LAME's result name ("Generic", "BadSampleFreq", ...).
    static std::expected<Mp3Encoder, CaptureError> create(const Mp3Config& config);

    Mp3Encoder(Mp3Encoder&& other) noexcept;
    Mp3Encoder& operator=(Mp3Encoder&& other) noexcept;
    Mp3Encoder(const Mp3Encoder&) = delete;
    Mp3Encoder& operator=(const Mp3Encoder&) = delete;
    ~Mp3Encoder();

    // Encodes one block of interleaved 16-bit samples (frames = size / channels); returns the MP3
    // bytes it produced (often none: LAME holds back up to a few frames).
    // Error (Encoding): "Encoding failed: {}" with "BufferTooSmall", "NoMem", "InvalidState",
    // "PsychoAcoustic" or "Other(n)".
    std::expected<std::vector<std::uint8_t>, CaptureError> encode(
        std::span<const std::int16_t> block);

    // The bytes LAME still holds. Error (Encoding): "Flush failed: {}".
    std::expected<std::vector<std::uint8_t>, CaptureError> flush();

    // Completes every frame encoded so far (lame_encode_flush_nogap: the bit reservoir is filled
    // with ancillary bits, so the next frame needs no earlier bytes) and keeps the samples LAME
    // holds for the frames to come. Error (Encoding): "Flush failed: {}".
    std::expected<std::vector<std::uint8_t>, CaptureError> flush_gapless();

    // MPEG frames encoded so far (whether or not their bytes have been given out).
    [[nodiscard]] std::uint64_t frames_encoded() const;
    // Samples per channel of one MPEG frame (1152, or 576 below 32 kHz), at the output rate.
    [[nodiscard]] std::uint32_t frame_size() const;
    // The rate of the MP3 stream (LAME may resample).
    [[nodiscard]] std::uint32_t output_rate() const;
    // Samples at the output rate that LAME puts before the first sample it was given.
    [[nodiscard]] std::uint32_t encoder_delay() const;

    [[nodiscard]] const Mp3Config& config() const { return m_config; }

  private:
    Mp3Encoder(lame_global_struct* lame, const Mp3Config& config);

    // Encodes the block and appends its bytes to `out`.
    std::expected<void, CaptureError> encode_into(std::span<const std::int16_t> block,
                                                  std::vector<std::uint8_t>& out);
    // Appends what LAME still holds to `out`. Gapless: the bit reservoir is emptied and the
    // encoder goes on with the next samples as one stream (lame_encode_flush_nogap).
    enum class Flush { Final, Gapless };
    std::expected<void, CaptureError> flush_into(std::vector<std::uint8_t>& out,
                                                 Flush kind = Flush::Final);
    void close() noexcept;

    friend class Mp3Stream;

    friend std::expected<std::vector<std::uint8_t>, CaptureError> encode_mp3(
        Mp3Encoder& encoder, std::span<const float> samples);

    lame_global_struct* m_lame = nullptr;
    Mp3Config m_config;
    std::vector<std::uint8_t> m_buffer;  // 8,192 bytes at first; grows for a block, never shrinks
};

// The float-to-16-bit rule of the chunk files: NaN becomes 0, then clamp to [-1, 1], times
// 32,767, truncated toward zero (-1.0 -> -32,767, 0.5 -> 16,383).
std::int16_t to_pcm16(float sample);

// The complete MP3 bytes of the interleaved samples: converted and encoded in blocks of 8,192
// samples, then flushed. An error discards everything produced so far.
std::expected<std::vector<std::uint8_t>, CaptureError> encode_mp3(Mp3Encoder& encoder,
                                                                  std::span<const float> samples);

}  // namespace ravlin::capture
