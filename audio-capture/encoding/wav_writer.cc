/*
 * Writes interleaved float samples as a 16-bit PCM RIFF WAVE file. header() lays out the whole
 * header in a fixed buffer from the rate, channel count and data size. write_wav_chunk then
 * converts the samples block by block and streams them after it. The file is opened with raw open
 * so its mode can be set, then wrapped in a stdio stream whose unique_ptr closes it on every early
 * return. Each failure after creation closes the stream and removes the file, and errno is read
 * before either step so the message names the error that actually happened.
 */
#include "audio-capture/encoding/wav_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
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
// Samples are converted one block at a time, so the scratch buffer stays at 32 KiB however long
// the chunk is.
constexpr std::size_t kWriteBlockSamples = 16384;
// KSDATAFORMAT_SUBTYPE_PCM: 00000001-0000-0010-8000-00aa00389b71, in its little-endian byte form.
constexpr std::uint8_t kPcmSubFormat[16] = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                            0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

// The header, at most 68 bytes (RIFF 12, extensible fmt 48, data 8).
struct Header {
    // 68 bytes hold the extensible form; the plain form fills only the first 44 (RIFF 12, fmt 24,
    // data 8).
    std::array<std::uint8_t, 68> bytes{};
    // Write cursor: each put advances it, so header() must emit fields strictly in file order.
    std::size_t size = 0;

    // Bytes are stored low first, which gives little-endian output on any host.
    void put16(std::uint16_t value) {
        bytes[size++] = value & 0xFF;
        bytes[size++] = value >> 8;
    }
    void put32(std::uint32_t value) {
        for (int shift = 0; shift < 32; shift += 8) bytes[size++] = (value >> shift) & 0xFF;
    }
    // Only the four characters are copied; the literal's terminating NUL is not written.
    void put_tag(const char (&tag)[5]) {
        for (int i = 0; i < 4; ++i) bytes[size++] = static_cast<std::uint8_t>(tag[i]);
    }
};

Header header(std::uint32_t rate, std::uint16_t channels, std::uint32_t data_bytes) {
    // The extensible fmt body is the 16 plain bytes plus cbSize 2, valid bits 2, mask 4 and the
    // 16-byte subformat, which makes 40.
    const bool extensible = channels > 2;
    const std::uint32_t fmt_bytes = extensible ? 40 : 16;
    Header out;
    out.put_tag("RIFF");
    // The RIFF size counts everything after its own 8 bytes. For example, stereo with 10 frames
    // has 40 data bytes, giving 4 + 24 + 48 = 76 in an 84-byte file.
    out.put32(4 + (8 + fmt_bytes) + (8 + data_bytes));
    out.put_tag("WAVE");
    out.put_tag("fmt ");
    out.put32(fmt_bytes);
    out.put16(extensible ? kFormatExtensible : kFormatPcm);
    out.put16(channels);
    out.put32(rate);
    // Byte rate and block align assume 2 bytes per sample, for example 48000 * 2 * 2 = 192000 for
    // stereo.
    out.put32(rate * channels * 2u);
    out.put16(static_cast<std::uint16_t>(channels * 2u));
    out.put16(16);
    if (extensible) {
        out.put16(22);  // cbSize
        out.put16(16);  // valid bits per sample
        // The cap keeps the shift well inside 32 bits: 4 channels give 0xF, and 20 give 0x3FFFF.
        const unsigned mask_bits = channels < 18 ? channels : 18;
        out.put32((1u << mask_bits) - 1);
        for (const std::uint8_t b : kPcmSubFormat) out.bytes[out.size++] = b;
    }
    out.put_tag("data");
    out.put32(data_bytes);
    return out;
}

// Only a regular file is ours to remove (the path may name a device or a link to one).
void remove_partial_file(const std::filesystem::path& path) {
    std::error_code ignored;
    // symlink_status does not follow a link, so a link is not a regular file here and stays in
    // place.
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
                                                  std::uint32_t sample_rate,
                                                  std::uint16_t channels) {
    // This is rejected before open, so no file is created for invalid parameters.
    if (sample_rate == 0 || channels == 0) {
        return std::unexpected(CaptureError::encoding(
            "WAV create failed: a sample rate and channel count above 0 are needed"));
    }
    // The RIFF sizes are 32-bit: a longer chunk could only be written with wrapped, wrong sizes.
    const std::uint64_t data_bytes = std::uint64_t{samples.size()} * 2;
    // 60 is the largest header (68) minus the RIFF tag and size. This keeps both the RIFF size
    // (data + 60 at most) and the data size within 32 bits.
    if (data_bytes + 36 + 24 > std::numeric_limits<std::uint32_t>::max()) {
        return std::unexpected(CaptureError::encoding(
            "WAV write failed: the data exceeds the 4 GiB limit of a RIFF file"));
    }

    // 0600 whatever the umask, as the MP3 chunks: a recording is the user's alone.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        return std::unexpected(CaptureError::encoding("WAV create failed: " + system_text(errno)));
    }
    // If fdopen fails, the descriptor is not owned by any stream, so it has to be closed by hand.
    std::unique_ptr<std::FILE, FileCloser> file(::fdopen(fd, "wb"));
    if (!file) {
        const int error = errno;
        ::close(fd);
        return std::unexpected(CaptureError::encoding("WAV create failed: " + system_text(error)));
    }
    // errno is saved first because closing the stream and removing the file can overwrite it. The
    // stream is closed before the path is removed.
    auto fail = [&](const std::string& what) -> std::expected<void, CaptureError> {
        const int error = errno;
        file.reset();
        remove_partial_file(path);
        return std::unexpected(CaptureError::encoding(what + system_text(error)));
    };

    // The size check above guarantees data_bytes fits in 32 bits.
    const auto head = header(sample_rate, channels, static_cast<std::uint32_t>(data_bytes));
    if (std::fwrite(head.bytes.data(), 1, head.size, file.get()) != head.size) {
        return fail("WAV write failed: ");
    }

    std::vector<std::uint8_t> block(kWriteBlockSamples * 2);
    for (std::size_t start = 0; start < samples.size(); start += kWriteBlockSamples) {
        const std::size_t end = std::min(samples.size(), start + kWriteBlockSamples);
        std::size_t at = 0;
        for (std::size_t i = start; i < end; ++i) {
            // A negative value keeps its two's-complement bits, so -16383 is written as 0xC001.
            const auto value = static_cast<std::uint16_t>(to_pcm16(samples[i]));
            block[at++] = value & 0xFF;  // little-endian, whatever the host
            block[at++] = value >> 8;
        }
        if (std::fwrite(block.data(), 1, at, file.get()) != at) return fail("WAV write failed: ");
    }
    // Flushing makes buffered write errors, such as a file-size limit, surface here, while the
    // stream can still go through fail.
    if (std::fflush(file.get()) != 0) return fail("WAV finalize failed: ");
    // release() hands the stream to fclose exactly once, so the deleter does not close it a second
    // time.
    if (std::fclose(file.release()) != 0) {
        const int error = errno;
        remove_partial_file(path);
        return std::unexpected(
            CaptureError::encoding("WAV finalize failed: " + system_text(error)));
    }
    return {};
}

}  // namespace ravlin::capture
