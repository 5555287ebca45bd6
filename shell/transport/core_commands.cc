/*
 * Registers six plugin commands on the router. The three event commands check their arguments and
 * forward them to the EventHub, and the three identity commands each answer a fixed JSON string.
 * Every handler answers exactly once. Missing or mistyped arguments get a refusal that names the
 * command. The event handlers keep `events` by reference, so it must outlive the router.
 */
#include "shell/transport/core_commands.h"

#include <cstdint>
#include <string>

#include "common/version.h"
#include "shell/config.h"

namespace ravlin::fw {

void add_event_and_app_commands(InvokeRouter& router, EventHub& events) {
    router.add_plugin_command(
        "plugin:event|listen", [&events](const json::Value& args, const ReplyFn& reply) {
            auto event = json::field<std::string>(args, "event");
            auto handler = json::field<std::uint32_t>(args, "handler");
            if (!event || !handler) {
                reply(false, refusal_json("invalid args for command `plugin:event|listen`"));
                return;
            }
            // The listener id from EventHub::listen is answered as a JSON number. In the tests the
            // first id is 1.
            reply(true, std::to_string(events.listen(*event, *handler)));
        });
    router.add_plugin_command(
        "plugin:event|unlisten", [&events](const json::Value& args, const ReplyFn& reply) {
            auto event = json::field<std::string>(args, "event");
            auto id = json::field<std::uint32_t>(args, "eventId");
            if (!event || !id) {
                reply(false, refusal_json("invalid args for command `plugin:event|unlisten`"));
                return;
            }
            events.unlisten(*event, *id);
            reply(true, "null");
        });
    router.add_plugin_command(
        "plugin:event|emit", [&events](const json::Value& args, const ReplyFn& reply) {
            auto event = json::field<std::string>(args, "event");
            if (!event) {
                reply(false, refusal_json("invalid args for command `plugin:event|emit`"));
                return;
            }
            const auto payload = args.find("payload");
            // A missing payload is emitted as a default json::Value, which the page receives as
            // null.
            events.emit(*event, payload == args.end() ? json::Value() : *payload);
            reply(true, "null");
        });
    // Builds a handler that answers `value` as a quoted JSON string, for example "Ravlin Recorder"
    // becomes "\"Ravlin Recorder\"". The string_view is captured as is, so its text must outlive
    // the router; the constants used here do.
    const auto text = [](std::string_view value) {
        return [value](const json::Value&, const ReplyFn& reply) {
            reply(true, json::compact(json::Value(std::string(value))));
        };
    };
    router.add_plugin_command("plugin:app|name", text(config::kProductName));
    router.add_plugin_command("plugin:app|version", text(kAppVersion));
    router.add_plugin_command("plugin:app|identifier", text(config::kIdentifier));
}

}  // namespace ravlin::fw
