// The recording commands: start_recording, stop_recording, pause_recording, resume_recording,
// get_recording_status.
#include "app/commands/command_call.h"
#include "app/commands/event_bridge.h"
#include "app/state.h"
#include "common/log.h"
#include "common/log_targets.h"

namespace ravlin::commands {
namespace {

spdlog::logger& commands_log() { return log::logger(log::target::kCommands); }

// A successful command with no value answers the JSON text null.
void answer_null(CommandCall& call) { call.responder.ok("null"); }

// Maps a core result onto the answer: an AppError becomes the page's command error, and success
// becomes null.
void answer_result(CommandCall& call, std::expected<void, app::AppError> result) {
    if (!result) {
        call.responder.error(app::to_command_error(result.error()));
        return;
    }
    answer_null(call);
}

}  // namespace

void start_recording(CommandCall& call) {
    Arguments args(call.invoke.name, call.invoke.args_json);
    // The onEvent argument names the page channel for the events; the tests pass "__CHANNEL__:7"
    // and read the events on channel 7. A bad or missing argument is refused before anything
    // starts.
    auto channel_id = args.channel("onEvent");
    if (!channel_id) {
        call.responder.refuse(channel_id.error());
        return;
    }
    auto channel = std::make_unique<PageChannel>(call.invoke.origin.channels, *channel_id);

    // The sender goes to the core's capture and the receiver to the bridge below; nothing is read
    // until the bridge runs.
    auto [events_tx, events_rx] = unbounded_channel<capture::CaptureEvent>();
    auto started = call.state->start_recording(std::move(events_tx));
    if (!started) {
        // Both ends go before the answer: the page hears the end of its channel, no message.
        { auto released = std::move(events_rx); }
        channel.reset();
        call.responder.error(app::to_command_error(started.error()));
        return;
    }

    // A failed token refresh is only a warning and does not undo the recording that has already
    // started.
    if (auto valid = call.state->ensure_valid_token(); !valid) {
        commands_log().warn("Token refresh before recording failed (non-fatal): {}",
                            valid.error().display());
    }
    commands_log().info("Capture {} started (notebook for session context: {})",
                        started->session_id, started->notebook);

    // The bridge blocks for the whole recording, so it runs on a blocking-pool thread that owns
    // the receiver and the page channel. Its stop check asks the runtime whether it is stopping.
    CommandRuntime* runtime = call.runtime;
    runtime->post_blocking(
        [events = std::move(events_rx), channel = std::move(channel), runtime]() mutable {
            event_bridge(std::move(events), std::move(channel),
                         [runtime] { return runtime->stopping(); });
        });
    // The answer goes out right after the bridge is posted, without waiting for any event.
    answer_null(call);
}

void stop_recording(CommandCall& call) {
    // The whole stop is the core's (one session file and one job even for overlapping stops);
    // every outcome but a failure answers null.
    auto finished = call.state->finish_recording();
    if (!finished) {
        call.responder.error(app::to_command_error(finished.error()));
        return;
    }
    answer_null(call);
}

void pause_recording(CommandCall& call) { answer_result(call, call.state->pause_recording()); }

void resume_recording(CommandCall& call) { answer_result(call, call.state->resume_recording()); }

void get_recording_status(CommandCall& call) {
    json::Value status = json::Value::object();
    // The state comes from the core, as its to_string name such as "recording".
    status["state"] = std::string(capture::to_string(call.state->recording_status()));
    status["duration_secs"] = json::f64(0.0);
    status["chunks_created"] = 0;
    status["chunks_uploaded"] = 0;
    status["chunks_pending"] = 0;
    call.responder.ok(json::compact(status));
}

}  // namespace ravlin::commands
