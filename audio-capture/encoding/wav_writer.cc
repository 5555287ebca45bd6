#include "audio-capture/encoding/wav_writer.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "audio-capture/encoding/mp3.h"

namespace ravlin::capture {
namespace {

constexpr std::uint16_t kFormatPcm = 1;
constexpr std::uint16_t kFormatExtensible = 0xFFFE;
constexpr std::size_t kWriteBlockSamples = 16384;
// KSDATAFORMAT_SUBTYPE_PCM: 00000001-0000-0010-8000-00aa00389b71, in its little-endian byte form.
constexpr std::uint8_t kPcmSubFormat[16] = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                            0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

void put16(std::vector<std::uint8_t>& out, std::uint16_t value) {
    out.push_back(value & 0xFF);
    out.push_back(value >> 8);
}

void put32(std::vector<std::uint8_t>& out, std::uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) out.push_back((value >> shift) & 0xFF);
}

void put_tag(std::vector<std::uint8_t>& out, const char (&tag)[5]) { out.insert(out.end(), tag, tag + 4); }

std::vector<std::uint8_t> header(std::uint32_t rate, std::uint16_t channels, std::uint32_t data_bytes) {
    const bool extensible = channels > 2;
    const std::uint32_t fmt_bytes = extensible ? 40 : 16;
    std::vector<std::uint8_t> out;
    put_tag(out, "RIFF");
    put32(out, 4 + (8 + fmt_bytes) + (8 + data_bytes));
    put_tag(out, "WAVE");
    put_tag(out, "fmt ");
    put32(out, fmt_bytes);
    put16(out, extensible ? kFormatExtensible : kFormatPcm);
    put16(out, channels);
    put32(out, rate);
    put32(out, rate * channels * 2u);
    put16(out, static_cast<std::uint16_t>(channels * 2u));
    put16(out, 16);
    if (extensible) {
        put16(out, 22);  // cbSize
        put16(out, 16);  // valid bits per sample
        const unsigned mask_bits = channels < 18 ? channels : 18;
        put32(out, (1u << mask_bits) - 1);
        out.insert(out.end(), std::begin(kPcmSubFormat), std::end(kPcmSubFormat));
    }
    put_tag(out, "data");
    put32(out, data_bytes);
    return out;
}

// Only a regular file is ours to remove (the path may name a device or a link to one).
void remove_partial_file(const std::filesystem::path& path) {
    std::error_code ignored;
    if (std::filesystem::is_regular_file(std::filesystem::symlink_status(path, ignored))) {
        std::filesystem::remove(path, ignored);
    }
}

std::string system_text(int error) { return std::system_category().message(error); }

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

}  // namespace

std::expected<void, CaptureError> write_wav_chunk(const std::filesystem::path& path,
                                                  std::span<const float> samples,
                                                  std::uint32_t sample_rate, std::uint16_t channels) {
    if (sample_rate == 0 || channels == 0)
        return std::unexpected(CaptureError::encoding("WAV create failed: a sample rate and channel count above 0 are needed"));
    // The RIFF sizes are 32-bit: a longer chunk could only be written with wrapped, wrong sizes.
    const std::uint64_t data_bytes = std::uint64_t{samples.size()} * 2;
    if (data_bytes + 36 + 24 > std::numeric_limits<std::uint32_t>::max())
        return std::unexpected(CaptureError::encoding("WAV write failed: the data exceeds the 4 GiB limit of a RIFF file"));

    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "wb"));
    if (!file) return std::unexpected(CaptureError::encoding("WAV create failed: " + system_text(errno)));
    auto fail = [&](std::string what) -> std::expected<void, CaptureError> {
        const int error = errno;
        file.reset();
        remove_partial_file(path);
        return std::unexpected(CaptureError::encoding(what + system_text(error)));
    };

    const auto head = header(sample_rate, channels, static_cast<std::uint32_t>(data_bytes));
    if (std::fwrite(head.data(), 1, head.size(), file.get()) != head.size()) return fail("WAV write failed: ");

    std::vector<std::uint8_t> block;
    block.reserve(kWriteBlockSamples * 2);
    for (std::size_t start = 0; start < samples.size(); start += kWriteBlockSamples) {
        const std::size_t end = std::min(samples.size(), start + kWriteBlockSamples);
        block.clear();
        for (std::size_t i = start; i < end; ++i) put16(block, static_cast<std::uint16_t>(to_pcm16(samples[i])));
        if (std::fwrite(block.data(), 1, block.size(), file.get()) != block.size()) return fail("WAV write failed: ");
    }
    if (std::fflush(file.get()) != 0) return fail("WAV finalize failed: ");
    if (std::fclose(file.release()) != 0) {
        const int error = errno;
        remove_partial_file(path);
        return std::unexpected(CaptureError::encoding("WAV finalize failed: " + system_text(error)));
    }
    return {};
}

}  // namespace ravlin::capture
