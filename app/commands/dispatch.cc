// dispatch_command: the table of the 22 commands and the pool each one runs on.
#include <fmt/format.h>

#include <array>

#include "app/commands/command_call.h"
#include "common/log.h"
#include "common/log_targets.h"

namespace ravlin::commands {
namespace {

enum class Pool : std::uint8_t {
    Worker,    // short work: locks, store access, the device listing
    Blocking,  // may wait for the network, the recording's threads or a probe
};

struct CommandEntry {
    std::string_view name;
    void (*run)(CommandCall&);
    Pool pool;
};

// Network waits (token renewal, sign-in requests) and the stop's joins go to the blocking pool, so
// they never hold a worker that get_settings or get_recording_status needs.
constexpr std::array<CommandEntry, 22> kCommands{{
    {"logout", logout, Pool::Blocking},
    {"get_settings", get_settings, Pool::Worker},
    {"stop_recording", stop_recording, Pool::Blocking},
    {"start_recording", start_recording, Pool::Blocking},
    {"pause_recording", pause_recording, Pool::Worker},
    {"update_settings", update_settings, Pool::Worker},
    {"get_auth_status", get_auth_status, Pool::Worker},
    {"get_valid_token", get_valid_token, Pool::Blocking},
    {"resume_recording", resume_recording, Pool::Worker},
    {"handle_auth_code", handle_auth_code, Pool::Blocking},
    {"get_audio_devices", get_audio_devices, Pool::Worker},
    {"check_system_audio", check_system_audio, Pool::Worker},
    {"probe_system_audio", probe_system_audio, Pool::Worker},
    {"handle_auth_session", handle_auth_session, Pool::Blocking},
    {"update_session_name", update_session_name, Pool::Worker},
    {"get_recording_status", get_recording_status, Pool::Worker},
    {"retry_failed_uploads", retry_failed_uploads, Pool::Worker},
    {"get_recording_sessions", get_recording_sessions, Pool::Worker},
    {"request_screen_recording", request_screen_recording, Pool::Worker},
    {"delete_recording_session", delete_recording_session, Pool::Worker},
    {"start_sign_in", start_sign_in, Pool::Worker},
    {"get_sign_in_pending", get_sign_in_pending, Pool::Worker},
}};

const CommandEntry* find_command(std::string_view name) {
    for (const auto& entry : kCommands) {
        if (entry.name == name) return &entry;
    }
    return nullptr;
}

void run_call(const CommandEntry& entry, CommandCall& call) {
    try {
        entry.run(call);
    } catch (const std::exception& e) {
        log::logger(log::target::kCommands).error("Command {} failed: {}", entry.name, e.what());
    } catch (...) {
        log::logger(log::target::kCommands).error("Command {} failed", entry.name);
    }
    // An unanswered responder answers for itself when `call` goes.
}

}  // namespace

bool dispatch_command(std::shared_ptr<app::AppState> state, Invoke invoke, Responder responder,
                      CommandRuntime& runtime) {
    const CommandEntry* entry = find_command(invoke.name);
    if (entry == nullptr) {
        responder.refuse(fmt::format("Command {} not found", invoke.name));
        return false;
    }
    CommandCall call{std::move(state), std::move(invoke), std::move(responder), &runtime};
    auto task = [entry, call = std::move(call)]() mutable { run_call(*entry, call); };
    if (entry->pool == Pool::Blocking) {
        runtime.post_blocking(std::move(task));
    } else {
        runtime.post_task(std::move(task));
    }
    return true;
}

}  // namespace ravlin::commands
