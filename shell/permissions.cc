/*
 * Holds the fixed allow-lists of plugin commands and the checks built on them. Each plugin's
 * command names sit in a constexpr array, and kTables pairs 13 plugin names with those arrays, 100
 * commands in all. plugin_command_allowed splits an invoke name into plugin and command and looks
 * both up exactly. allowed_invoke_names rebuilds the same names from the tables.
 * opener_url_allowed, opens_in_system_browser and is_own_page_uri are independent string checks on
 * URLs and on the view's link clicks.
 */
#include "shell/permissions.h"

#include <glib.h>

#include <algorithm>
#include <array>
#include <cctype>

#include "shell/config.h"

namespace ravlin::fw {
namespace {

using namespace std::string_view_literals;

// The sv suffix makes each array's element type std::string_view; with plain literals it would be
// const char*, and the array could not bind to PluginCommands' span of string_view.
constexpr std::array kApp{"bundle_type"sv,       "framework_version"sv, "identifier"sv, "name"sv,
                          "register_listener"sv, "remove_listener"sv,   "version"sv};
constexpr std::array kDeepLink{"get_current"sv};
constexpr std::array kEvent{"emit"sv, "emit_to"sv, "listen"sv, "unlisten"sv};
constexpr std::array kImage{"from_bytes"sv, "from_path"sv, "new"sv, "rgba"sv, "size"sv};
constexpr std::array kMenu{"append"sv,
                           "create_default"sv,
                           "get"sv,
                           "insert"sv,
                           "is_checked"sv,
                           "is_enabled"sv,
                           "items"sv,
                           "new"sv,
                           "popup"sv,
                           "prepend"sv,
                           "remove"sv,
                           "remove_at"sv,
                           "set_accelerator"sv,
                           "set_as_app_menu"sv,
                           "set_as_help_menu_for_nsapp"sv,
                           "set_as_window_menu"sv,
                           "set_as_windows_menu_for_nsapp"sv,
                           "set_checked"sv,
                           "set_enabled"sv,
                           "set_icon"sv,
                           "set_text"sv,
                           "text"sv};
constexpr std::array kOpener{"open_url"sv, "reveal_item_in_dir"sv};
constexpr std::array kPath{"basename"sv, "dirname"sv,   "extname"sv, "is_absolute"sv,
                           "join"sv,     "normalize"sv, "resolve"sv, "resolve_directory"sv};
constexpr std::array kProcess{"restart"sv};
constexpr std::array kResources{"close"sv};
constexpr std::array kTray{"get_by_id"sv,
                           "new"sv,
                           "remove_by_id"sv,
                           "set_icon"sv,
                           "set_icon_as_template"sv,
                           "set_menu"sv,
                           "set_show_menu_on_left_click"sv,
                           "set_temp_dir_path"sv,
                           "set_title"sv,
                           "set_tooltip"sv,
                           "set_visible"sv};
constexpr std::array kUpdater{"check"sv, "download"sv, "download_and_install"sv, "install"sv};
constexpr std::array kWebview{"get_all_webviews"sv, "internal_toggle_devtools"sv,
                              "webview_position"sv, "webview_size"sv};
constexpr std::array kWindow{"available_monitors"sv,
                             "close"sv,
                             "current_monitor"sv,
                             "cursor_position"sv,
                             "get_all_windows"sv,
                             "hide"sv,
                             "inner_position"sv,
                             "inner_size"sv,
                             "internal_toggle_maximize"sv,
                             "is_always_on_top"sv,
                             "is_closable"sv,
                             "is_decorated"sv,
                             "is_enabled"sv,
                             "is_focused"sv,
                             "is_fullscreen"sv,
                             "is_maximizable"sv,
                             "is_maximized"sv,
                             "is_minimizable"sv,
                             "is_minimized"sv,
                             "is_resizable"sv,
                             "is_visible"sv,
                             "monitor_from_point"sv,
                             "outer_position"sv,
                             "outer_size"sv,
                             "primary_monitor"sv,
                             "scale_factor"sv,
                             "set_focus"sv,
                             "show"sv,
                             "theme"sv,
                             "title"sv};

// The size 13 must not be smaller than the number of entries, or the code does not compile. If it
// were larger, the extra entries would have an empty plugin and no commands, which would add no
// allowed names. Lookup scans each command array in a straight line, so the order inside an array
// does not matter.
const std::array<PluginCommands, 13> kTables{{
    {"app", kApp},
    {"deep-link", kDeepLink},
    {"event", kEvent},
    {"image", kImage},
    {"menu", kMenu},
    {"opener", kOpener},
    {"path", kPath},
    {"process", kProcess},
    {"resources", kResources},
    {"tray", kTray},
    {"updater", kUpdater},
    {"webview", kWebview},
    {"window", kWindow},
}};

}  // namespace

// The span views static storage, so it stays valid for the whole program.
std::span<const PluginCommands> allowed_plugin_commands() { return kTables; }

bool plugin_command_allowed(std::string_view invoke_name, std::string_view window_label,
                            bool local_page) {
    constexpr std::string_view kPrefix = "plugin:";
    // Window, origin and prefix are checked before any parsing, so a page in another window or a
    // page that is not local is refused, whatever it names.
    if (window_label != config::kMainWindow || !local_page || !invoke_name.starts_with(kPrefix)) {
        return false;
    }
    const auto rest = invoke_name.substr(kPrefix.size());
    // Splits at the first '|'. "plugin:event" has none and is refused. Any later '|' stays in the
    // command and fails the exact match.
    const auto bar = rest.find('|');
    if (bar == std::string_view::npos) return false;
    const auto plugin = rest.substr(0, bar);
    const auto command = rest.substr(bar + 1);
    // Only the first table whose plugin matches is searched, and the comparison is case-sensitive
    // and exact, so "Opener" or "listen " with a trailing space is refused.
    for (const auto& table : allowed_plugin_commands()) {
        if (table.plugin == plugin) {
            return std::ranges::find(table.commands, command) != table.commands.end();
        }
    }
    return false;
}

// Builds the names in table order and, within each table, in array order.
std::vector<std::string> allowed_invoke_names() {
    std::vector<std::string> names;
    for (const auto& table : allowed_plugin_commands()) {
        for (std::string_view command : table.commands) {
            names.push_back("plugin:" + std::string(table.plugin) + "|" + std::string(command));
        }
    }
    return names;
}

bool opener_url_allowed(std::string_view url) {
    constexpr std::array kScope{"mailto:"sv, "tel:"sv, "http://"sv, "https://"sv};
    // Rejects space, control bytes and DEL, including an embedded NUL, before the URL is copied
    // into a C string. Without this, c_str() would end the string at the NUL and GLib would
    // validate only the part before it.
    if (url.empty() || url.size() > 8192 ||
        std::ranges::any_of(url, [](unsigned char c) { return c <= 0x20 || c == 0x7f; })) {
        return false;
    }
    // G_URI_FLAGS_NONE requires an absolute URI, so a relative reference fails here.
    if (!g_uri_is_valid(std::string(url).c_str(), G_URI_FLAGS_NONE, nullptr)) return false;
    return std::ranges::any_of(kScope, [&](std::string_view prefix) {
        return url.size() > prefix.size() &&
               std::equal(prefix.begin(), prefix.end(), url.begin(), [](char a, char b) {
                   return std::tolower(static_cast<unsigned char>(a)) ==
                          std::tolower(static_cast<unsigned char>(b));
               });
    });
}

bool opens_in_system_browser(const LinkClick& click) {
    return click.link && click.button == 1 && !click.meta && !click.alt &&
           (click.new_window || click.ctrl || click.shift) && opener_url_allowed(click.url);
}

bool is_own_page_uri(std::string_view uri) {
    return uri.starts_with(config::kPageOrigin) &&
           uri.substr(config::kPageOrigin.size()).starts_with('/');
}

}  // namespace ravlin::fw
