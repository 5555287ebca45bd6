// What one command task works with, and the argument reader with the refusal texts. Internal to
// the command layer: the families (one file each) and the dispatcher.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/commands/bridge.h"
#include "common/json.h"

namespace ravlin::commands {

// One running command: moved into its task by dispatch_command.
struct CommandCall {
    std::shared_ptr<app::AppState> state;
    Invoke invoke;
    Responder responder;
    CommandRuntime* runtime = nullptr;
};

// Reads arguments by key from the invoke's argument object (parsed strictly once, on first use).
// Every error is the refusal text the page receives: "invalid args `<key>` for command `<name>`:
// <reason>", or the channel text. The reasons never quote a value (it may hold a code or token).
class Arguments {
  public:
    Arguments(std::string_view command, std::string_view args_json);

    // A required text.
    std::expected<std::string, std::string> text(std::string_view key);
    // A text, or none when the key is missing or null.
    std::expected<std::optional<std::string>, std::string> optional_text(std::string_view key);
    // A required value of any JSON type (the reader of the value checks it).
    std::expected<const json::Value*, std::string> value(std::string_view key);
    // A channel "__CHANNEL__:<id>": its callback id.
    std::expected<std::uint32_t, std::string> channel(std::string_view key);

    // The refusal text for `key` with `reason`.
    [[nodiscard]] std::string refusal(std::string_view key, std::string_view reason) const;

  private:
    // The object, or the refusal for `key` when the text is not a JSON object.
    std::expected<const json::Value*, std::string> object(std::string_view key);
    std::expected<const json::Value*, std::string> lookup(std::string_view key);

    std::string m_command;
    std::string_view m_text;
    bool m_parsed = false;
    std::expected<json::Value, json::Error> m_value = json::Value();
};

// The JSON reader's description of a type mismatch: "invalid type: <found>, expected <what>".
std::string type_mismatch(const json::Value& found, std::string_view expected);

// Family entry points: each reads its arguments, calls the core once and answers `call.responder`.
// They run on a runtime thread (the dispatcher picks the pool) and may block.
void get_auth_status(CommandCall& call);
void get_valid_token(CommandCall& call);
void start_sign_in(CommandCall& call);
void get_sign_in_pending(CommandCall& call);
void handle_auth_session(CommandCall& call);
void handle_auth_code(CommandCall& call);
void logout(CommandCall& call);
void get_settings(CommandCall& call);
void update_settings(CommandCall& call);
void get_recording_status(CommandCall& call);
void start_recording(CommandCall& call);
void stop_recording(CommandCall& call);
void pause_recording(CommandCall& call);
void resume_recording(CommandCall& call);
void get_recording_sessions(CommandCall& call);
void update_session_name(CommandCall& call);
void delete_recording_session(CommandCall& call);
void retry_failed_uploads(CommandCall& call);
void get_audio_devices(CommandCall& call);
void probe_system_audio(CommandCall& call);
void check_system_audio(CommandCall& call);
void request_screen_recording(CommandCall& call);

}  // namespace ravlin::commands
