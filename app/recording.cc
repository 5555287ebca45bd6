// The recording lifecycle of AppState: start, stop, the whole stop of a session (join, ledger,
// upload job, worker), the start-up finish of sessions an earlier run left incomplete, pause,
// resume and status.
//
// Start and stop are serialised by m_recording_lock. finish_recording holds it from the stop up to
// the stored upload job, so two overlapping stops cannot both pass the "already enqueued" check:
// the second finds the first one's job. The token refresh and the worker start come after the
// lock is released, so a start right after a stop never waits for the network. The start-up
// finish holds it too, so it never meets a recording of this process half-way.
//
// The stop marks the session complete before the join and the job. A stop cut off in between (a
// kill, a failed join) is finished by the next start: a complete session with audio and no job.
//
// A session without audio (nothing captured, or all of it lost: no chunk file, or none with an MP3
// frame) has nothing to upload or play: its record is removed at the stop, or by the start-up
// finish for one an earlier run left, so the list never shows it uploading for good. Its capture
// folder stays, as for a session the user deletes. Only a folder listed without error tells "no
// audio": one that cannot be listed keeps the record as it is, for the next start to try again.
#include <fmt/format.h>

#include <algorithm>

#include "app/records/capture_ledger.h"
#include "app/state.h"
#include "app/upload/concat.h"
#include "app/uploads.h"
#include "audio-capture/capture/audio_capture.h"
#include "common/files.h"
#include "common/log.h"
#include "common/log_targets.h"
#include "common/uuid.h"

namespace ravlin::app {

namespace fs = std::filesystem;

std::shared_ptr<capture::AudioCapture> make_default_capture() {
    return std::make_shared<capture::AudioCapture>();
}

namespace {

spdlog::logger& state_log() { return log::logger(log::target::kState); }
// The stop's lines are the command layer's: the command is a thin call into finish_recording.
spdlog::logger& commands_log() { return log::logger(log::target::kCommands); }

capture::CaptureConfig capture_config(const AudioSettings& audio) {
    capture::CaptureConfig config;
    config.mic_device_id = audio.mic_device_id;
    config.suppression_level = audio.suppression_level;
    config.mic_volume = audio.mic_volume;
    config.system_volume = audio.system_volume;
    config.noise_suppression_enabled = audio.noise_suppression_enabled;
    config.capture_system_audio = true;
    return config;
}

// A constant bitrate: every MP3 frame of a chunk file has the same size.
constexpr std::uint32_t kBitrateKbps = 128;

// The stored chunk length goes to the engine unchanged; the engine itself keeps it within a safe
// range (effective_chunk_duration), so a bad value in settings.json cannot break a recording.
capture::ChunkSettings chunk_settings(const UploadSettings& upload) {
    capture::ChunkSettings settings;
    settings.chunk_duration_secs = upload.chunk_duration_secs;
    settings.overlap_secs = 0.0;
    settings.bitrate_kbps = kBitrateKbps;
    settings.format = capture::ChunkFormat::Mp3;
    return settings;
}

std::string mic_debug_text(const std::optional<std::string>& mic) {
    return mic ? fmt::format("Some(\"{}\")", *mic) : std::string("None");
}

// notebook.json of a capture folder; none when there is none (a recording without session
// context), or when it cannot be read or is refused (not a regular file, too large): a WARN, and
// the file is left as it is.
std::optional<CaptureNotebook> load_notebook(const CaptureFolder& folder) {
    auto loaded = CaptureNotebook::load(folder.path());
    if (loaded) return std::move(*loaded);
    const std::error_code* io = loaded.error().io_error();
    if (!io || *io != std::errc::no_such_file_or_directory) {
        state_log().warn("Capture notebook of session {} unreadable, no ledger: {}", folder.id(),
                         *loaded.error().cause());
    }
    return std::nullopt;
}

bool has_chunk_record(const CaptureNotebook& notebook, std::uint32_t index) {
    return std::ranges::binary_search(notebook.chunks(), index, {}, &NotebookChunk::index);
}

// The notebook that the ledger is built from: `notebook` with a record of each chunk file it
// lacks. A kill leaves it without the record of the file that was open (ChunkEncoded is sent when
// a file is complete), and a save or two behind (a kill, a full disk). A file the join took up
// is written with the frames the join counted in it. A file it left out (no MP3 frame found in it)
// is lost, with the frames its bytes hold at the constant bitrate (each frame the encoder writes
// is 384 bytes for 1152 frames): 0 for an empty file (a kill as it was made), never more than the
// file could hold; so its time stays a lost stretch instead of shifting the chunks after it. An
// index with neither a record nor a file gets none: nothing tells its frames, and the builder then
// gives the ledger of an unknown clock rather than a wrong one. notebook.json itself keeps the
// run's own records.
CaptureNotebook with_chunk_files(CaptureNotebook notebook, const ConcatResult& joined) {
    for (const auto& [index, frames] : joined.included) {
        if (!has_chunk_record(notebook, index)) {
            notebook.apply(capture::ChunkEncoded{{}, 0, frames, index});
        }
    }
    constexpr std::uint64_t kBitsPerSecond = std::uint64_t{kBitrateKbps} * 1000;
    for (const auto& [index, bytes] : joined.left_out) {
        if (!has_chunk_record(notebook, index)) {
            const std::uint64_t frames = bytes * 8 * capture::kOutputSampleRate / kBitsPerSecond;
            notebook.apply(
                capture::ChunkLost{frames, index, capture::ChunkLostReason::EncodeFailed});
        }
    }
    return notebook;
}

// Whether a session whose join failed with `error` has audio left: a join that found no frame
// leaves no session file of its own, so only one that is there counts; after any other failure,
// whatever the folder holds.
std::expected<bool, AppError> holds_audio_after_join(const CaptureFolder& folder,
                                                     const AppError& error) {
    return is_no_audio(error) ? folder.holds_session_file() : folder.holds_audio();
}

// For `audio` as told by CaptureFolder: false when the session has audio and goes on; true when
// it has none, its record then removed (see the file comment), or when that could not be told,
// its record then kept as it is for the next start (a WARN). A store that refuses the removal is
// a WARN, and the next start tries again.
bool settle_session_without_audio(UploadQueue& queue, spdlog::logger& log, const std::string& id,
                                  std::string_view which,
                                  const std::expected<bool, AppError>& audio) {
    if (audio && *audio) return false;
    if (!audio) {
        log.warn("Session {}{} kept for the next start, its audio could not be told: {}", id, which,
                 audio.error().display());
    } else if (auto removed = queue.delete_session(id); !removed) {
        log.warn("Session {}{} has no audio, its record not removed: {}", id, which,
                 removed.error().display());
    } else {
        log.info("Session {}{} has no audio: removed from the list", id, which);
    }
    return true;
}

// After a finish that failed: settle_session_without_audio for a failed join, told by what the
// join left; false for any other failure.
bool settle_failed_join(UploadQueue& queue, spdlog::logger& log, const CaptureFolder& folder,
                        std::string_view which, const StopFailure& failure) {
    if (failure.kind != StopFailure::Kind::Concat) return false;
    return settle_session_without_audio(queue, log, folder.id(), which,
                                        holds_audio_after_join(folder, failure.error));
}

}  // namespace

std::expected<RecordingStart, AppError> AppState::start_recording(capture::EventSender events) {
    std::lock_guard serial(m_recording_lock);

    const std::string session_id = uuid::new_v4();
    const Settings settings = settings_snapshot();
    std::optional<std::string> actor_user_id;
    {
        std::shared_lock lock(m_auth_lock);
        if (m_auth.access_token) {
            if (auto subject = token_subject(*m_auth.access_token)) {
                actor_user_id = uuid::canonical_uuid(*subject);
            }
        }
    }
    const std::optional<std::string>& campaign_id = settings.account.campaign_id;
    const std::optional<std::string> notebook_campaign =
        campaign_id ? uuid::canonical_uuid(*campaign_id) : std::nullopt;

    capture::CaptureConfig config = capture_config(settings.audio);
    const capture::ChunkSettings chunks = chunk_settings(settings.upload);
    const CaptureFolder folder(m_data_dir, session_id);
    if (auto made = files::create_private_dirs(folder.chunks()); !made) {
        return std::unexpected(AppError::io(made.error()));
    }
    state_log().info("Starting recording with mic_device_id: {}, capture_system_audio: {}",
                     mic_debug_text(config.mic_device_id), config.capture_system_audio);

    std::optional<NotebookWriterThread> writer;
    capture::EventSender engine_events = std::move(events);
    if (actor_user_id && notebook_campaign) {
        CaptureNotebook notebook(session_id, *notebook_campaign, *actor_user_id);
        if (auto saved = notebook.save(folder.path()); !saved) {
            state_log().warn("Capture notebook not written at start: {}", *saved.error().cause());
        }
        auto [input_tx, input_rx] = unbounded_channel<capture::CaptureEvent>();
        auto spawned = NotebookWriterThread::spawn(std::move(notebook), std::move(input_rx),
                                                   std::move(engine_events), folder.path());
        if (!spawned) return std::unexpected(std::move(spawned.error()));
        writer = std::move(*spawned);
        engine_events = std::move(input_tx);
    } else {
        state_log().info("Capture has no user or campaign to bind to: no session context");
    }

    // The session record goes in before the engine runs, so a stop right after finds it.
    const std::int64_t now = m_clock();
    RecorderSession session{session_id, std::nullopt, campaign_id.value_or("default"), false,
                            0,          now,          default_session_name(now)};
    const bool recorded = [&] {
        auto saved = m_queue->save_session(session);
        if (!saved) {
            commands_log().error("Failed to save recorder session: {}", saved.error().display());
        }
        return saved.has_value();
    }();

    if (auto started =
            m_capture->start(std::move(config), std::move(engine_events), folder.chunks(), chunks);
        !started) {
        // A notebook thread ends by itself: the refused start released its input sender.
        if (recorded) {
            if (auto removed = m_queue->delete_session(session_id); !removed) {
                state_log().warn("Session record of a refused start not removed: {}",
                                 removed.error().display());
            }
        }
        return std::unexpected(AppError(started.error()));
    }
    m_started_session = std::move(session);
    {
        std::unique_lock lock(m_session_id_lock);
        m_session_id = session_id;
    }
    const bool notebook = writer.has_value();
    if (writer) {
        std::optional<NotebookWriterThread> previous;
        {
            std::lock_guard lock(m_notebook_writer_lock);
            previous = std::exchange(m_notebook_writer, std::move(writer));
        }
        // `previous` (a handle from an earlier recording) is let go here without waiting.
    }
    state_log().info("Recording started (session: {})", session_id);
    return RecordingStart{session_id, campaign_id, notebook};
}

std::expected<std::optional<CaptureNotebook>, AppError> AppState::stop_recording() {
    std::lock_guard serial(m_recording_lock);
    return stop_recording_locked();
}

std::expected<std::optional<CaptureNotebook>, AppError> AppState::stop_recording_locked() {
    m_capture->stop();
    std::optional<NotebookWriterThread> writer;
    {
        std::lock_guard lock(m_notebook_writer_lock);
        writer = std::exchange(m_notebook_writer, std::nullopt);
    }
    state_log().info("Recording stopped");
    if (!writer) return std::optional<CaptureNotebook>();
    return writer->join();
}

void AppState::end_capture_at_exit() {
    // A recording still running is ended, not finished: the capture thread writes its last chunk,
    // and the notebook thread is collected before the members it could outlive go away.
    std::lock_guard serial(m_recording_lock);
    if (m_capture) m_capture->stop();
    std::optional<NotebookWriterThread> writer;
    {
        std::lock_guard lock(m_notebook_writer_lock);
        writer = std::exchange(m_notebook_writer, std::nullopt);
    }
    if (writer) writer->join();
}

std::expected<std::uint64_t, StopFailure> AppState::finish_session_locked(
    RecorderSession session, const std::optional<CaptureNotebook>& notebook) {
    auto& log = commands_log();
    auto fail = [](StopFailure::Kind kind, AppError error) {
        return std::unexpected(StopFailure{kind, std::move(error)});
    };
    const std::string& session_id = session.session_id;
    session.is_recording_complete = true;
    // A record that cannot be stored stays incomplete; the join and the job go on regardless.
    (void)m_queue->save_session(session);

    auto folder = capture_folder(session_id);
    if (!folder) return fail(StopFailure::Kind::Concat, std::move(folder.error()));
    auto joined = concat_chunk_files(folder->chunks(), folder->session_file());
    if (!joined) {
        log.error("Failed to concatenate chunks: {}", joined.error().display());
        return fail(StopFailure::Kind::Concat, std::move(joined.error()));
    }
    log.info("Chunks concatenated: {}", joined->session_file.string());

    if (notebook) {
        const RecorderLedger ledger =
            RecorderLedger::build(with_chunk_files(*notebook, *joined), joined->included);
        if (auto saved = RecorderLedger::save(folder->path(), ledger); !saved) {
            log.warn("Capture ledger not saved, upload goes without session context: {}",
                     *saved.error().cause());
        }
        if (auto saved = notebook->save(folder->path()); !saved) {
            log.warn("Capture notebook not saved at stop: {}", *saved.error().cause());
        }
    }

    auto file_size = enqueue_session_file(session, joined->session_file);
    if (!file_size) {
        log.error("Failed to enqueue combined file: {}", file_size.error().display());
        return fail(StopFailure::Kind::Enqueue, std::move(file_size.error()));
    }
    log.info("Session {} stopped — combined file ({} bytes) enqueued for upload", session_id,
             *file_size);
    return *file_size;
}

std::expected<std::uint64_t, AppError> AppState::enqueue_session_file(
    const RecorderSession& session, const fs::path& session_file) {
    std::error_code size_error;
    const std::uintmax_t size = fs::file_size(session_file, size_error);
    const std::uint64_t file_size = size_error ? 0 : static_cast<std::uint64_t>(size);

    QueueEntry entry;
    entry.id = uuid::new_v4();
    entry.session_id = session.session_id;
    entry.chunk_index = 0;
    entry.file_path = session_file.string();
    entry.file_size = file_size;
    entry.status = UploadStatus::Pending;
    entry.created_at = m_clock();
    entry.updated_at = m_clock();
    entry.campaign_id = session.campaign_id;
    entry.session_name = session.name;
    if (auto put = m_queue->put_entry(entry); !put) return std::unexpected(std::move(put.error()));
    return file_size;
}

std::expected<std::uint64_t, StopFailure> AppState::finish_stopped_session_locked(
    const RecorderSession& session, const CaptureFolder& folder) {
    // The join is repeated rather than its file trusted: a kill during the join leaves a partial
    // file, and a whole one is made again byte for byte.
    std::optional<ConcatResult> joined;
    auto chunk_files = folder.holds_chunk_files();
    if (!chunk_files) {
        return std::unexpected(StopFailure{StopFailure::Kind::Concat, chunk_files.error()});
    }
    if (*chunk_files) {
        auto result = concat_chunk_files(folder.chunks(), folder.session_file());
        if (!result) return std::unexpected(StopFailure{StopFailure::Kind::Concat, result.error()});
        joined = std::move(*result);
    }
    // The stop's ledger is kept when it is whole: it was built from the notebook of the run.
    if (auto ledger = RecorderLedger::load(folder.path()); !ledger) {
        std::optional<CaptureNotebook> notebook = load_notebook(folder);
        if (notebook && joined) {
            const RecorderLedger rebuilt = RecorderLedger::build(
                with_chunk_files(std::move(*notebook), *joined), joined->included);
            if (auto saved = RecorderLedger::save(folder.path(), rebuilt); !saved) {
                state_log().warn("Capture ledger of session {} not saved: {}", folder.id(),
                                 *saved.error().cause());
            }
        }
    }
    auto file_size = enqueue_session_file(session, folder.session_file());
    if (!file_size) {
        return std::unexpected(StopFailure{StopFailure::Kind::Enqueue, file_size.error()});
    }
    return *file_size;
}

std::expected<StopOutcome, StopFailure> AppState::finish_recording() {
    // Counted from before the stop, so a restart asked for in between is refused too.
    struct Finishing {
        std::atomic<int>& count;
        explicit Finishing(std::atomic<int>& c) : count(c) { ++count; }
        Finishing(const Finishing&) = delete;
        Finishing& operator=(const Finishing&) = delete;
        ~Finishing() { --count; }
    } finishing(m_finishing);
    auto& log = commands_log();
    auto fail = [](StopFailure::Kind kind, AppError error) {
        return std::unexpected(StopFailure{kind, std::move(error)});
    };
    std::string session_id;
    {
        std::lock_guard serial(m_recording_lock);
        session_id = current_session_id();
        const std::shared_ptr<UploadQueue> queue = m_queue;

        auto stopped = stop_recording_locked();
        if (!stopped) return fail(StopFailure::Kind::Stop, std::move(stopped.error()));
        std::optional<CaptureNotebook> notebook = std::move(*stopped);

        // Unreadable job records of other sessions are passed over; a store failure counts as none.
        if (auto enqueued = queue->has_entries_for_session(session_id); enqueued && *enqueued) {
            log.info("Session {} already stopped and enqueued", session_id);
            return StopOutcome::AlreadyEnqueued;
        }

        auto record = queue->get_session(session_id);
        if (!record) return fail(StopFailure::Kind::SessionGet, std::move(record.error()));
        RecorderSession session;
        if (*record) {
            session = std::move(**record);
        } else if (m_started_session && m_started_session->session_id == session_id) {
            // The start could not store it: the recording is joined and enqueued all the same.
            session = *m_started_session;
            log.warn("Session record of {} was missing, recreated", session_id);
        } else {
            log.warn("No session found for {}", session_id);
            return StopOutcome::NoSession;
        }
        // From here the record is the store's: a session deleted later is not brought back by
        // another stop.
        m_started_session.reset();

        if (m_before_join) m_before_join();
        auto finished = finish_session_locked(std::move(session), notebook);
        if (!finished) {
            if (auto folder = capture_folder(session_id)) {
                (void)settle_failed_join(*queue, log, *folder, "", finished.error());
            }
            return std::unexpected(std::move(finished.error()));
        }
    }

    if (!auth_snapshot().is_authenticated) {
        log.warn("Not authenticated - upload not started. File saved locally.");
        return StopOutcome::SignedOut;
    }
    if (auto valid = ensure_valid_token(); !valid) {
        log.warn("Token refresh before upload failed (non-fatal): {}", valid.error().display());
    }
    std::optional<std::string> token = auth_snapshot().access_token;
    if (!token) {
        // The failed refresh signed the user out: a worker without a token would fail the job.
        log.warn("Not authenticated - upload not started. File saved locally.");
        return StopOutcome::SignedOut;
    }
    auto [events, dropped_events] = unbounded_channel<UploadEvent>();
    auto [signal_sender, signal] = watch_channel(false);
    set_upload_signal(std::move(signal_sender));
    // A worker that cannot be started is logged there; the job waits for the next one.
    (void)start_upload_worker(shared_from_this(), std::move(token), events, std::move(signal),
                              m_upload_hooks);
    release_upload_signal();
    return StopOutcome::Enqueued;
}

void AppState::finish_incomplete_sessions() {
    auto& log = state_log();
    std::lock_guard serial(m_recording_lock);
    auto sessions = m_queue->list_sessions();
    if (!sessions) {
        log.warn("Sessions left incomplete were not looked for: {}", sessions.error().display());
        return;
    }
    // A complete session is taken only when every job can be told: an unreadable job record may be
    // its own, and finishing it again would upload it twice.
    auto with_jobs = m_queue->sessions_with_entries();
    if (!with_jobs) {
        log.warn("Stopped sessions without an upload job were not looked for: {}",
                 with_jobs.error().display());
    }
    for (RecorderSession& session : *sessions) {
        // The recording this process started (running, or stopped and not yet finished) is left to
        // its own stop.
        if (m_started_session && m_started_session->session_id == session.session_id) continue;
        const std::string id = session.session_id;
        if (session.is_recording_complete) {
            if (!with_jobs || with_jobs->contains(id)) continue;
            auto folder = capture_folder(id);
            if (!folder) continue;
            // Also one that an earlier version left listed as uploading.
            constexpr std::string_view kStopped = " stopped by an earlier run";
            if (settle_session_without_audio(*m_queue, log, id, kStopped, folder->holds_audio())) {
                continue;
            }
            if (auto finished = finish_stopped_session_locked(session, *folder)) {
                log.info(
                    "Session {} stopped without an upload job by an earlier run finished: {} "
                    "bytes enqueued",
                    id, *finished);
            } else if (!settle_failed_join(*m_queue, log, *folder, kStopped, finished.error())) {
                log.warn(
                    "Session {} stopped without an upload job by an earlier run not "
                    "finished: {}",
                    id, to_command_error(finished.error()).message);
            }
            continue;
        }
        // As in the stop, a record that cannot be stored is left as it is.
        auto mark_complete = [&] {
            session.is_recording_complete = true;
            (void)m_queue->save_session(session);
        };
        if (auto enqueued = m_queue->has_entries_for_session(id); enqueued && *enqueued) {
            mark_complete();
            log.info("Session {} left incomplete by an earlier run was already enqueued", id);
            continue;
        }
        constexpr std::string_view kLeft = " left incomplete by an earlier run";
        auto folder = capture_folder(id);
        // An id that is no canonical UUID names no capture folder: no audio, for sure.
        if (settle_session_without_audio(
                *m_queue, log, id, kLeft,
                folder ? folder->holds_audio() : std::expected<bool, AppError>(false))) {
            continue;
        }
        // A recording without session context has no notebook, and so no ledger.
        std::optional<CaptureNotebook> notebook = load_notebook(*folder);
        const bool with_notebook = notebook.has_value();
        if (auto finished = finish_session_locked(std::move(session), notebook)) {
            log.info("Session {} left incomplete by an earlier run finished: {} bytes enqueued{}",
                     id, *finished, with_notebook ? ", with its ledger" : "");
        } else if (!settle_failed_join(*m_queue, log, *folder, kLeft, finished.error())) {
            log.warn("Session {} left incomplete by an earlier run not finished: {}", id,
                     to_command_error(finished.error()).message);
        }
    }
}

std::expected<void, AppError> AppState::pause_recording() {
    if (auto paused = m_capture->pause(); !paused) return std::unexpected(AppError(paused.error()));
    return {};
}

std::expected<void, AppError> AppState::resume_recording() {
    if (auto resumed = m_capture->resume(); !resumed) {
        return std::unexpected(AppError(resumed.error()));
    }
    return {};
}

capture::CaptureState AppState::recording_status() const { return m_capture->state(); }

bool AppState::recording_or_finishing() const {
    // The capture first: a finish counts itself before it stops the capture, so an idle capture
    // read here is either no recording or a finish that the count still shows.
    if (m_capture->state() != capture::CaptureState::Idle) return true;
    return m_finishing.load() > 0;
}

CommandError to_command_error(const StopFailure& failure) {
    const std::string text = failure.error.display();
    switch (failure.kind) {
        case StopFailure::Kind::Stop:
            break;
        case StopFailure::Kind::SessionGet:
            return CommandError{text, "SESSION_GET"};
        case StopFailure::Kind::Concat:
            return CommandError{"Failed to concatenate chunks: " + text, "CONCAT_FAILED"};
        case StopFailure::Kind::Enqueue:
            return CommandError{"Failed to enqueue upload: " + text, "ENQUEUE_FAILED"};
    }
    return to_command_error(failure.error);
}

}  // namespace ravlin::app
