// The permission tables: which plugin commands ("plugin:<plugin>|<command>") the page may call,
// from which window and origin, and the URL scope of the opener. Fixed at build time.
//
// The grant: window "main", local pages only (our app://localhost/ page), the default sets of the
// core catalogues plus window close/hide/show/set-focus, opener's default set with its URL scope,
// deep-link's get_current, process restart (not exit), and the updater's default set: 100
// commands. The application's own 20 commands are not governed by these tables.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ravlin::fw {

struct PluginCommands {
    std::string_view plugin;
    std::span<const std::string_view> commands;
};

// The allowed commands, by plugin.
std::span<const PluginCommands> allowed_plugin_commands();

// True when `invoke_name` ("plugin:opener|open_url") is allowed to a page in the window
// `window_label` whose origin is local (`local_page`).
bool plugin_command_allowed(std::string_view invoke_name, std::string_view window_label,
                            bool local_page);

// The allowed commands as the page writes them, "plugin:<plugin>|<command>", in table order.
std::vector<std::string> allowed_invoke_names();

// The opener's scope: "mailto:*", "tel:*", "http://*", "https://*" (a "*" matches the rest). True
// when `url` is a well-formed absolute URL (no whitespace or control characters) with something
// after one of these prefixes; the scheme is compared case-insensitively. The one check for the
// router, the opener plugin and the view's link clicks.
bool opener_url_allowed(std::string_view url);

// A navigation the page's view was asked for, as the view reports it.
struct LinkClick {
    bool link = false;        // a click on a link (not a script, a form or a reload)
    bool new_window = false;  // the link's target asks for a new window ("_blank")
    unsigned button = 0;      // 1 primary, 2 middle, 3 secondary, 0 no mouse
    bool ctrl = false, shift = false, meta = false, alt = false;
    std::string_view url;
};

// True when the click opens its URL in the system's default handler: a primary-button click on a
// link, neither Meta nor Alt held, whose target is a new window or with Ctrl or Shift held, and
// whose URL is in the opener scope. Every other navigation away from our page does nothing.
bool opens_in_system_browser(const LinkClick& click);

// Our own local page: a URI of the origin config::kPageOrigin (app://localhost/...). The
// grant's "local pages only", also the view's rule for what it navigates to and lets use media.
bool is_own_page_uri(std::string_view uri);

}  // namespace ravlin::fw
