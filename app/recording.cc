// AppState::start_recording and AppState::stop_recording.
#include <fmt/format.h>

#include "app/state.h"
#include "audio-capture/capture/audio_capture.h"
#include "common/files.h"
#include "common/log.h"
#include "common/uuid.h"

namespace ravlin::app {

namespace fs = std::filesystem;

std::shared_ptr<capture::AudioCapture> make_default_capture() {
    return std::make_shared<capture::AudioCapture>();
}

namespace {

spdlog::logger& state_log() { return log::logger("quillbox_lib::state"); }

capture::CaptureConfig capture_config(const AudioSettings& audio) {
    capture::CaptureConfig config;
    config.mic_device_id = audio.mic_device_id;
    config.suppression_level = audio.suppression_level;
    config.mic_volume = audio.mic_volume;
    config.system_volume = audio.system_volume;
    config.noise_suppression_enabled = audio.noise_suppression_enabled;
    config.sample_rate = 48000;
    config.channels = 2;
    config.capture_system_audio = true;
    return config;
}

// The stored chunk length goes to the engine unchanged; the engine itself keeps it within a safe
// range (effective_chunk_duration), so a bad value in settings.json cannot break a recording.
capture::ChunkSettings chunk_settings(const UploadSettings& upload) {
    capture::ChunkSettings settings;
    settings.chunk_duration_secs = upload.chunk_duration_secs;
    settings.overlap_secs = 0.0;
    settings.bitrate_kbps = 128;
    settings.format = capture::ChunkFormat::Mp3;
    return settings;
}

std::string mic_debug_text(const std::optional<std::string>& mic) {
    return mic ? fmt::format("Some(\"{}\")", *mic) : std::string("None");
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
            if (auto subject = token_subject(*m_auth.access_token))
                actor_user_id = uuid::canonical_uuid(*subject);
        }
    }
    const std::optional<std::string>& campaign_id = settings.account.campaign_id;
    const std::optional<std::string> notebook_campaign =
        campaign_id ? uuid::canonical_uuid(*campaign_id) : std::nullopt;

    capture::CaptureConfig config = capture_config(settings.audio);
    const capture::ChunkSettings chunks = chunk_settings(settings.upload);
    const fs::path capture_folder = capture_dir(session_id);
    const fs::path chunks_folder = capture_folder / "chunks";
    if (auto made = files::create_private_dirs(chunks_folder); !made) {
        return std::unexpected(AppError::io(made.error(), "creating the capture folder"));
    }
    state_log().info("Starting recording with mic_device_id: {}, capture_system_audio: {}",
                     mic_debug_text(config.mic_device_id), config.capture_system_audio);

    std::optional<NotebookWriterThread> writer;
    capture::EventSender engine_events = std::move(events);
    if (actor_user_id && notebook_campaign) {
        CaptureNotebook notebook(session_id, *notebook_campaign, *actor_user_id);
        if (auto saved = notebook.save(capture_folder); !saved) {
            state_log().warn(
                "Capture notebook not written at start: {}",
                AppError::io(std::make_error_code(std::errc::io_error), saved.error()).display());
        }
        auto [input_tx, input_rx] = unbounded_channel<capture::CaptureEvent>();
        auto spawned = NotebookWriterThread::spawn(std::move(notebook), std::move(input_rx),
                                                   std::move(engine_events), capture_folder);
        if (!spawned) {
            return std::unexpected(
                AppError::recording("Failed to start notebook writer: " + spawned.error()));
        }
        writer = std::move(*spawned);
        engine_events = std::move(input_tx);
    } else {
        state_log().info("Capture has no user or campaign to bind to: no session context");
    }

    if (auto started =
            m_capture->start(std::move(config), std::move(engine_events), chunks_folder, chunks);
        !started) {
        // A notebook thread ends by itself: the refused start released its input sender.
        return std::unexpected(AppError(started.error()));
    }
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

}  // namespace ravlin::app
