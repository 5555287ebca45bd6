// The audio device and system-audio commands: get_audio_devices, probe_system_audio,
// check_system_audio, request_screen_recording. None reads AppState or an argument.
#include <memory>

#include "app/commands/command_call.h"
#include "audio-capture/capture/platform/device_list.h"
#include "audio-capture/capture/platform/system_audio.h"
#include "common/log.h"

namespace ravlin::commands {
namespace {

constexpr const char* kSilentHint =
    "Audio stream is active but no sound detected. This is normal if no audio is playing. If "
    "system audio is not captured during recording, try removing and re-adding the app in System "
    "Settings → Privacy & Security → System Audio Recording.";
constexpr const char* kNoCallbacksHint =
    "No audio callbacks received — Audio Capture permission may be denied.";
constexpr const char* kPermissionHint =
    "Screen Recording permission not yet granted. Please allow access in System Settings → "
    "Privacy & Security → Screen Recording, then click Re-check.";

std::string status_json(bool available, bool silent, std::optional<std::string> reason) {
    json::Value value = json::Value::object();
    value["available"] = available;
    value["silent"] = silent;
    value["reason"] = reason ? json::Value(std::move(*reason)) : json::Value(nullptr);
    return json::compact(value);
}

std::string available_json() { return status_json(true, false, std::nullopt); }

// The probe's outcome as a status.
std::string probe_status(const std::expected<capture::ProbeOutcome, capture::CaptureError>& probe) {
    if (!probe)
        return status_json(false, false,
                           "Failed to probe system audio: " + probe.error().display());
    switch (*probe) {
        case capture::ProbeOutcome::Sound:
            return available_json();
        case capture::ProbeOutcome::Silent:
            return status_json(true, true, kSilentHint);
        case capture::ProbeOutcome::NoCallbacks:
            break;
    }
    return status_json(false, false, kNoCallbacksHint);
}

}  // namespace

void get_audio_devices(CommandCall& call) {
    auto devices = capture::list_audio_devices();
    if (!devices) return call.responder.error(app::to_command_error(std::move(devices.error())));
    json::Value list = json::Value::array();
    for (const auto& device : *devices) list.push_back(capture::to_json(device));
    call.responder.ok(json::compact(list));
}

void probe_system_audio(CommandCall& call) {
    // The two seconds of listening run on the blocking pool; this worker is free at once. If the
    // task never runs (shut down) or throws, the status says so.
    struct ProbeTask {
        explicit ProbeTask(Responder r) : responder(std::move(r)) {}
        Responder responder;
        bool done = false;
        ~ProbeTask() {
            if (!done) responder.ok(status_json(false, false, "Probe task failed."));
        }
    };
    auto task = std::make_shared<ProbeTask>(std::move(call.responder));
    const auto pause = call.runtime->hooks().probe_pause;
    call.runtime->post_blocking([task, pause]() {
        auto probe = pause ? capture::listen_system_audio(pause) : capture::listen_system_audio();
        task->done = true;
        task->responder.ok(probe_status(probe));
    });
}

void check_system_audio(CommandCall& call) {
    // The source is released at once; no stream is opened.
    auto source = capture::system_audio_device();
    if (!source) return call.responder.ok(status_json(false, false, source.error().display()));
    call.responder.ok(available_json());
}

void request_screen_recording(CommandCall& call) {
    struct PermissionTask {
        explicit PermissionTask(Responder r) : responder(std::move(r)) {}
        Responder responder;
        bool done = false;
        ~PermissionTask() {
            if (!done) responder.ok(status_json(false, false, kPermissionHint));
        }
    };
    auto task = std::make_shared<PermissionTask>(std::move(call.responder));
    const auto request = call.runtime->hooks().request_screen_capture;
    call.runtime->post_blocking([task, request]() {
        const bool granted = request ? request() : true;
        if (granted) {
            task->done = true;
            return task->responder.ok(available_json());
        }
        if (!capture::system_audio_device()) {
            task->done = true;
            return task->responder.ok(status_json(false, false, kPermissionHint));
        }
        log::logger(kLogTarget)
            .info("CGRequestScreenCaptureAccess returned false but device is accessible");
        task->done = true;
        task->responder.ok(available_json());
    });
}

}  // namespace ravlin::commands
