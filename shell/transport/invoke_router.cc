/*
 * Checks each page message in a fixed order: the sender, the JSON shape, the "cmd" string and the
 * "args" object. Application commands then go straight to the CommandHandler. Plugin commands pass
 * the permission table, then the opener URL scope, then the handler registry. Each branch hands
 * `reply` to exactly one call and returns.
 */
#include "shell/transport/invoke_router.h"

#include <fmt/format.h>

#include "shell/config.h"
#include "shell/permissions.h"

namespace ravlin::fw {

bool is_own_page(const PageInfo& page) {
    return page.window_label == config::kMainWindow && is_own_page_uri(page.uri);
}

std::string refusal_json(std::string_view text) {
    return json::compact(json::Value(std::string(text)));
}

InvokeRouter::InvokeRouter(CommandHandler commands) : m_commands(std::move(commands)) {}

void InvokeRouter::add_plugin_command(std::string invoke_name, PluginHandler handler) {
    m_plugins[std::move(invoke_name)] = std::move(handler);
}

void InvokeRouter::handle(std::string_view message, const PageInfo& page, ReplyFn reply) const {
    // The sender is checked before parsing, so a foreign page never reaches a command handler and
    // only ever gets a string refusal.
    if (!is_own_page(page)) {
        reply(false, refusal_json("invoke refused: not the application's own page"));
        return;
    }
    auto parsed = json::parse(message);
    if (!parsed || !parsed->is_object()) {
        reply(false, refusal_json("invalid invoke message"));
        return;
    }
    auto name = json::field<std::string>(*parsed, "cmd");
    if (!name) {
        reply(false, refusal_json("invalid invoke message: " + name.error().message));
        return;
    }
    json::Value args = json::Value::object();
    // A missing or null "args" becomes {}, so commands always receive an object; an array such as
    // [1] is refused.
    if (auto it = parsed->find("args"); it != parsed->end() && !it->is_null()) {
        if (!it->is_object()) {
            reply(false, refusal_json(fmt::format("invalid args for command `{}`", *name)));
            return;
        }
        args = *it;
    }

    if (!name->starts_with("plugin:")) {
        m_commands(std::move(*name), json::compact(args), std::move(reply));
        return;
    }
    // Permission comes before the registry lookup, so a refused name reads "not allowed" whether
    // or not a handler is registered; only allowed names without a handler get "not implemented".
    if (!plugin_command_allowed(*name, page.window_label, true)) {
        reply(false, refusal_json(fmt::format("{} not allowed", *name)));
        return;
    }
    if (*name == "plugin:opener|open_url") {
        auto url = json::field<std::string>(args, "url");
        if (!url || !opener_url_allowed(*url)) {
            reply(false,
                  refusal_json("plugin:opener|open_url: URL not allowed by the opener scope"));
            return;
        }
    }
    const auto it = m_plugins.find(*name);
    if (it == m_plugins.end()) {
        reply(false, refusal_json(fmt::format("{} not implemented", *name)));
        return;
    }
    it->second(args, std::move(reply));
}

}  // namespace ravlin::fw
