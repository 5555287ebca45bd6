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
#include <utility>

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

// Appends whole frames to a chunk file that exists. A failed append, a short write included, is
// cut back to the size the file had, so the file still ends with a whole frame; when even that
// fails, a warning says so (the join leaves a cut last frame out).
std::expected<void, std::error_code> append_file(const std::filesystem::path& path,
                                                 std::span<const std::uint8_t> bytes) {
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
    if (::close(fd) != 0 && !error) error = last_error();
    if (error) return std::unexpected(error);
    return {};
}

// Waits for what was appended to a chunk file to reach the disk (fdatasync).
std::expected<void, std::error_code> sync_file(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(last_error());
    std::error_code error;
    if (::fdatasync(fd) != 0) error = last_error();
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

// One record of the capture's numbering (0, 1, ...): a chunk file, or a lost stretch that has
// none. The records lie end to end on the capture's frame axis.
struct Record {
    std::uint32_t index = 0;
    State state = State::Open;
    std::uint64_t frames = 0;             // of the pieces in it (written, or refused when lost)
    std::optional<ChunkLostReason> lost;  // set: a lost stretch
    // A file:
    std::filesystem::path path;
    std::uint64_t part = 0;               // MP3: its part of the stream
    std::uint64_t size = 0;               // bytes in the file
    bool unsynced = false;                // appended since its last fdatasync
    std::uint64_t synced_size = 0;        // what the last fdatasync confirmed: bytes,
    std::uint64_t synced_frames = 0;      // and the frames of the pieces they hold
    std::optional<CaptureError> failure;  // why it ended early, when it did
    std::vector<float> wav;               // WAV: its samples, written at its cut
    std::uint32_t sample_rate = 0;
    std::uint16_t channels = 0;
};

// What became of the piece being taken, passed along the writer's paths (the stream's sink among
// them). Outside of a piece (the end of the queue) it is empty.
struct Take {
    std::uint64_t frames = 0;             // of the piece
    bool backlog = false;                 // more pieces wait: its appends put their syncs off
    std::optional<CaptureError> refusal;  // why its frames cannot be written
    std::uint64_t undone = 0;             // frames of the file that a failed sync took back
    bool placed = false;                  // its frames are in a record (written or lost)
};

// The chunk files of one recording, written as their pieces come; numbers the records.
//
// MP3 files go through one stream while their rate and channels stay the same (mp3_stream.h):
// a file gets the whole frames of each piece at once and its last frames with the next part's
// first piece (or at the end); it is complete then, and reported. A piece whose frames cannot be
// written (the file cannot be made, an append or its sync fails, the stream fails) is refused: the
// file being filled ends early with the frames it has (its part ends; its last frames are dropped,
// they hold the refused piece), a file that got no frame is removed and gives its index back, and
// the piece's frames go to an open lost stretch, which the page is told of at once. A failed sync
// takes back what the file got since its last good one: those bytes cannot be trusted. The next
// piece that can be written begins a new file under the next index; the lost stretch closes then,
// at the capture's cut or at the end. Frames the capture dropped (ChunkPiece::dropped_frames) end
// the file being filled where its frames end (it still gets its last frames) and are a lost
// stretch of their own; the capture told the page of them. An empty piece begins no file, and a
// file without an MP3 frame is reported as lost, never as written.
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
        Take take;
        take.frames = piece.samples.size() / std::max<std::uint16_t>(piece.channels, 1);
        take.backlog = backlog;
        try {
            if (piece.dropped_frames > 0) dropped(piece.dropped_frames, take);
            // A chunk whose last piece never came is cut where its pieces end.
            if (m_chunk && *m_chunk != piece.index) end_chunk(take);
            m_chunk = piece.index;
            if (m_format == ChunkFormat::Wav) {
                take_wav(piece, take);
            } else {
                take_mp3(piece, take);
            }
            if (piece.last) end_chunk(take);
        } catch (const std::exception& e) {
            const auto error = CaptureError::encoding(fmt::format("Encoding failed: {}", e.what()));
            stream_failed(error, take);
            if (!take.placed) {
                refuse(open_file(), take.frames + take.undone, error, take);
            } else if (Record* file = open_file()) {
                cut(*file, take);
            }
            if (piece.last) end_chunk(take);
        }
        report_ready();
    }

    // The queue has ended: a chunk still open ends with what it has (the capture ended without its
    // cut); the waiting files get their last frames.
    void finish() {
        Take none;
        end_chunk(none);
        end_stream(none);
        report_ready();
    }

  private:
    Mp3Stream::Sink sink(Take& take) {
        return [this, &take](std::uint64_t part, std::vector<std::uint8_t> bytes, bool complete) {
            written(part, bytes, complete, take);
        };
    }

    // Whether the file holds audio: an MP3 file at least one frame, a WAV file a sample frame.
    [[nodiscard]] bool holds_frames(const Record& file) const {
        return m_format == ChunkFormat::Wav ? file.frames > 0 : file.size > 0;
    }

    // The record being filled when it is a file.
    Record* open_file() {
        if (m_records.empty()) return nullptr;
        Record& back = m_records.back();
        return back.state == State::Open && !back.lost ? &back : nullptr;
    }
    Record* open_lost() {
        for (auto it = m_records.rbegin(); it != m_records.rend(); ++it) {
            if (it->state == State::Open && it->lost) return &*it;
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

    void take_wav(const ChunkPiece& piece, Take& take) {
        Record* file = open_file();
        if (file == nullptr) {
            if (piece.samples.empty()) return;
            file = &add_file(piece);
        }
        file->wav.insert(file->wav.end(), piece.samples.begin(), piece.samples.end());
        file->frames += take.frames;
        take.placed = true;
    }

    void take_mp3(const ChunkPiece& piece, Take& take) {
        Record* file = open_file();
        if (file == nullptr) {
            if (piece.samples.empty()) return;
            file = begin_file(piece, take);
        }
        if (file != nullptr && !m_stream && !take.refusal) {
            take.refusal = CaptureError::encoding("Encoding failed: no stream");
        }
        if (file != nullptr && m_stream) {
            // Through the stream even when the file could not be made: the stream stays whole.
            if (auto done = m_stream->encode(piece.samples, sink(take)); !done) {
                stream_failed(done.error(), take);
            }
        }
        if (take.refusal) {
            refuse(open_file(), take.frames + take.undone, *take.refusal, take);
            return;
        }
        file->frames += take.frames;
        take.placed = true;
        // Writing goes on: the stretch lost before this file ends.
        if (Record* lost = open_lost()) lost->state = State::Complete;
    }

    // Begins the next file with this piece: its part of the stream, then the file itself. Null
    // when no part could be begun; a file that cannot be made still takes the piece through the
    // stream. Either way take.refusal says why the piece cannot be written.
    Record* begin_file(const ChunkPiece& piece, Take& take) {
        // Counts above 255 cannot be told to LAME through the 8-bit setting: pass 0 so it is
        // refused instead of wrapping to a wrong channel count.
        const auto channels = static_cast<std::uint8_t>(piece.channels <= 255 ? piece.channels : 0);
        const Mp3Config config{piece.sample_rate, m_bitrate_kbps, channels};
        if (m_stream && m_stream->config() != config) end_stream(take);
        if (!m_stream) {
            auto stream = Mp3Stream::create(config);
            if (!stream) {
                take.refusal = stream.error();
                return nullptr;
            }
            m_stream.emplace(std::move(*stream));
        }
        auto part = m_stream->begin_part(sink(take));
        if (!part) {
            stream_failed(part.error(), take);
            take.refusal = part.error();
            return nullptr;
        }
        Record& file = add_file(piece);
        file.part = *part;
        // A folder deleted during the recording comes back private, like the rest of the data
        // tree.
        if (auto made = files::create_private_dirs(m_folder); !made) {
            take.refusal = CaptureError::io(made.error());
        } else if (auto created = create_file(file.path); !created) {
            take.refusal = CaptureError::io(created.error());
        } else {
            sync_folder(m_folder);
        }
        return &file;
    }

    // Cuts the file back to what its last good fdatasync confirmed: after a failed one, the pages
    // written since may be lost or hold anything. Returns the frames taken back.
    std::uint64_t roll_back(Record& file) {
        if (::truncate(file.path.c_str(), static_cast<off_t>(file.synced_size)) != 0) {
            ravlin::log::logger(kTarget).warn(
                "{} could not be cut back to its last synced frame: {}", path_text(file.path),
                CaptureError::io(last_error()).display());
        }
        const std::uint64_t undone = file.frames - file.synced_frames;
        file.frames = file.synced_frames;
        file.size = file.synced_size;
        file.unsynced = false;
        return undone;
    }

    // Syncs what the file got since its last fdatasync. On failure the file is rolled back, and the
    // error is returned with the frames taken back.
    std::optional<std::pair<CaptureError, std::uint64_t>> settle(Record& file) {
        if (!file.unsynced) return std::nullopt;
        if (auto synced = sync_file(file.path); !synced) {
            return std::pair{CaptureError::io(synced.error()), roll_back(file)};
        }
        file.unsynced = false;
        file.synced_size = file.size;
        file.synced_frames = file.frames;
        return std::nullopt;
    }

    // `frames` cannot be written: the file being filled ends with the frames it has (one that got
    // none goes, with its index), and the frames go to the lost stretch. The page is told when the
    // stretch begins.
    void refuse(Record* file, std::uint64_t frames, const CaptureError& error, Take& take) {
        if (file != nullptr) {
            if (auto failed = settle(*file)) frames += failed->second;
            if (!holds_frames(*file)) {
                remove_partial_file(file->path);
                frames += file->frames;
                m_next_index = file->index;
                m_records.pop_back();
            } else if (m_format == ChunkFormat::Wav) {
                cut(*file, take);
            } else {
                ravlin::log::logger(kTarget).warn("Chunk {} ends early, with the frames it has: {}",
                                                  file->index, error.display());
                file->state = State::Complete;
            }
            // Its part's later frames hold the refused frames: they are dropped.
            if (m_format == ChunkFormat::Mp3 && m_stream) {
                if (auto ended = m_stream->end_part(sink(take)); !ended) {
                    stream_failed(ended.error(), take);
                }
            }
        }
        Record* lost = open_lost();
        if (lost == nullptr) {
            lost = &m_records.emplace_back();
            lost->index = m_next_index++;
            lost->lost = ChunkLostReason::EncodeFailed;
            tell_failure(lost->index, error);
        }
        lost->frames += frames;
        take.placed = true;
    }

    // The capture dropped `frames` just before this piece (its queue was full): the file being
    // filled ends where its frames end, and the dropped frames are a lost stretch of their own.
    void dropped(std::uint64_t frames, Take& take) {
        if (Record* file = open_file()) cut(*file, take);
        if (Record* lost = open_lost()) lost->state = State::Complete;
        Record& lost = m_records.emplace_back();
        lost.index = m_next_index++;
        lost.frames = frames;
        lost.state = State::Complete;
        lost.lost = ChunkLostReason::ChunkDropped;
        m_chunk.reset();
    }

    // The capture's cut (or the end): the file being filled is cut, a lost stretch ends.
    void end_chunk(Take& take) {
        if (Record* file = open_file()) cut(*file, take);
        if (Record* lost = open_lost()) lost->state = State::Complete;
        m_chunk.reset();
    }

    // A file's last piece has come: a WAV file is written (a failure loses its chunk), an MP3
    // part is ended (the file is complete once its last frames have come). What the MP3 file holds
    // is synced first: a failure there ends it early, and what it took back is lost.
    void cut(Record& file, Take& take) {
        if (m_format == ChunkFormat::Wav) {
            file.state = State::Complete;
            auto made = files::create_private_dirs(m_folder);
            auto written =
                made ? write_wav_chunk(file.path, file.wav, file.sample_rate, file.channels)
                     : std::expected<void, CaptureError>(
                           std::unexpected(CaptureError::io(made.error())));
            if (!written) {
                file.lost = ChunkLostReason::EncodeFailed;
                tell_failure(file.index, written.error());
            } else {
                std::error_code error;
                const auto size = std::filesystem::file_size(file.path, error);
                file.size = error ? std::uint64_t{file.wav.size()} * 4 : size;
            }
            file.wav = {};
            return;
        }
        if (auto failed = settle(file)) {
            refuse(&file, failed->second, failed->first, take);
            return;
        }
        file.state = State::Cut;
        if (!m_stream) {
            file.state = State::Complete;
            return;
        }
        if (auto ended = m_stream->end_part(sink(take)); !ended) stream_failed(ended.error(), take);
    }

    void written(std::uint64_t part, std::span<const std::uint8_t> bytes, bool complete,
                 Take& take) {
        const auto found = std::ranges::find_if(m_records, [&](const Record& r) {
            return !r.lost && r.state != State::Complete && r.part == part;
        });
        if (found == m_records.end()) return;  // a part whose file ended early or was never made
        Record& file = *found;
        const bool open = file.state == State::Open;
        // The piece is refused already: its bytes are not written.
        if (open && take.refusal) return;
        const bool sync = complete || !take.backlog;
        std::optional<CaptureError> failure;
        if (!bytes.empty()) {
            if (auto appended = append_file(file.path, bytes); !appended) {
                failure = CaptureError::io(appended.error());
            } else {
                file.size += bytes.size();
                file.unsynced = true;
            }
        }
        if (!failure && sync && file.unsynced) {
            if (auto synced = sync_file(file.path); !synced) {
                failure = CaptureError::io(synced.error());
                // An open file's taken-back frames go with the refused piece; a cut file keeps
                // its frames, only its last ones are gone.
                const std::uint64_t undone = roll_back(file);
                if (open) {
                    take.undone += undone;
                } else {
                    file.frames += undone;
                }
            } else {
                file.unsynced = false;
                file.synced_size = file.size;
                file.synced_frames = file.frames + (open ? take.frames : 0);
            }
        }
        if (failure) {
            if (open) {
                take.refusal = std::move(failure);
            } else {
                end_early(file, *failure);
            }
            return;
        }
        if (complete) file.state = State::Complete;
    }

    // A cut file's last frames cannot be written: it keeps the frames it has.
    void end_early(Record& file, const CaptureError& error) {
        ravlin::log::logger(kTarget).warn("Last frames of chunk {} not written: {}", file.index,
                                          error.display());
        if (auto failed = settle(file)) file.frames += failed->second;
        file.failure = error;
        file.state = State::Complete;
    }

    // Tells the page, when a stretch begins to be lost, that it is.
    void tell_failure(std::uint32_t index, const CaptureError& error) {
        const std::string reason = error.display();
        ravlin::log::logger(kTarget).error("Failed to encode chunk {}: {}", index, reason);
        m_events.send(Error{"Failed to encode chunk: " + reason});
    }

    // Sends every record that is complete and follows only reported ones: ChunkEncoded for a
    // file, ChunkLost for a lost stretch.
    void report_ready() {
        while (!m_records.empty() && m_records.front().state == State::Complete) {
            report(m_records.front());
            m_records.pop_front();
        }
    }

    void report(Record& record) {
        auto& log = ravlin::log::logger(kTarget);
        if (!record.lost && !holds_frames(record)) {
            // Not one frame reached it: its frames are lost, and it is no chunk file.
            remove_partial_file(record.path);
            record.lost = ChunkLostReason::EncodeFailed;
            tell_failure(record.index,
                         record.failure.value_or(CaptureError::encoding("no MP3 frame written")));
        }
        if (record.lost == ChunkLostReason::ChunkDropped) {
            log.error("Chunk {} lost: the encoding queue was full, {} frames dropped", record.index,
                      record.frames);
        } else if (record.lost) {
            log.warn("Chunk {} lost: {} frames could not be written", record.index, record.frames);
        }
        if (record.lost) {
            m_events.send(ChunkLost{record.frames, record.index, *record.lost});
            return;
        }
        const std::string text = path_text(record.path);
        m_events.send(ChunkEncoded{text, record.size, record.frames, record.index});
        log.info("Chunk {} saved to {}", record.index, text);
    }

    // Ends the stream: the waiting files get their last frames.
    void end_stream(Take& take) {
        if (!m_stream) return;
        if (auto finished = m_stream->finish(sink(take)); !finished) {
            stream_failed(finished.error(), take);
            return;
        }
        m_stream.reset();
        for (Record& record : m_records) {
            if (!record.lost && record.state == State::Cut) record.state = State::Complete;
        }
    }

    // The stream failed inside: the piece being encoded is refused, the cut files keep the frames
    // they have. The next file begins a new stream.
    void stream_failed(const CaptureError& error, Take& take) {
        for (Record& record : m_records) {
            if (!record.lost && record.state == State::Cut) end_early(record, error);
        }
        if (open_file() != nullptr && !take.refusal) take.refusal = error;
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
    std::optional<std::uint32_t> m_chunk;  // the capture's chunk whose pieces are coming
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
