// get_settings and update_settings.
#include "app/commands/command_call.h"
#include "app/settings.h"
#include "app/state.h"

namespace ravlin::commands {

void get_settings(CommandCall& call) {
    call.responder.ok(json::compact(app::settings_to_json(call.state->settings_snapshot())));
}

void update_settings(CommandCall& call) {
    Arguments args(call.invoke.name, call.invoke.args_json);
    // A missing or unreadable partial is refused with the argument reader's own message. A
    // readable value that read_partial_settings rejects is refused by name with that reader's
    // message.
    auto partial = args.value("partial");
    if (!partial) {
        call.responder.refuse(partial.error());
        return;
    }
    auto change = app::read_partial_settings(**partial);
    if (!change) {
        call.responder.refuse(args.refusal("partial", change.error().message));
        return;
    }

    auto updated = call.state->update_settings(*change);
    if (!updated) {
        call.responder.error(app::to_command_error(updated.error()));
        return;
    }
    // The answer is the settings that update_settings returned, so the page sees the whole result
    // and not just the fields it sent.
    call.responder.ok(json::compact(app::settings_to_json(*updated)));
}

}  // namespace ravlin::commands
