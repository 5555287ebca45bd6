// The recording commands: start_recording, stop_recording, pause_recording, resume_recording,
// get_recording_status.
#include <fmt/format.h>

#include <filesystem>
#include <mutex>
#include <system_error>

#include "app/commands/command_call.h"
#include "app/commands/event_bridge.h"
#include "app/records/capture_ledger.h"
#include "app/state.h"
#include "app/upload/concat.h"
#include "app/upload/worker.h"
#include "audio-capture/capture/audio_capture.h"
#include "common/log.h"
#include "common/uuid.h"

namespace ravlin::commands {
namespace {

spdlog::logger& commands_log() { return log::logger(kLogTarget); }

void answer_null(CommandCall& call) { call.responder.ok("null"); }

void answer_capture_result(CommandCall& call, std::expected<void, capture::CaptureError> result) {
    if (!result) return call.responder.error(app::to_command_error(std::move(result.error())));
    answer_null(call);
}

// Overlapping stops of one session would both pass the "already enqueued" check and queue two
// jobs; they run one at a time instead.
std::mutex& stop_lock() {
    static std::mutex lock;
    return lock;
}

}  // namespace

void start_recording(CommandCall& call) {
    Arguments args(call.invoke.name, call.invoke.args_json);
    auto channel_id = args.channel("onEvent");
    if (!channel_id) return call.responder.refuse(channel_id.error());
    auto channel = std::make_unique<PageChannel>(call.invoke.origin.channels, *channel_id);

    auto [events_tx, events_rx] = unbounded_channel<capture::CaptureEvent>();
    auto started = call.state->start_recording(std::move(events_tx));
    if (!started) {
        // Both ends go before the answer: the page hears the end of its channel, no message.
        { auto released = std::move(events_rx); }
        channel.reset();
        return call.responder.error(app::to_command_error(std::move(started.error())));
    }

    if (auto valid = call.state->ensure_valid_token(); !valid)
        commands_log().warn("Token refresh before recording failed (non-fatal): {}",
                            valid.error().display());
    commands_log().info("Capture {} started (notebook for session context: {})",
                        started->session_id, started->notebook);

    app::RecorderSession session;
    session.session_id = started->session_id;
    session.campaign_id = started->campaign_id.value_or("default");
    const std::int64_t now = call.state->now_unix();
    session.name = app::default_session_name(now);
    session.created_at = now;
    if (auto saved = call.state->queue()->save_session(session); !saved)
        commands_log().error("Failed to save recorder session: {}", saved.error().display());

    CommandRuntime* runtime = call.runtime;
    runtime->post_blocking(
        [events = std::move(events_rx), channel = std::move(channel), runtime]() mutable {
            event_bridge(std::move(events), std::move(channel),
                         [runtime] { return runtime->stopping(); });
        });
    answer_null(call);
}

void stop_recording(CommandCall& call) {
    std::lock_guard serial(stop_lock());
    app::AppState& state = *call.state;
    const std::string session_id = state.current_session_id();
    const std::shared_ptr<app::UploadQueue> queue = state.queue();

    auto notebook = state.stop_recording();
    if (!notebook) return call.responder.error(app::to_command_error(std::move(notebook.error())));

    if (auto entries = queue->session_entries(session_id); entries && !entries->empty()) {
        commands_log().info("Session {} already stopped and enqueued", session_id);
        return answer_null(call);
    }

    auto session = queue->get_session(session_id);
    if (!session)
        return call.responder.error({std::move(session.error()).display(), "SESSION_GET"});
    if (!*session) {
        commands_log().warn("No session found for {}", session_id);
        return answer_null(call);
    }
    (*session)->is_recording_complete = true;
    (void)queue->save_session(**session);

    const std::filesystem::path capture_dir = state.capture_dir(session_id);
    const std::filesystem::path session_file =
        capture_dir / fmt::format("session_{}.mp3", session_id);
    auto joined = app::concat_chunk_files(capture_dir / "chunks", session_file);
    if (!joined) {
        const std::string text = joined.error().display();
        commands_log().error("Failed to concatenate chunks: {}", text);
        return call.responder.error(
            {fmt::format("Failed to concatenate chunks: {}", text), "CONCAT_FAILED"});
    }
    commands_log().info("Chunks concatenated: {}", joined->session_file.string());

    if (*notebook) {
        const auto ledger = app::RecorderLedger::build(**notebook, joined->included);
        if (auto saved = app::RecorderLedger::save(capture_dir, ledger); !saved)
            commands_log().warn("Capture ledger not saved, upload goes without session context: {}",
                                saved.error());
        if (auto saved = (*notebook)->save(capture_dir); !saved)
            commands_log().warn("Capture notebook not saved at stop: {}", saved.error());
    }

    std::error_code size_error;
    const auto size = std::filesystem::file_size(joined->session_file, size_error);

    app::QueueEntry entry;
    entry.id = uuid::new_v4();
    entry.session_id = session_id;
    entry.file_path = joined->session_file.string();
    entry.file_size = size_error ? 0 : size;
    entry.created_at = state.now_unix();
    entry.updated_at = state.now_unix();
    entry.campaign_id = (*session)->campaign_id;
    entry.session_name = (*session)->name;
    if (auto put = queue->put_entry(entry); !put) {
        const std::string text = put.error().display();
        commands_log().error("Failed to enqueue combined file: {}", text);
        return call.responder.error(
            {fmt::format("Failed to enqueue upload: {}", text), "ENQUEUE_FAILED"});
    }
    commands_log().info("Session {} stopped — combined file ({} bytes) enqueued for upload",
                        session_id, entry.file_size);

    if (!state.auth_snapshot().is_authenticated) {
        commands_log().warn("Not authenticated - upload not started. File saved locally.");
        return answer_null(call);
    }
    if (auto valid = state.ensure_valid_token(); !valid)
        commands_log().warn("Token refresh before upload failed (non-fatal): {}",
                            valid.error().display());
    auto token = state.auth_snapshot().access_token;
    auto [events_tx, events_rx] = unbounded_channel<app::UploadEvent>();
    auto [signal_tx, signal_rx] = watch_channel<bool>(false);
    state.set_upload_signal(std::move(signal_tx));
    app::start_upload_worker(call.state, std::move(token), std::move(events_tx),
                             std::move(signal_rx));
    state.release_upload_signal();
    answer_null(call);
}

void pause_recording(CommandCall& call) {
    answer_capture_result(call, call.state->capture().pause());
}

void resume_recording(CommandCall& call) {
    answer_capture_result(call, call.state->capture().resume());
}

void get_recording_status(CommandCall& call) {
    json::Value status = json::Value::object();
    status["state"] = std::string(capture::to_string(call.state->capture().state()));
    status["duration_secs"] = json::f64(0.0);
    status["chunks_created"] = 0;
    status["chunks_uploaded"] = 0;
    status["chunks_pending"] = 0;
    call.responder.ok(json::compact(status));
}

}  // namespace ravlin::commands
