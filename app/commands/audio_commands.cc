// The audio device and system-audio commands: get_audio_devices, probe_system_audio,
// check_system_audio, request_screen_recording. None reads AppState or an argument.
#include <functional>
#include <memory>

#include "app/commands/command_call.h"
#include "audio-capture/capture/platform/device_list.h"
#include "audio-capture/capture/platform/system_audio.h"
#include "common/log.h"
#include "common/log_targets.h"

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
    if (!probe) {
        return status_json(false, false,
                           "Failed to probe system audio: " + probe.error().display());
    }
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

// The answer when the permission is not granted: available when the system-audio source is
// found all the same, else the permission hint.
std::string without_permission() {
    if (!capture::system_audio_device()) return status_json(false, false, kPermissionHint);
    log::logger(log::target::kCommands)
        .info("CGRequestScreenCaptureAccess returned false but device is accessible");
    return available_json();
}

// The one answer of a task on the blocking pool: the task's, or `fallback`'s when the task is
// dropped unanswered (it never ran because the runtime shut down, or it threw).
class BlockingAnswer {
  public:
    BlockingAnswer(Responder responder, std::function<std::string()> fallback)
        : m_responder(std::move(responder)), m_fallback(std::move(fallback)) {}
    BlockingAnswer(const BlockingAnswer&) = delete;
    BlockingAnswer& operator=(const BlockingAnswer&) = delete;
    ~BlockingAnswer() {
        if (m_done) return;
        try {
            m_responder.ok(m_fallback());
        } catch (...) {  // NOLINT(bugprone-empty-catch): as below
            // The responder answers for itself when it is dropped.
        }
    }

    void ok(std::string json) {
        m_done = true;
        m_responder.ok(std::move(json));
    }

  private:
    Responder m_responder;
    std::function<std::string()> m_fallback;
    bool m_done = false;
};

}  // namespace

void get_audio_devices(CommandCall& call) {
    auto devices = capture::list_audio_devices();
    if (!devices) {
        call.responder.error(app::to_command_error(std::move(devices.error())));
        return;
    }
    json::Value list = json::Value::array();
    for (const auto& device : *devices) list.push_back(capture::to_json(device));
    call.responder.ok(json::compact(list));
}

void probe_system_audio(CommandCall& call) {
    // The two seconds of listening run on the blocking pool; this worker is free at once.
    auto task = std::make_shared<BlockingAnswer>(
        std::move(call.responder), [] { return status_json(false, false, "Probe task failed."); });
    const auto pause = call.runtime->hooks().probe_pause;
    call.runtime->post_blocking([task, pause]() {
        auto probe = pause ? capture::listen_system_audio(pause) : capture::listen_system_audio();
        task->ok(probe_status(probe));
    });
}

void check_system_audio(CommandCall& call) {
    // The source is released at once; no stream is opened.
    auto source = capture::system_audio_device();
    if (!source) {
        call.responder.ok(status_json(false, false, source.error().display()));
        return;
    }
    call.responder.ok(available_json());
}

void request_screen_recording(CommandCall& call) {
    // Not granted, and a request that never ran or threw, both come down to the device lookup.
    auto task = std::make_shared<BlockingAnswer>(std::move(call.responder), without_permission);
    const auto request = call.runtime->hooks().request_screen_capture;
    call.runtime->post_blocking([task, request]() {
        const bool granted = request ? request() : true;
        task->ok(granted ? available_json() : without_permission());
    });
}

}  // namespace ravlin::commands
