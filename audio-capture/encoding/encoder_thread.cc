#include "audio-capture/encoding/encoder_thread.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <expected>
#include <system_error>
#include <variant>

#include "audio-capture/capture_error.h"
#include "audio-capture/encoding/mp3.h"
#include "audio-capture/encoding/wav_writer.h"
#include "common/files.h"
#include "common/log.h"

namespace ravlin::capture {
namespace {

constexpr const char* kTarget = "audio_capture::capture";

std::error_code last_error() { return {errno, std::system_category()}; }

// Only a regular file is ours to remove (the path may name a device or a link to one).
void remove_partial_file(const std::filesystem::path& path) {
    std::error_code ignored;
    if (std::filesystem::is_regular_file(std::filesystem::symlink_status(path, ignored))) {
        std::filesystem::remove(path, ignored);
    }
}

// The bytes as one file; a file that could not be completed is removed so that no truncated
// chunk is left for the joining step.
std::expected<void, CaptureError> write_file(const std::filesystem::path& path,
                                             const std::vector<std::uint8_t>& bytes) {
    // 0600 whatever the umask: a recording is the user's alone.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(CaptureError::io(last_error()));
    std::FILE* file = ::fdopen(fd, "wb");
    if (file == nullptr) {
        const auto error = last_error();
        ::close(fd);
        return std::unexpected(CaptureError::io(error));
    }
    std::error_code error;
    if (std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size()) error = last_error();
    if (std::fclose(file) != 0 && !error) error = last_error();
    if (error) {
        remove_partial_file(path);
        return std::unexpected(CaptureError::io(error));
    }
    return {};
}

// The path as UTF-8 text; bytes that are not UTF-8 become U+FFFD.
std::string path_text(const std::filesystem::path& path) {
    const std::string& raw = path.native();
    std::string out;
    out.reserve(raw.size());
    std::size_t i = 0;
    while (i < raw.size()) {
        const auto lead = static_cast<unsigned char>(raw[i]);
        std::size_t length = lead < 0x80           ? 1
                             : (lead >> 5) == 0x6  ? 2
                             : (lead >> 4) == 0xE  ? 3
                             : (lead >> 3) == 0x1E ? 4
                                                   : 0;
        bool valid = length != 0 && i + length <= raw.size();
        std::uint32_t code = length == 1 ? lead : lead & (0x7F >> length);
        for (std::size_t k = 1; valid && k < length; ++k) {
            const auto next = static_cast<unsigned char>(raw[i + k]);
            valid = (next & 0xC0) == 0x80;
            code = (code << 6) | (next & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF are not UTF-8 either.
        if (valid && length > 1) {
            static constexpr std::uint32_t kMinimum[] = {0, 0, 0x80, 0x800, 0x10000};
            valid =
                code >= kMinimum[length] && code <= 0x10FFFF && !(code >= 0xD800 && code <= 0xDFFF);
        }
        if (valid) {
            out.append(raw, i, length);
            i += length;
        } else {
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return out;
}

// Writes one chunk file; returns its size in bytes.
std::expected<std::uint64_t, CaptureError> write_chunk(const AudioChunk& chunk,
                                                       const std::filesystem::path& path,
                                                       std::uint32_t bitrate_kbps,
                                                       ChunkFormat format) {
    if (format == ChunkFormat::Wav) {
        if (auto written = write_wav_chunk(path, chunk.samples, chunk.sample_rate, chunk.channels);
            !written)
            return std::unexpected(std::move(written.error()));
        std::error_code error;
        const auto size = std::filesystem::file_size(path, error);
        return error ? std::uint64_t{chunk.samples.size()} * 4 : size;
    }
    // Counts above 255 cannot be told to LAME through the 8-bit setting: pass 0 so it is refused
    // instead of wrapping to a wrong channel count.
    const auto channels = static_cast<std::uint8_t>(chunk.channels <= 255 ? chunk.channels : 0);
    auto encoder = Mp3Encoder::create({chunk.sample_rate, bitrate_kbps, channels});
    if (!encoder) return std::unexpected(std::move(encoder.error()));
    auto bytes = encode_mp3(*encoder, chunk.samples);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    if (auto written = write_file(path, *bytes); !written)
        return std::unexpected(std::move(written.error()));
    return bytes->size();
}

void encode_chunk(const EventSender& events, const AudioChunk& chunk,
                  const std::filesystem::path& folder, std::uint32_t bitrate_kbps,
                  ChunkFormat format) {
    auto& log = ravlin::log::logger(kTarget);
    const std::uint64_t frames = chunk.samples.size() / (chunk.channels == 0 ? 1u : chunk.channels);
    const auto path = folder / chunk_file_name(chunk.index, format);

    // A folder deleted during the recording comes back private, like the rest of the data tree.
    const auto size = [&]() -> std::expected<std::uint64_t, CaptureError> {
        try {
            if (auto made = files::create_private_dirs(folder); !made)
                return std::unexpected(CaptureError::io(made.error()));
            return write_chunk(chunk, path, bitrate_kbps, format);
        } catch (const std::exception& e) {
            return std::unexpected(
                CaptureError::encoding(fmt::format("Encoding failed: {}", e.what())));
        }
    }();

    if (size) {
        const std::string text = path_text(path);
        events.send(ChunkEncoded{text, *size, frames, chunk.index});
        log.info("Chunk {} saved to {}", chunk.index, text);
        return;
    }
    const std::string reason = size.error().display();
    log.error("Failed to encode chunk {}: {}", chunk.index, reason);
    events.send(ChunkLost{frames, chunk.index, ChunkLostReason::EncodeFailed});
    events.send(Error{"Failed to encode chunk: " + reason});
}

}  // namespace

std::string chunk_file_name(std::uint32_t index, ChunkFormat format) {
    return fmt::format("chunk_{:04}.{}", index, format == ChunkFormat::Wav ? "wav" : "mp3");
}

void run_encoder_thread(EventSender events, ravlin::Receiver<AudioChunk> chunks,
                        std::filesystem::path folder, std::uint32_t bitrate_kbps,
                        ChunkFormat format) {
    pthread_setname_np(pthread_self(), "audio-encode");
    try {
        while (auto chunk = chunks.recv()) {
            encode_chunk(events, *chunk, folder, bitrate_kbps, format);
        }
        ravlin::log::logger(kTarget).info("Encoding thread finished");
    } catch (...) {
        // Only logging can throw here; the thread still ends normally and its channels close.
        try {
            ravlin::log::logger(kTarget).error("Encoding thread ended by an unexpected error");
        } catch (...) {
        }
    }
}

}  // namespace ravlin::capture
