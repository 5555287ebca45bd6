#include "audio-capture/encoding/encoder_thread.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <deque>
#include <exception>
#include <expected>
#include <optional>
#include <span>
#include <system_error>
#include <variant>

#include "audio-capture/capture_error.h"
#include "audio-capture/encoding/mp3.h"
#include "audio-capture/encoding/mp3_stream.h"
#include "audio-capture/encoding/wav_writer.h"
#include "common/files.h"
#include "common/log.h"
#include "common/utf8.h"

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
    if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size()) {
        error = last_error();
    }
    if (std::fclose(file) != 0 && !error) error = last_error();
    if (error) {
        remove_partial_file(path);
        return std::unexpected(CaptureError::io(error));
    }
    return {};
}

// Appends whole frames to a chunk file that exists; a failed append is undone, so the file still
// ends with a complete frame.
std::expected<void, std::error_code> append_file(const std::filesystem::path& path,
                                                 std::span<const std::uint8_t> bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) return std::unexpected(last_error());
    struct stat info {};
    std::error_code error;
    if (::fstat(fd, &info) != 0) error = last_error();
    for (auto rest = bytes; !error && !rest.empty();) {
        const ssize_t put = ::write(fd, rest.data(), rest.size());
        if (put < 0 && errno == EINTR) continue;
        if (put < 0) {
            error = last_error();
        } else {
            rest = rest.subspan(static_cast<std::size_t>(put));
        }
    }
    if (error && info.st_size > 0) (void)::ftruncate(fd, info.st_size);
    if (::close(fd) != 0 && !error) error = last_error();
    if (error) return std::unexpected(error);
    return {};
}

// The MP3 chunk files of one recording: one stream while the chunks keep their format, so the
// files join seamlessly. The last frames of a file come with the next chunk (or at the end) and
// are appended to it then.
class Mp3ChunkFiles {
  public:
    explicit Mp3ChunkFiles(std::uint32_t bitrate_kbps) : m_bitrate_kbps(bitrate_kbps) {}

    // Encodes the chunk into `path` (created or replaced); gives the file's size as written now.
    std::expected<std::uint64_t, CaptureError> write(const AudioChunk& chunk,
                                                     const std::filesystem::path& path) {
        // Counts above 255 cannot be told to LAME through the 8-bit setting: pass 0 so it is
        // refused instead of wrapping to a wrong channel count.
        const auto channels = static_cast<std::uint8_t>(chunk.channels <= 255 ? chunk.channels : 0);
        const Mp3Config config{chunk.sample_rate, m_bitrate_kbps, channels};
        if (m_stream && m_stream->config() != config) finish();
        if (!m_stream) {
            auto stream = Mp3Stream::create(config);
            if (!stream) return std::unexpected(std::move(stream.error()));
            m_stream.emplace(std::move(*stream));
        }
        const std::uint64_t part = m_stream->next_part();
        std::vector<std::uint8_t> bytes;
        auto encoded = m_stream->encode_part(
            chunk.samples, [&](std::uint64_t to, std::vector<std::uint8_t> data) {
                if (to != part) {
                    append(to, data);
                } else if (bytes.empty()) {
                    bytes = std::move(data);
                } else {
                    bytes.insert(bytes.end(), data.begin(), data.end());
                }
            });
        if (!encoded) {
            reset();
            return std::unexpected(std::move(encoded.error()));
        }
        // A file that cannot be written stays unknown: its later frames are dropped.
        m_open.push_back({part, chunk.index, std::nullopt});
        if (auto written = write_file(path, bytes); !written) {
            return std::unexpected(std::move(written.error()));
        }
        m_open.back().path = path;
        return bytes.size();
    }

    // Ends the stream: the waiting files get their last frames.
    void finish() {
        if (!m_stream) return;
        auto finished = m_stream->finish(
            [&](std::uint64_t part, std::vector<std::uint8_t> data) { append(part, data); });
        if (!finished && !m_open.empty()) {
            ravlin::log::logger(kTarget).warn("Last frames of chunk {} not written: {}",
                                              m_open.back().index, finished.error().display());
        }
        reset();
    }

    // Drops the stream after a failure inside it; the files keep the frames they have.
    void reset() {
        m_stream.reset();
        m_open.clear();
    }

  private:
    struct OpenFile {
        std::uint64_t part;
        std::uint32_t index;
        std::optional<std::filesystem::path> path;  // none: the file was not written
    };

    void append(std::uint64_t part, std::span<const std::uint8_t> bytes) {
        // Parts complete in order: bytes of this part mean the earlier ones are done.
        while (!m_open.empty() && m_open.front().part < part) m_open.pop_front();
        if (m_open.empty() || m_open.front().part != part || !m_open.front().path ||
            bytes.empty()) {
            return;
        }
        if (auto appended = append_file(*m_open.front().path, bytes); !appended) {
            ravlin::log::logger(kTarget).warn("Last frames of chunk {} not written: {}",
                                              m_open.front().index,
                                              CaptureError::io(appended.error()).display());
            m_open.front().path.reset();
        }
    }

    std::uint32_t m_bitrate_kbps;
    std::optional<Mp3Stream> m_stream;
    std::deque<OpenFile> m_open;  // written files whose last frames may still come, oldest first
};

// The path as UTF-8 text; bytes that are not UTF-8 become U+FFFD.
std::string path_text(const std::filesystem::path& path) { return lossy_utf8(path.native()); }

// Writes one chunk file; returns its size in bytes.
std::expected<std::uint64_t, CaptureError> write_chunk(const AudioChunk& chunk,
                                                       const std::filesystem::path& path,
                                                       Mp3ChunkFiles& mp3, ChunkFormat format) {
    if (format == ChunkFormat::Wav) {
        if (auto written = write_wav_chunk(path, chunk.samples, chunk.sample_rate, chunk.channels);
            !written) {
            return std::unexpected(std::move(written.error()));
        }
        std::error_code error;
        const auto size = std::filesystem::file_size(path, error);
        return error ? std::uint64_t{chunk.samples.size()} * 4 : size;
    }
    return mp3.write(chunk, path);
}

void encode_chunk(const EventSender& events, const AudioChunk& chunk,
                  const std::filesystem::path& folder, Mp3ChunkFiles& mp3, ChunkFormat format) {
    auto& log = ravlin::log::logger(kTarget);
    const std::uint64_t frames = chunk.samples.size() / (chunk.channels == 0 ? 1u : chunk.channels);
    const auto path = folder / chunk_file_name(chunk.index, format);

    // A folder deleted during the recording comes back private, like the rest of the data tree.
    const auto size = [&]() -> std::expected<std::uint64_t, CaptureError> {
        try {
            if (auto made = files::create_private_dirs(folder); !made) {
                return std::unexpected(CaptureError::io(made.error()));
            }
            return write_chunk(chunk, path, mp3, format);
        } catch (const std::exception& e) {
            mp3.reset();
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

void run_encoder_thread(const EventSender& events, ravlin::Receiver<AudioChunk> chunks,
                        const std::filesystem::path& folder, std::uint32_t bitrate_kbps,
                        ChunkFormat format) {
    pthread_setname_np(pthread_self(), "audio-encode");
    try {
        Mp3ChunkFiles mp3(bitrate_kbps);
        while (auto chunk = chunks.recv()) {
            encode_chunk(events, *chunk, folder, mp3, format);
        }
        mp3.finish();
        ravlin::log::logger(kTarget).info("Encoding thread finished");
    } catch (...) {
        // Only logging can throw here; the thread still ends normally and its channels close.
        try {
            ravlin::log::logger(kTarget).error("Encoding thread ended by an unexpected error");
        } catch (...) {  // NOLINT(bugprone-empty-catch): the thread ends here either way
        }
    }
}

}  // namespace ravlin::capture
