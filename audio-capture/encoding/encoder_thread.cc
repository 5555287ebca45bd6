#include "audio-capture/encoding/encoder_thread.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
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

// Creates (or empties) the chunk file; 0600 whatever the umask: a recording is the user's alone.
std::expected<void, std::error_code> create_file(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(last_error());
    if (::close(fd) != 0) return std::unexpected(last_error());
    return {};
}

// Appends whole frames to a chunk file that exists, then with `sync` waits for them to reach the
// disk (fdatasync); a failed append is undone, so the file still ends with a complete frame.
std::expected<void, std::error_code> append_file(const std::filesystem::path& path,
                                                 std::span<const std::uint8_t> bytes, bool sync) {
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
    if (error) (void)::ftruncate(fd, info.st_size);
    if (!error && sync && ::fdatasync(fd) != 0) error = last_error();
    if (::close(fd) != 0 && !error) error = last_error();
    if (error) return std::unexpected(error);
    return {};
}

// Makes a new file's name durable as well. A folder that cannot be synced costs only that.
void sync_folder(const std::filesystem::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    (void)::fsync(fd);
    ::close(fd);
}

// The path as UTF-8 text; bytes that are not UTF-8 become U+FFFD.
std::string path_text(const std::filesystem::path& path) { return lossy_utf8(path.native()); }

// The chunk files of one recording, written as their pieces come. MP3 chunks go through one
// stream while their rate and channels stay the same (mp3_stream.h); a chunk's file gets the
// whole frames of each piece at once, synced at least every kSyncEvery, and its last frames come
// with the next chunk's first piece (or at the end): the file is complete then, and reported.
// A WAV chunk is written whole at its cut.
class ChunkWriter {
  public:
    ChunkWriter(const EventSender& events, std::filesystem::path folder, std::uint32_t bitrate_kbps,
                ChunkFormat format)
        : m_events(events),
          m_folder(std::move(folder)),
          m_bitrate_kbps(bitrate_kbps),
          m_format(format) {}

    void take(const ChunkPiece& piece) {
        try {
            if (!m_files.empty() && !m_files.back().cut && m_files.back().index != piece.index) {
                abandon(m_files.back());
            }
            if (m_files.empty() || m_files.back().cut) begin(piece);
            File& file = m_files.back();
            file.frames += piece.samples.size() / std::max<std::uint16_t>(piece.channels, 1);
            if (m_format == ChunkFormat::Wav) {
                if (!file.failure)
                    file.wav.insert(file.wav.end(), piece.samples.begin(), piece.samples.end());
            } else if (file.in_stream) {
                if (auto done = m_stream->encode(piece.samples, sink()); !done) {
                    stream_failed(done.error());
                }
            }
            if (piece.last) cut(m_files.back());
        } catch (const std::exception& e) {
            const auto error = CaptureError::encoding(fmt::format("Encoding failed: {}", e.what()));
            stream_failed(error);
            if (!m_files.empty() && !m_files.back().cut) {
                fail(m_files.back(), error);
                if (piece.last) cut(m_files.back());
            }
        }
        prune();
    }

    // The queue has ended: a chunk still open was dropped on the way; the waiting files get their
    // last frames.
    void finish() {
        if (!m_files.empty() && !m_files.back().cut) abandon(m_files.back());
        end_stream();
        prune();
    }

  private:
    struct File {
        std::uint32_t index = 0;
        std::filesystem::path path;
        std::uint64_t part = 0;    // in the MP3 stream, while in_stream
        bool in_stream = false;    // its part is in the current stream
        std::uint64_t frames = 0;  // of its pieces so far
        std::uint64_t size = 0;    // bytes in the file
        bool cut = false;          // its last piece came (or it was abandoned)
        bool reported = false;     // its ChunkEncoded or ChunkLost is sent (or none is due)
        bool done = false;         // nothing more comes for it
        bool unsynced = false;     // appended since its last fdatasync
        bool tail_lost = false;    // its last frames could not be appended
        std::optional<CaptureError> failure;  // the chunk is lost; its file is gone
        std::vector<float> wav;               // WAV: the samples, written at the cut
        std::uint32_t sample_rate = 0;
        std::uint16_t channels = 0;
    };

    Mp3Stream::Sink sink() {
        return [this](std::uint64_t part, std::vector<std::uint8_t> bytes, bool complete) {
            written(part, bytes, complete);
        };
    }

    void begin(const ChunkPiece& piece) {
        File& file = m_files.emplace_back();
        file.index = piece.index;
        file.path = m_folder / chunk_file_name(piece.index, m_format);
        file.sample_rate = piece.sample_rate;
        file.channels = piece.channels;
        // A folder deleted during the recording comes back private, like the rest of the data
        // tree.
        if (auto made = files::create_private_dirs(m_folder); !made) {
            fail(file, CaptureError::io(made.error()));
            return;
        }
        if (m_format == ChunkFormat::Wav) return;
        // Counts above 255 cannot be told to LAME through the 8-bit setting: pass 0 so it is
        // refused instead of wrapping to a wrong channel count.
        const auto channels = static_cast<std::uint8_t>(piece.channels <= 255 ? piece.channels : 0);
        const Mp3Config config{piece.sample_rate, m_bitrate_kbps, channels};
        if (m_stream && m_stream->config() != config) end_stream();
        if (!m_stream) {
            auto stream = Mp3Stream::create(config);
            if (!stream) {
                fail(m_files.back(), stream.error());
                return;
            }
            m_stream.emplace(std::move(*stream));
        }
        auto part = m_stream->begin_part(sink());
        if (!part) {
            stream_failed(part.error());
            fail(m_files.back(), part.error());
            return;
        }
        File& open = m_files.back();
        open.part = *part;
        open.in_stream = true;
        if (auto created = create_file(open.path); !created) {
            fail(open, CaptureError::io(created.error()));
            return;
        }
        sync_folder(m_folder);
    }

    // The chunk's last piece has come: a WAV file is written, an MP3 part ended (it completes
    // later); a lost chunk is reported now.
    void cut(File& file) {
        file.cut = true;
        if (m_format == ChunkFormat::Wav) {
            if (!file.failure) {
                if (auto written =
                        write_wav_chunk(file.path, file.wav, file.sample_rate, file.channels);
                    !written) {
                    file.failure = written.error();
                } else {
                    std::error_code error;
                    const auto size = std::filesystem::file_size(file.path, error);
                    file.size = error ? std::uint64_t{file.wav.size()} * 4 : size;
                }
            }
            file.wav = {};
            file.done = true;
            report(file);
            return;
        }
        if (file.failure) report(file);
        if (!file.in_stream) {
            file.done = true;
            report(file);
            return;
        }
        if (auto ended = m_stream->end_part(sink()); !ended) stream_failed(ended.error());
    }

    // A chunk whose last piece never came: the capture dropped it (and reports it).
    void abandon(File& file) {
        ravlin::log::logger(kTarget).warn("Chunk {} was dropped on its way: its file is removed",
                                          file.index);
        file.cut = true;
        file.reported = true;
        file.wav = {};
        if (!file.failure) remove_partial_file(file.path);
        file.failure = CaptureError::encoding("dropped");
        if (!file.in_stream) {
            file.done = true;
            return;
        }
        if (auto ended = m_stream->end_part(sink()); !ended) stream_failed(ended.error());
    }

    // The chunk is lost: its file goes, its later frames are dropped.
    void fail(File& file, CaptureError error) {
        if (file.failure) return;
        file.failure = std::move(error);
        if (m_format == ChunkFormat::Mp3) remove_partial_file(file.path);
        file.wav = {};
    }

    void written(std::uint64_t part, std::span<const std::uint8_t> bytes, bool complete) {
        const auto found = std::ranges::find_if(
            m_files, [&](const File& f) { return f.in_stream && !f.done && f.part == part; });
        if (found == m_files.end()) return;
        File& file = *found;
        if (!file.failure && !file.tail_lost && !bytes.empty()) {
            const auto now = std::chrono::steady_clock::now();
            const bool sync = complete || now - m_last_sync >= kSyncEvery;
            if (auto appended = append_file(file.path, bytes, sync); !appended) {
                if (file.cut) {
                    // Only its last frames: the file keeps the frames it has.
                    ravlin::log::logger(kTarget).warn("Last frames of chunk {} not written: {}",
                                                      file.index,
                                                      CaptureError::io(appended.error()).display());
                    file.tail_lost = true;
                } else {
                    fail(file, CaptureError::io(appended.error()));
                }
            } else {
                file.size += bytes.size();
                file.unsynced = !sync;
                if (sync) m_last_sync = now;
            }
        }
        if (complete) {
            file.done = true;
            report(file);
        }
    }

    // Sends the chunk's ChunkEncoded, or its ChunkLost and Error; once.
    void report(File& file) {
        if (file.reported) return;
        file.reported = true;
        auto& log = ravlin::log::logger(kTarget);
        if (file.failure) {
            const std::string reason = file.failure->display();
            log.error("Failed to encode chunk {}: {}", file.index, reason);
            m_events.send(ChunkLost{file.frames, file.index, ChunkLostReason::EncodeFailed});
            m_events.send(Error{"Failed to encode chunk: " + reason});
            return;
        }
        if (file.unsynced) {
            (void)append_file(file.path, {}, true);
            file.unsynced = false;
        }
        const std::string text = path_text(file.path);
        m_events.send(ChunkEncoded{text, file.size, file.frames, file.index});
        log.info("Chunk {} saved to {}", file.index, text);
    }

    // Ends the stream: the waiting files get their last frames.
    void end_stream() {
        if (!m_stream) return;
        if (auto finished = m_stream->finish(sink()); !finished) {
            stream_failed(finished.error());
            return;
        }
        drop_stream();
    }

    // The stream failed inside: a chunk being filled is lost, the cut ones keep the frames they
    // have.
    void stream_failed(const CaptureError& error) {
        for (File& file : m_files) {
            if (!file.in_stream || file.done) continue;
            if (file.cut) {
                if (!file.tail_lost && !file.failure) {
                    ravlin::log::logger(kTarget).warn("Last frames of chunk {} not written: {}",
                                                      file.index, error.display());
                }
            } else {
                fail(file, error);
            }
        }
        drop_stream();
    }

    void drop_stream() {
        m_stream.reset();
        for (File& file : m_files) {
            if (!file.in_stream) continue;
            file.in_stream = false;
            if (file.cut) {
                file.done = true;
                report(file);
            }
        }
    }

    void prune() {
        while (!m_files.empty() && m_files.front().done) m_files.pop_front();
    }

    // With pieces a second apart, each piece's frames are on the disk before the next one comes.
    static constexpr std::chrono::milliseconds kSyncEvery{500};

    const EventSender& m_events;
    std::filesystem::path m_folder;
    std::uint32_t m_bitrate_kbps;
    ChunkFormat m_format;
    std::optional<Mp3Stream> m_stream;
    std::deque<File> m_files;  // not yet done, oldest first; the one being filled at the back
    std::chrono::steady_clock::time_point m_last_sync{};
};

}  // namespace

std::string chunk_file_name(std::uint32_t index, ChunkFormat format) {
    return fmt::format("chunk_{:04}.{}", index, format == ChunkFormat::Wav ? "wav" : "mp3");
}

void run_encoder_thread(const EventSender& events, ravlin::Receiver<ChunkPiece> pieces,
                        const std::filesystem::path& folder, std::uint32_t bitrate_kbps,
                        ChunkFormat format) {
    pthread_setname_np(pthread_self(), "audio-encode");
    try {
        ChunkWriter writer(events, folder, bitrate_kbps, format);
        while (auto piece = pieces.recv()) writer.take(*piece);
        writer.finish();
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
