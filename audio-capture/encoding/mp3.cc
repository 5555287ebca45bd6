/*
 * Wraps one LAME handle per Mp3Encoder and turns interleaved 16-bit or float samples into MP3
 * bytes. create applies the input rate, the channel count, a bitrate taken from the standard list,
 * quality 0 and no tag frame, then builds LAME's parameters. encode_into and flush_into write
 * through the encoder's own scratch buffer and append the result to a caller's vector; encode,
 * flush, flush_gapless and encode_mp3 call them and return a fresh vector. The scratch buffer
 * stays empty until the parameters are built, and close() flushes only when it is not empty. A
 * handle whose setup failed is therefore closed without a flush. LAME's negative result codes
 * become named error messages.
 */
#include "audio-capture/encoding/mp3.h"

#include <fmt/format.h>
#include <lame/lame.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <string>
#include <utility>

namespace ravlin::capture {
namespace {

// Starting size of the scratch buffer. encode_into enlarges it for bigger blocks, and flush_into
// writes into whatever size it has by then.
constexpr std::size_t kInitialBufferBytes = 8192;
// Counted over all channels, so one block is 4,096 frames of stereo or 8,192 frames of mono.
constexpr std::size_t kBlockSamples = 8192;
constexpr int kQuality = 0;

// The bitrates that effective_bitrate passes through unchanged. A request not in this list, such
// as 56 or 144, is replaced by 128.
constexpr std::array<std::uint32_t, 16> kBitrates = {8,  16,  24,  32,  40,  48,  64,  80,
                                                     96, 112, 128, 160, 192, 224, 256, 320};

// Result names of lame_init_params and the setters.
std::string setting_code_name(int code) {
    // Only negative setter results reach here. An unlisted code is kept visible as its number,
    // e.g. -7 gives "Other(-7)".
    switch (code) {
        case -1:
            return "Generic";
        case -10:
            return "NoMem";
        case -11:
            return "BadBRate";
        case -12:
            return "BadSampleFreq";
        case -13:
            return "InternalError";
        default:
            return fmt::format("Other({})", code);
    }
}

// Result names of lame_encode_buffer* and lame_encode_flush.
std::string encode_code_name(int code) {
    // Callers name a result only when it is below zero, so a byte count never reaches this switch.
    switch (code) {
        case -1:
            return "BufferTooSmall";
        case -2:
            return "NoMem";
        case -3:
            return "InvalidState";
        case -4:
            return "PsychoAcoustic";
        default:
            return fmt::format("Other({})", code);
    }
}

}  // namespace

// A linear search of the 16 entries: 192 returns 192, while 0 or 150 return 128.
std::uint32_t effective_bitrate(std::uint32_t requested_kbps) {
    return std::ranges::find(kBitrates, requested_kbps) != kBitrates.end() ? requested_kbps : 128;
}

std::int16_t to_pcm16(float sample) {
    // Tested first because std::clamp only compares, and every comparison with NaN is false, so
    // NaN would reach the cast unchanged.
    if (std::isnan(sample)) return 0;
    // Multiplying after the clamp keeps the product within ±32,767, and the cast truncates toward
    // zero: 0.99999 gives 32,766.
    return static_cast<std::int16_t>(std::clamp(sample, -1.0f, 1.0f) * 32767.0f);
}

std::expected<Mp3Encoder, CaptureError> Mp3Encoder::create(const Mp3Config& config) {
    lame_t lame = lame_init();
    if (lame == nullptr) {
        return std::unexpected(CaptureError::encoding("Failed to create LAME encoder"));
    }
    // From here the encoder owns the handle: every early return closes it.
    Mp3Encoder encoder(lame, config);

    // LAME takes an int, so a rate above INT_MAX is capped rather than wrapping to a negative
    // value.
    const int rate = static_cast<int>(std::min<std::uint32_t>(config.sample_rate, INT_MAX));
    int result = lame_set_in_samplerate(lame, rate);
    if (result < 0) {
        return std::unexpected(
            CaptureError::encoding("Invalid sample rate: " + setting_code_name(result)));
    }
    result = lame_set_num_channels(lame, config.channels);
    if (result < 0) {
        return std::unexpected(
            CaptureError::encoding("Invalid channels: " + setting_code_name(result)));
    }
    // The request is mapped first, so 144 is encoded at 128 instead of being passed to LAME.
    result = lame_set_brate(lame, static_cast<int>(effective_bitrate(config.bitrate_kbps)));
    if (result < 0) {
        return std::unexpected(
            CaptureError::encoding("Invalid bitrate: " + setting_code_name(result)));
    }
    result = lame_set_quality(lame, kQuality);
    if (result < 0) {
        return std::unexpected(
            CaptureError::encoding("Invalid quality: " + setting_code_name(result)));
    }
    // Without it LAME starts the stream with an empty tag frame, which a joined recording would
    // play as a frame of silence at every chunk boundary.
    result = lame_set_bWriteVbrTag(lame, 0);
    if (result < 0) {
        return std::unexpected(
            CaptureError::encoding("Invalid tag setting: " + setting_code_name(result)));
    }
    // Builds LAME's internal state from all the settings above; the encode and flush calls depend
    // on it having succeeded.
    result = lame_init_params(lame);
    if (result < 0) {
        // Closed without the flush of a normal close: LAME has no parameters to flush with.
        lame_close(lame);
        // Clearing the pointer keeps the destructor of `encoder`, run on this return, from closing
        // the handle a second time.
        encoder.m_lame = nullptr;
        return std::unexpected(
            CaptureError::encoding("Failed to build encoder: " + setting_code_name(result)));
    }
    // Sized last on purpose: close() flushes only a non-empty buffer, so each earlier return
    // closed the handle without flushing unbuilt parameters.
    encoder.m_buffer.resize(kInitialBufferBytes);
    return encoder;
}

Mp3Encoder::Mp3Encoder(lame_global_struct* lame, const Mp3Config& config)
    : m_lame(lame), m_config(config) {}

// The moved-from encoder is left with a null handle, so its destructor and close() do nothing.
Mp3Encoder::Mp3Encoder(Mp3Encoder&& other) noexcept
    : m_lame(std::exchange(other.m_lame, nullptr)),
      m_config(other.m_config),
      m_buffer(std::move(other.m_buffer)) {}

Mp3Encoder& Mp3Encoder::operator=(Mp3Encoder&& other) noexcept {
    if (this != &other) {
        // The handle this encoder held is flushed and closed before it takes over the other one,
        // so that handle is not leaked.
        close();
        m_lame = std::exchange(other.m_lame, nullptr);
        m_config = other.m_config;
        m_buffer = std::move(other.m_buffer);
    }
    return *this;
}

Mp3Encoder::~Mp3Encoder() { close(); }

void Mp3Encoder::close() noexcept {
    if (m_lame == nullptr) return;
    // The bytes of this last flush are dropped. A caller that wants the tail of the stream calls
    // flush() before the encoder is destroyed.
    if (!m_buffer.empty()) {
        lame_encode_flush(m_lame, m_buffer.data(), static_cast<int>(m_buffer.size()));
    }
    lame_close(m_lame);
    m_lame = nullptr;
    m_buffer.clear();
    // Frees the buffer's memory as well as its contents.
    m_buffer.shrink_to_fit();
}

std::expected<void, CaptureError> Mp3Encoder::encode_into(std::span<const std::int16_t> block,
                                                          std::vector<std::uint8_t>& out) {
    const std::size_t channels = m_config.channels;
    const std::size_t frames = block.size() / channels;
    // A worst-case output size for one call: five quarters of the frames plus 7,200 bytes. A
    // one-second stereo piece of 48,000 frames needs 67,200 bytes.
    const std::size_t needed = frames * 5 / 4 + 7200;
    if (m_buffer.size() < needed) m_buffer.resize(needed);
    const int frame_count = static_cast<int>(frames);
    // The buffer never shrinks, so it can be larger than this block needs; LAME is given the whole
    // size.
    const int capacity = static_cast<int>(std::min<std::size_t>(m_buffer.size(), INT_MAX));
    // The interleaved call reads two samples per frame, so one channel goes through the planar
    // call (the right channel is ignored for a mono stream).
    const int result =
        channels == 1 ? lame_encode_buffer(m_lame, block.data(), block.data(), frame_count,
                                           m_buffer.data(), capacity)
                      : lame_encode_buffer_interleaved(m_lame, const_cast<short*>(block.data()),
                                                       frame_count, m_buffer.data(), capacity);
    if (result < 0) {
        return std::unexpected(
            CaptureError::encoding("Encoding failed: " + encode_code_name(result)));
    }
    // LAME returns how many bytes it wrote, often 0 for a short block, and only that prefix of the
    // buffer is appended.
    out.insert(out.end(), m_buffer.begin(), m_buffer.begin() + result);
    return {};
}

std::expected<void, CaptureError> Mp3Encoder::flush_into(std::vector<std::uint8_t>& out,
                                                         Flush kind) {
    // The buffer has its current size, at least 8,192 bytes once create has succeeded.
    const int capacity = static_cast<int>(std::min<std::size_t>(m_buffer.size(), INT_MAX));
    // Gapless keeps the samples LAME holds for the next encode call; Final ends the stream.
    const int result = kind == Flush::Gapless
                           ? lame_encode_flush_nogap(m_lame, m_buffer.data(), capacity)
                           : lame_encode_flush(m_lame, m_buffer.data(), capacity);
    if (result < 0) {
        return std::unexpected(CaptureError::encoding("Flush failed: " + encode_code_name(result)));
    }
    out.insert(out.end(), m_buffer.begin(), m_buffer.begin() + result);
    return {};
}

std::expected<std::vector<std::uint8_t>, CaptureError> Mp3Encoder::flush_gapless() {
    std::vector<std::uint8_t> out;
    if (auto done = flush_into(out, Flush::Gapless); !done) {
        return std::unexpected(std::move(done.error()));
    }
    return out;
}

std::uint64_t Mp3Encoder::frames_encoded() const {
    // LAME reports ints; a negative count is reported as 0.
    return static_cast<std::uint64_t>(std::max(lame_get_frameNum(m_lame), 0));
}

std::uint32_t Mp3Encoder::frame_size() const {
    // Clamped to at least 1, so it is never zero when used as a divisor; output_rate is clamped
    // the same way.
    return static_cast<std::uint32_t>(std::max(lame_get_framesize(m_lame), 1));
}

std::uint32_t Mp3Encoder::output_rate() const {
    return static_cast<std::uint32_t>(std::max(lame_get_out_samplerate(m_lame), 1));
}

std::uint32_t Mp3Encoder::encoder_delay() const {
    return static_cast<std::uint32_t>(std::max(lame_get_encoder_delay(m_lame), 0));
}

std::expected<std::vector<std::uint8_t>, CaptureError> Mp3Encoder::encode(
    std::span<const std::int16_t> block) {
    std::vector<std::uint8_t> out;
    if (auto done = encode_into(block, out); !done) return std::unexpected(std::move(done.error()));
    return out;
}

std::expected<std::vector<std::uint8_t>, CaptureError> Mp3Encoder::flush() {
    std::vector<std::uint8_t> out;
    if (auto done = flush_into(out); !done) return std::unexpected(std::move(done.error()));
    return out;
}

std::expected<std::vector<std::uint8_t>, CaptureError> encode_mp3(Mp3Encoder& encoder,
                                                                  std::span<const float> samples) {
    std::vector<std::uint8_t> out;
    // About the size of the stream at the configured bitrate, so the output rarely reallocates.
    const std::size_t channels = std::max<std::size_t>(encoder.config().channels, 1);
    const std::size_t frames = samples.size() / channels;
    const double seconds = encoder.config().sample_rate == 0
                               ? 0.0
                               : static_cast<double>(frames) / encoder.config().sample_rate;
    // kbit/s times 125 is bytes per second: 60 s at 128 kbit/s reserves 960,000 + 8,192 bytes.
    out.reserve(static_cast<std::size_t>(seconds *
                                         effective_bitrate(encoder.config().bitrate_kbps) * 125.0) +
                8192);

    // Reused for every block. Only the first `count` entries are refilled and passed on, so stale
    // values left in a short last block are never encoded.
    std::array<std::int16_t, kBlockSamples> pcm{};
    for (std::size_t start = 0; start < samples.size(); start += kBlockSamples) {
        const std::size_t count = std::min(kBlockSamples, samples.size() - start);
        for (std::size_t i = 0; i < count; ++i) pcm[i] = to_pcm16(samples[start + i]);
        if (auto done = encoder.encode_into(std::span(pcm.data(), count), out); !done) {
            return std::unexpected(std::move(done.error()));
        }
    }
    // Final flush, so the returned bytes end with every frame LAME still held.
    if (auto done = encoder.flush_into(out); !done) return std::unexpected(std::move(done.error()));
    return out;
}

}  // namespace ravlin::capture
