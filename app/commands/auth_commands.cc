// The sign-in commands: get_auth_status, get_valid_token, start_sign_in, get_sign_in_pending,
// handle_auth_session, handle_auth_code, logout: each a thin call into AppState, where the sign-in
// flows live. No log line or answer text
// carries a token, a code or a machine-session id.
#include "app/account/auth_state.h"
#include "app/commands/command_call.h"
#include "app/state.h"

namespace ravlin::commands {
namespace {

void answer_auth_state(CommandCall& call) {
    call.responder.ok(json::compact(app::auth_state_result_json(call.state->auth_snapshot())));
}

}  // namespace

void get_auth_status(CommandCall& call) { answer_auth_state(call); }

void get_valid_token(CommandCall& call) {
    if (auto valid = call.state->ensure_valid_token(); !valid) {
        call.responder.error(app::to_command_error(valid.error()));
        return;
    }
    answer_auth_state(call);
}

void start_sign_in(CommandCall& call) {
    if (auto started = call.state->start_sign_in(); !started) {
        call.responder.error(app::to_command_error(started.error()));
        return;
    }
    call.responder.ok("null");
}

void get_sign_in_pending(CommandCall& call) {
    call.responder.ok(call.state->sign_in_pending() ? "true" : "false");
}

void handle_auth_session(CommandCall& call) {
    Arguments args(call.invoke.name, call.invoke.args_json);
    auto session = args.text("session");
    if (!session) {
        call.responder.refuse(session.error());
        return;
    }
    auto email = args.optional_text("email");
    if (!email) {
        call.responder.refuse(email.error());
        return;
    }
    if (auto signed_in =
            call.state->sign_in_with_machine_session(std::move(*session), std::move(*email));
        !signed_in) {
        call.responder.error(signed_in.error());
        return;
    }
    call.responder.ok("null");
}

void handle_auth_code(CommandCall& call) {
    Arguments args(call.invoke.name, call.invoke.args_json);
    auto code = args.text("code");
    if (!code) {
        call.responder.refuse(code.error());
        return;
    }
    auto email = args.optional_text("email");
    if (!email) {
        call.responder.refuse(email.error());
        return;
    }
    if (auto signed_in = call.state->sign_in_with_code(*code, std::move(*email)); !signed_in) {
        call.responder.error(signed_in.error());
        return;
    }
    call.responder.ok("null");
}

void logout(CommandCall& call) {
    // Revokes the machine session (no lock held while it waits), then signs out and saves.
    if (auto done = call.state->logout(); !done) {
        call.responder.error(app::to_command_error(done.error()));
        return;
    }
    call.responder.ok("null");
}

}  // namespace ravlin::commands
