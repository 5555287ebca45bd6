// The sign-in commands: get_auth_status, get_valid_token, handle_auth_session, handle_auth_code,
// logout. No log line or answer text here carries a token, a code or a machine-session id. While a
// user is signed in both sign-ins are refused before any request is made.
#include "app/account/auth_client.h"
#include "app/account/auth_state.h"
#include "app/commands/command_call.h"
#include "app/state.h"
#include "common/log.h"

namespace ravlin::commands {
namespace {

spdlog::logger& commands_log() { return log::logger(kLogTarget); }

void answer_auth_state(CommandCall& call) {
    call.responder.ok(json::compact(app::auth_state_result_json(call.state->auth_snapshot())));
}

}  // namespace

void get_auth_status(CommandCall& call) { answer_auth_state(call); }

void get_valid_token(CommandCall& call) {
    if (auto valid = call.state->ensure_valid_token(); !valid)
        return call.responder.error(app::to_command_error(std::move(valid.error())));
    answer_auth_state(call);
}

void handle_auth_session(CommandCall& call) {
    Arguments args(call.invoke.name, call.invoke.args_json);
    auto session = args.text("session");
    if (!session) return call.responder.refuse(session.error());
    auto email = args.optional_text("email");
    if (!email) return call.responder.refuse(email.error());
    if (auto open = call.state->ensure_signed_out(); !open)
        return call.responder.error(app::to_command_error(std::move(open.error())));

    // Resolved before any lock is taken; the id is stored exactly as received.
    auto resolved = app::resolve_machine_session(*session, call.state->auth_endpoints());
    if (!resolved)
        return call.responder.error(
            app::to_command_error(app::AppError::auth(std::move(resolved.error().text))));
    log::logger("quillbox_lib::state").info("Storing machine session");
    std::optional<std::string> stored_email =
        email->has_value() ? std::move(*email) : std::optional(std::move(resolved->user.email));
    auto stored =
        call.state->store_machine_session(std::move(resolved->access_token), resolved->expires_at,
                                          std::move(*session), std::move(stored_email));
    if (!stored) return call.responder.error(app::to_command_error(std::move(stored.error())));
    commands_log().info("Authentication successful via machine session (command)");
    call.responder.ok("null");
}

void handle_auth_code(CommandCall& call) {
    Arguments args(call.invoke.name, call.invoke.args_json);
    auto code = args.text("code");
    if (!code) return call.responder.refuse(code.error());
    auto email = args.optional_text("email");
    if (!email) return call.responder.refuse(email.error());
    if (auto open = call.state->ensure_signed_out(); !open)
        return call.responder.error(app::to_command_error(std::move(open.error())));

    auto exchanged = app::exchange_bridge_code(*code, call.state->auth_endpoints());
    if (!exchanged)
        return call.responder.error(
            app::CommandError{std::move(exchanged.error().text), "AUTH_EXCHANGE"});
    auto stored = call.state->store_tokens(exchanged->access_token, exchanged->refresh_token,
                                           std::move(*email));
    if (!stored) return call.responder.error(app::to_command_error(std::move(stored.error())));
    commands_log().info("Authentication successful via bridge code (command)");
    call.responder.ok("null");
}

void logout(CommandCall& call) {
    // Revokes the machine session (no lock held while it waits), then signs out and saves.
    if (auto done = call.state->logout(); !done)
        return call.responder.error(app::to_command_error(std::move(done.error())));
    call.responder.ok("null");
}

}  // namespace ravlin::commands
