/*
 * Counts the complete MPEG audio Layer III frames in a byte buffer by reading only their four-byte
 * headers. probe_mp3 first skips a leading ID3v2 tag through walk_start. It then advances one byte
 * at a time until read_header accepts a header, and after that jumps frame by frame by the length
 * each header gives. The walk stops at the first frame that runs past the end. It reports the
 * frames counted, their samples, the shared rate and the offset just after the last whole frame.
 */
#include "audio-capture/encoding/mp3_probe.h"

#include <algorithm>
#include <array>
#include <cstddef>

namespace ravlin::capture {
namespace {

constexpr std::size_t kHeaderBytes = 4;
constexpr std::size_t kId3HeaderBytes = 10;

// Layer III bitrates in kbit/s by index 0..15; 0 (free format) and 15 are refused before lookup.
constexpr std::array<std::uint32_t, 16> kMpeg1Bitrates = {0,   32,  40,  48,  56,  64,  80,  96,
                                                          112, 128, 160, 192, 224, 256, 320, 0};
constexpr std::array<std::uint32_t, 16> kMpeg2Bitrates = {0,  8,  16, 24,  32,  40,  48,  56,
                                                          64, 80, 96, 112, 128, 144, 160, 0};

constexpr std::array<std::uint32_t, 3> kMpeg1Rates = {44100, 48000, 32000};
constexpr std::array<std::uint32_t, 3> kMpeg2Rates = {22050, 24000, 16000};
constexpr std::array<std::uint32_t, 3> kMpeg25Rates = {11025, 12000, 8000};

struct Header {
    std::uint32_t sample_rate;
    std::uint32_t frame_bytes;
    std::uint32_t samples;
};

std::optional<Header> read_header(const std::uint8_t* p) {
    // The first eleven bits must be set: this is the frame sync.
    if (p[0] != 0xFF || (p[1] & 0xE0) != 0xE0) {
        return std::nullopt;
    }
    const unsigned version = (p[1] >> 3) & 0x3;
    const unsigned layer = (p[1] >> 1) & 0x3;
    const unsigned bitrate_index = (p[2] >> 4) & 0xF;
    const unsigned rate_index = (p[2] >> 2) & 0x3;
    const unsigned padding = (p[2] >> 1) & 0x1;
    // Refused fields: version 1 is reserved, layer bits other than 01 are not Layer III, bitrate
    // index 0 is free format and 15 is invalid, and rate index 3 is reserved.
    if (version == 1 || layer != 1 || bitrate_index == 0 || bitrate_index == 15 ||
        rate_index == 3) {
        return std::nullopt;
    }
    const bool mpeg1 = version == 3;
    const std::uint32_t bitrate =
        mpeg1 ? kMpeg1Bitrates[bitrate_index] : kMpeg2Bitrates[bitrate_index];
    const std::uint32_t rate = mpeg1          ? kMpeg1Rates[rate_index]
                               : version == 2 ? kMpeg2Rates[rate_index]
                                              : kMpeg25Rates[rate_index];
    const std::uint32_t coefficient = mpeg1 ? 144000 : 72000;
    // Frame bytes are bitrate × 144,000 (72,000 below MPEG-1) / rate, plus the padding byte. At
    // 128 kbit/s that is 384 at 48 kHz, and 417 at 44.1 kHz or 418 when padded.
    return Header{rate, bitrate * coefficient / rate + padding, mpeg1 ? 1152u : 576u};
}

std::size_t walk_start(std::span<const std::uint8_t> data) {
    if (data.size() < kId3HeaderBytes || data[0] != 'I' || data[1] != 'D' || data[2] != '3') {
        return 0;
    }
    // The tag size is four 7-bit bytes; the 10 header bytes come on top. The total is capped at
    // the buffer size, so the walk starts with p <= n.
    const std::size_t tag_size = (std::size_t{data[6] & 0x7Fu} << 21) |
                                 (std::size_t{data[7] & 0x7Fu} << 14) |
                                 (std::size_t{data[8] & 0x7Fu} << 7) | std::size_t{data[9] & 0x7Fu};
    return std::min(tag_size + kId3HeaderBytes, data.size());
}

}  // namespace

std::optional<Mp3Probe> probe_mp3(std::span<const std::uint8_t> data) {
    const std::size_t n = data.size();
    std::size_t p = walk_start(data);
    Mp3Probe result;
    bool found = false;
    // p <= n throughout, so "n - p >= k" is the overflow-free form of "p + k <= n".
    while (n - p >= kHeaderBytes) {
        const auto header = read_header(data.data() + p);
        if (!header) {
            ++p;
            continue;
        }
        // Checked before the length test, so even a cut-off header at another rate after counted
        // frames rejects the whole buffer.
        if (result.frames > 0 && header->sample_rate != result.sample_rate) {
            return std::nullopt;
        }
        if (!found) {
            result.sample_rate = header->sample_rate;
            found = true;
        }
        // A frame that runs past the end stops the walk, and nothing after it is examined.
        if (header->frame_bytes > n - p) {
            break;
        }
        ++result.frames;
        result.samples += header->samples;
        p += header->frame_bytes;
        result.end = p;
    }
    if (!found) {
        return std::nullopt;
    }
    return result;
}

}  // namespace ravlin::capture
