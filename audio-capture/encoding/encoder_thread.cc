#include "audio-capture/encoding/encoder_thread.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <exception>
#include <expected>
#include <optional>
#include <span>
#include <system_error>

#include "audio-capture/capture_error.h"
#include "audio-capture/encoding/mp3.h"
#include "audio-capture/encoding/mp3_stream.h"
#include "audio-capture/encoding/wav_writer.h"
#include "common/files.h"
#include "common/log.h"
#include "common/log_targets.h"
#include "common/utf8.h"

namespace ravlin::capture {
namespace {

constexpr std::string_view kTarget = ravlin::log::target::kCapture;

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
// disk (fdatasync; an empty append with `sync` only syncs). A failed append, a short write
// included, is cut back to the size the file had, so the file still ends with a whole frame;
// when even that fails, a warning says so (the join leaves a cut last frame out).
std::expected<void, std::error_code> append_file(const std::filesystem::path& path,
                                                 std::span<const std::uint8_t> bytes, bool sync) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) return std::unexpected(last_error());
    struct stat info {};
    std::error_code error;
    if (::fstat(fd, &info) != 0) error = last_error();
    bool wrote = false;
    for (auto rest = bytes; !error && !rest.empty();) {
        const ssize_t put = ::write(fd, rest.data(), rest.size());
        if (put < 0 && errno == EINTR) continue;
        if (put < 0) {
            error = last_error();
        } else if (put == 0) {
            error = std::make_error_code(std::errc::no_space_on_device);
        } else {
            wrote = true;
            rest = rest.subspan(static_cast<std::size_t>(put));
        }
    }
    if (error && wrote && ::ftruncate(fd, info.st_size) != 0) {
        ravlin::log::logger(kTarget).warn("{} could not be cut back to its last whole frame: {}",
                                          lossy_utf8(path.native()),
                                          CaptureError::io(last_error()).display());
    }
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

// Where a record stands. Each path of the writer is a change of state.
enum class State : std::uint8_t {
    Open,      // takes the pieces: a file its frames, a lost stretch the refused ones
    Cut,       // a file whose MP3 part is ended: its last frames are still to come
    Complete,  // nothing more comes for it; it is reported once every earlier record is
};

// Why a stretch is lost: its ChunkLost reason and the Error that tells the page.
struct Loss {
    ChunkLostReason reason = ChunkLostReason::EncodeFailed;
    std::string error;  // the Error event's message
    std::string log;    // the ERROR line
};

Loss encode_failure(std::uint32_t index, const CaptureError& error) {
    const std::string reason = error.display();
    return Loss{ChunkLostReason::EncodeFailed, "Failed to encode chunk: " + reason,
                fmt::format("Failed to encode chunk {}: {}", index, reason)};
}

// One record of the capture's numbering (0, 1, ...): a chunk file, or a lost stretch that has
// none. The records lie end to end on the capture's frame axis.
struct Record {
    std::uint32_t index = 0;
    State state = State::Open;
    std::uint64_t frames = 0;  // of the pieces in it (written, or refused when lost)
    std::optional<Loss> loss;  // set: a lost stretch
    // A file:
    std::filesystem::path path;
    std::uint64_t part = 0;  // MP3: its part of the stream
    std::uint64_t size = 0;  // bytes in the file
    bool unsynced = false;   // appended since its last fdatasync
    std::vector<float> wav;  // WAV: its samples, written at its cut
    std::uint32_t sample_rate = 0;
    std::uint16_t channels = 0;
};

// The chunk files of one recording, written as their pieces come; numbers the records.
//
// MP3 files go through one stream while their rate and channels stay the same (mp3_stream.h):
// a file gets the whole frames of each piece at once and its last frames with the next part's
// first piece (or at the end); it is complete then, and reported. A piece whose frames cannot be
// written (the file cannot be made, an append fails, the stream fails) is refused: the file
// being filled ends early with the frames it has (its part ends; its last frames are dropped, they
// hold the refused piece), a file that got no frame is removed and gives its index back, and the
// piece's frames go to an open lost stretch. The next piece that can be written begins a new file
// under the next index; the lost stretch closes then, at the capture's cut or at the end.
// Frames the capture dropped (ChunkPiece::dropped_frames) end the file being filled where its
// frames end (it still gets its last frames) and are a lost stretch of their own.
// A WAV file is written whole at its cut; when that fails, its chunk is the lost stretch.
class ChunkWriter {
  public:
    ChunkWriter(const EventSender& events, std::filesystem::path folder, std::uint32_t bitrate_kbps,
                ChunkFormat format)
        : m_events(events),
          m_folder(std::move(folder)),
          m_bitrate_kbps(bitrate_kbps),
          m_format(format) {}

    // `backlog`: more pieces wait behind this one; their appends put their syncs off until the
    // queue has drained.
    void take(const ChunkPiece& piece, bool backlog) {
        m_backlog = backlog;
        m_placed = false;
        const std::uint64_t frames =
            piece.samples.size() / std::max<std::uint16_t>(piece.channels, 1);
        try {
            if (piece.dropped_frames > 0) dropped(piece.dropped_frames);
            // A chunk whose last piece never came is cut where its pieces end.
            if (m_chunk && *m_chunk != piece.index) end_chunk();
            const bool starts_chunk = !m_chunk;
            if (starts_chunk) {
                // Its index, unless records ran ahead of the capture's chunks or frames were
                // dropped just before it (the drop took an index of its own).
                if (piece.dropped_frames == 0) m_next_index = std::max(m_next_index, piece.index);
                m_chunk = piece.index;
            }
            // An empty piece begins a file only as a whole chunk (which the capture never sends).
            const bool begins = !piece.samples.empty() || starts_chunk;
            if (m_format == ChunkFormat::Wav) {
                take_wav(piece, frames, begins);
            } else {
                take_mp3(piece, frames, begins);
            }
            if (piece.last) end_chunk();
        } catch (const std::exception& e) {
            const auto error = CaptureError::encoding(fmt::format("Encoding failed: {}", e.what()));
            stream_failed(error);
            if (!m_placed) {
                refuse(frames, open_file(), error);
            } else if (Record* file = open_file()) {
                cut(*file);
            }
            if (piece.last) end_chunk();
        }
        report_ready();
    }

    // The queue has ended: a chunk still open ends with what it has (the capture ended without its
    // cut); the waiting files get their last frames.
    void finish() {
        end_chunk();
        end_stream();
        report_ready();
    }

  private:
    Mp3Stream::Sink sink() {
        return [this](std::uint64_t part, std::vector<std::uint8_t> bytes, bool complete) {
            written(part, bytes, complete);
        };
    }

    // The record being filled when it is a file.
    Record* open_file() {
        if (m_records.empty()) return nullptr;
        Record& back = m_records.back();
        return back.state == State::Open && !back.loss ? &back : nullptr;
    }
    Record* open_lost() {
        for (auto it = m_records.rbegin(); it != m_records.rend(); ++it) {
            if (it->state == State::Open && it->loss) return &*it;
        }
        return nullptr;
    }

    Record& add_file(const ChunkPiece& piece) {
        Record& file = m_records.emplace_back();
        file.index = m_next_index++;
        file.path = m_folder / chunk_file_name(file.index, m_format);
        file.sample_rate = piece.sample_rate;
        file.channels = piece.channels;
        return file;
    }

    void take_wav(const ChunkPiece& piece, std::uint64_t frames, bool begins) {
        Record* file = open_file();
        if (file == nullptr) {
            if (!begins) return;
            file = &add_file(piece);
        }
        file->wav.insert(file->wav.end(), piece.samples.begin(), piece.samples.end());
        file->frames += frames;
        m_placed = true;
    }

    void take_mp3(const ChunkPiece& piece, std::uint64_t frames, bool begins) {
        m_refusal.reset();
        Record* file = open_file();
        if (file == nullptr) {
            if (!begins) return;
            file = begin_file(piece);
        }
        if (file != nullptr && !m_stream && !m_refusal) {
            m_refusal = CaptureError::encoding("Encoding failed: no stream");
        }
        if (file != nullptr && m_stream) {
            // Through the stream even when the file could not be made: the stream stays whole.
            if (auto done = m_stream->encode(piece.samples, sink()); !done) {
                stream_failed(done.error());
            }
        }
        if (m_refusal) {
            refuse(frames, open_file(), *m_refusal);
            return;
        }
        file->frames += frames;
        m_placed = true;
        // Writing goes on: the stretch lost before this file ends.
        if (Record* lost = open_lost()) lost->state = State::Complete;
    }

    // Begins the next file with this piece: its part of the stream, then the file itself. Null
    // when no part could be begun; a file that cannot be made still takes the piece through the
    // stream. Either way m_refusal says why the piece cannot be written.
    Record* begin_file(const ChunkPiece& piece) {
        // Counts above 255 cannot be told to LAME through the 8-bit setting: pass 0 so it is
        // refused instead of wrapping to a wrong channel count.
        const auto channels = static_cast<std::uint8_t>(piece.channels <= 255 ? piece.channels : 0);
        const Mp3Config config{piece.sample_rate, m_bitrate_kbps, channels};
        if (m_stream && m_stream->config() != config) end_stream();
        if (!m_stream) {
            auto stream = Mp3Stream::create(config);
            if (!stream) {
                m_refusal = stream.error();
                return nullptr;
            }
            m_stream.emplace(std::move(*stream));
        }
        auto part = m_stream->begin_part(sink());
        if (!part) {
            stream_failed(part.error());
            m_refusal = part.error();
            return nullptr;
        }
        Record& file = add_file(piece);
        file.part = *part;
        // A folder deleted during the recording comes back private, like the rest of the data
        // tree.
        if (auto made = files::create_private_dirs(m_folder); !made) {
            m_refusal = CaptureError::io(made.error());
        } else if (auto created = create_file(file.path); !created) {
            m_refusal = CaptureError::io(created.error());
        } else {
            sync_folder(m_folder);
        }
        return &file;
    }

    // The piece cannot be written: the file being filled ends with the frames it has (one that got
    // none goes, with its index), and the piece's frames are lost.
    void refuse(std::uint64_t frames, Record* file, const CaptureError& error) {
        if (file != nullptr) {
            if (file->frames == 0) {
                remove_partial_file(file->path);
                m_next_index = file->index;
                m_records.pop_back();
            } else if (m_format == ChunkFormat::Wav) {
                cut(*file);
            } else {
                ravlin::log::logger(kTarget).warn("Chunk {} ends early, with the frames it has: {}",
                                                  file->index, error.display());
                file->state = State::Complete;
            }
            // Its part's later frames hold the refused piece: they are dropped.
            if (m_format == ChunkFormat::Mp3 && m_stream) {
                if (auto ended = m_stream->end_part(sink()); !ended) stream_failed(ended.error());
            }
        }
        Record* lost = open_lost();
        if (lost == nullptr) {
            lost = &m_records.emplace_back();
            lost->index = m_next_index++;
            lost->loss = encode_failure(lost->index, error);
        }
        lost->frames += frames;
        m_placed = true;
    }

    // The capture dropped `frames` just before this piece (its queue was full): the file being
    // filled ends where its frames end, and the dropped frames are a lost stretch of their own.
    void dropped(std::uint64_t frames) {
        if (Record* file = open_file()) cut(*file);
        if (Record* lost = open_lost()) lost->state = State::Complete;
        Record& lost = m_records.emplace_back();
        lost.index = m_next_index++;
        lost.frames = frames;
        lost.state = State::Complete;
        lost.loss =
            Loss{ChunkLostReason::ChunkDropped, "Encoding queue full, chunk dropped",
                 fmt::format("Chunk {} lost: the encoding queue was full, {} frames dropped",
                             lost.index, frames)};
        m_chunk.reset();
    }

    // The capture's cut (or the end): the file being filled is cut, a lost stretch ends.
    void end_chunk() {
        if (Record* file = open_file()) cut(*file);
        if (Record* lost = open_lost()) lost->state = State::Complete;
        m_chunk.reset();
    }

    // A file's last piece has come: a WAV file is written (a failure loses its chunk), an MP3
    // part is ended (the file is complete once its last frames have come).
    void cut(Record& file) {
        if (m_format == ChunkFormat::Wav) {
            file.state = State::Complete;
            auto made = files::create_private_dirs(m_folder);
            auto written =
                made ? write_wav_chunk(file.path, file.wav, file.sample_rate, file.channels)
                     : std::expected<void, CaptureError>(
                           std::unexpected(CaptureError::io(made.error())));
            if (!written) {
                file.loss = encode_failure(file.index, written.error());
            } else {
                std::error_code error;
                const auto size = std::filesystem::file_size(file.path, error);
                file.size = error ? std::uint64_t{file.wav.size()} * 4 : size;
            }
            file.wav = {};
            return;
        }
        file.state = State::Cut;
        if (!m_stream) {
            file.state = State::Complete;
            return;
        }
        if (auto ended = m_stream->end_part(sink()); !ended) stream_failed(ended.error());
    }

    void written(std::uint64_t part, std::span<const std::uint8_t> bytes, bool complete) {
        const auto found = std::ranges::find_if(m_records, [&](const Record& r) {
            return !r.loss && r.state != State::Complete && r.part == part;
        });
        if (found == m_records.end()) return;  // a part whose file ended early or was never made
        Record& file = *found;
        // The piece is refused already: its bytes are not written.
        if (file.state == State::Open && m_refusal) return;
        if (!bytes.empty()) {
            const bool sync = complete || !m_backlog;
            if (auto appended = append_file(file.path, bytes, sync); !appended) {
                const auto error = CaptureError::io(appended.error());
                if (file.state == State::Cut) {
                    // Only its last frames: the file keeps the frames it has.
                    ravlin::log::logger(kTarget).warn("Last frames of chunk {} not written: {}",
                                                      file.index, error.display());
                    file.state = State::Complete;
                } else {
                    m_refusal = error;
                }
                return;
            }
            file.size += bytes.size();
            file.unsynced = !sync;
        }
        if (complete) file.state = State::Complete;
    }

    // Sends every record that is complete and follows only reported ones: ChunkEncoded for a
    // file, ChunkLost and Error for a lost stretch.
    void report_ready() {
        while (!m_records.empty() && m_records.front().state == State::Complete) {
            report(m_records.front());
            m_records.pop_front();
        }
    }

    void report(Record& record) {
        auto& log = ravlin::log::logger(kTarget);
        if (record.loss) {
            log.error("{}", record.loss->log);
            m_events.send(ChunkLost{record.frames, record.index, record.loss->reason});
            m_events.send(Error{record.loss->error});
            return;
        }
        if (record.unsynced) {
            (void)append_file(record.path, {}, true);
            record.unsynced = false;
        }
        const std::string text = path_text(record.path);
        m_events.send(ChunkEncoded{text, record.size, record.frames, record.index});
        log.info("Chunk {} saved to {}", record.index, text);
    }

    // Ends the stream: the waiting files get their last frames.
    void end_stream() {
        if (!m_stream) return;
        if (auto finished = m_stream->finish(sink()); !finished) {
            stream_failed(finished.error());
            return;
        }
        m_stream.reset();
        for (Record& record : m_records) {
            if (!record.loss && record.state == State::Cut) record.state = State::Complete;
        }
    }

    // The stream failed inside: the piece being encoded is refused, the cut files keep the frames
    // they have. The next file begins a new stream.
    void stream_failed(const CaptureError& error) {
        for (Record& record : m_records) {
            if (record.loss || record.state != State::Cut) continue;
            ravlin::log::logger(kTarget).warn("Last frames of chunk {} not written: {}",
                                              record.index, error.display());
            record.state = State::Complete;
        }
        if (open_file() != nullptr && !m_refusal) m_refusal = error;
        m_stream.reset();
    }

    const EventSender& m_events;
    std::filesystem::path m_folder;
    std::uint32_t m_bitrate_kbps;
    ChunkFormat m_format;
    std::optional<Mp3Stream> m_stream;
    // Not yet reported, in index order; only the last one can be open.
    std::deque<Record> m_records;
    std::uint32_t m_next_index = 0;
    std::optional<std::uint32_t> m_chunk;   // the capture's chunk whose pieces are coming
    std::optional<CaptureError> m_refusal;  // why the piece being taken cannot be written
    bool m_placed = false;  // the piece being taken is in a record (written or lost)
    bool m_backlog = false;
};

}  // namespace

std::string chunk_file_name(std::uint32_t index, ChunkFormat format) {
    return fmt::format("chunk_{:04}.{}", index, format == ChunkFormat::Wav ? "wav" : "mp3");
}

void run_encoder_thread(const EventSender& events, ravlin::Receiver<ChunkPiece> pieces,
                        const std::filesystem::path& folder, std::uint32_t bitrate_kbps,
                        ChunkFormat format) {
    pthread_setname_np(pthread_self(), kEncoderThreadName);
    try {
        ChunkWriter writer(events, folder, bitrate_kbps, format);
        // One piece is looked ahead at: whether another waits decides the sync of this one.
        std::optional<ChunkPiece> next = pieces.recv();
        while (next) {
            const ChunkPiece piece = std::move(*next);
            next.reset();
            auto after = pieces.try_recv();
            const bool backlog = after.has_value();
            writer.take(piece, backlog);
            if (backlog) {
                next = std::move(*after);
            } else if (after.error() == ravlin::RecvError::Empty) {
                next = pieces.recv();
            }
        }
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
