/*
 * Holds the build-time table of permitted plugin commands and the opener's URL scope, with their
 * lookups. `is_permitted_command` binary-searches the sorted table for an exact, case-sensitive
 * match. `in_opener_scope` applies cheap length and byte checks first, then GLib's URI validation,
 * and only then a case-insensitive prefix match against the scope patterns.
 */
#include "shell/plugins/permissions.h"

#include <glib.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <string>

namespace ravlin::fw::plugins {
namespace {

// The default sets of core, opener, deep-link and updater, plus the four window permissions and
// the process plugin's restart, resolved. "app|framework_version" reports the shell's own version.
constexpr std::array<std::string_view, 100> kPermitted = {
    "plugin:app|bundle_type",
    "plugin:app|framework_version",
    "plugin:app|identifier",
    "plugin:app|name",
    "plugin:app|register_listener",
    "plugin:app|remove_listener",
    "plugin:app|version",
    "plugin:deep-link|get_current",
    "plugin:event|emit",
    "plugin:event|emit_to",
    "plugin:event|listen",
    "plugin:event|unlisten",
    "plugin:image|from_bytes",
    "plugin:image|from_path",
    "plugin:image|new",
    "plugin:image|rgba",
    "plugin:image|size",
    "plugin:menu|append",
    "plugin:menu|create_default",
    "plugin:menu|get",
    "plugin:menu|insert",
    "plugin:menu|is_checked",
    "plugin:menu|is_enabled",
    "plugin:menu|items",
    "plugin:menu|new",
    "plugin:menu|popup",
    "plugin:menu|prepend",
    "plugin:menu|remove",
    "plugin:menu|remove_at",
    "plugin:menu|set_accelerator",
    "plugin:menu|set_as_app_menu",
    "plugin:menu|set_as_help_menu_for_nsapp",
    "plugin:menu|set_as_window_menu",
    "plugin:menu|set_as_windows_menu_for_nsapp",
    "plugin:menu|set_checked",
    "plugin:menu|set_enabled",
    "plugin:menu|set_icon",
    "plugin:menu|set_text",
    "plugin:menu|text",
    "plugin:opener|open_url",
    "plugin:opener|reveal_item_in_dir",
    "plugin:path|basename",
    "plugin:path|dirname",
    "plugin:path|extname",
    "plugin:path|is_absolute",
    "plugin:path|join",
    "plugin:path|normalize",
    "plugin:path|resolve",
    "plugin:path|resolve_directory",
    "plugin:process|restart",
    "plugin:resources|close",
    "plugin:tray|get_by_id",
    "plugin:tray|new",
    "plugin:tray|remove_by_id",
    "plugin:tray|set_icon",
    "plugin:tray|set_icon_as_template",
    "plugin:tray|set_menu",
    "plugin:tray|set_show_menu_on_left_click",
    "plugin:tray|set_temp_dir_path",
    "plugin:tray|set_title",
    "plugin:tray|set_tooltip",
    "plugin:tray|set_visible",
    "plugin:updater|check",
    "plugin:updater|download",
    "plugin:updater|download_and_install",
    "plugin:updater|install",
    "plugin:webview|get_all_webviews",
    "plugin:webview|internal_toggle_devtools",
    "plugin:webview|webview_position",
    "plugin:webview|webview_size",
    "plugin:window|available_monitors",
    "plugin:window|close",
    "plugin:window|current_monitor",
    "plugin:window|cursor_position",
    "plugin:window|get_all_windows",
    "plugin:window|hide",
    "plugin:window|inner_position",
    "plugin:window|inner_size",
    "plugin:window|internal_toggle_maximize",
    "plugin:window|is_always_on_top",
    "plugin:window|is_closable",
    "plugin:window|is_decorated",
    "plugin:window|is_enabled",
    "plugin:window|is_focused",
    "plugin:window|is_fullscreen",
    "plugin:window|is_maximizable",
    "plugin:window|is_maximized",
    "plugin:window|is_minimizable",
    "plugin:window|is_minimized",
    "plugin:window|is_resizable",
    "plugin:window|is_visible",
    "plugin:window|monitor_from_point",
    "plugin:window|outer_position",
    "plugin:window|outer_size",
    "plugin:window|primary_monitor",
    "plugin:window|scale_factor",
    "plugin:window|set_focus",
    "plugin:window|show",
    "plugin:window|theme",
    "plugin:window|title",
};

// Pattern order does not matter: the first pattern whose prefix matches accepts the URL.
constexpr std::array<std::string_view, 4> kOpenerScope = {"mailto:*", "tel:*", "http://*",
                                                          "https://*"};

bool iequals_prefix(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() &&
           std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) ==
                      std::tolower(static_cast<unsigned char>(b));
           });
}

}  // namespace

std::span<const std::string_view> permitted_commands() { return kPermitted; }

bool is_permitted_command(std::string_view command) {
    // binary_search needs kPermitted to stay sorted in byte order. The match is exact, so
    // "plugin:updater|Check" and a name with a trailing space both fail.
    return std::binary_search(kPermitted.begin(), kPermitted.end(), command);
}

std::span<const std::string_view> opener_scope() { return kOpenerScope; }

bool in_opener_scope(std::string_view url) {
    // Empty URLs and URLs longer than 8192 bytes are refused before any parsing.
    if (url.empty() || url.size() > 8192) {
        return false;
    }
    // Space, every control byte and DEL are refused; bytes at or above 0x80 pass on to GLib's
    // check.
    for (unsigned char c : url) {
        if (c <= 0x20 || c == 0x7f) {
            return false;
        }
    }
    // The copy supplies the NUL terminator a string_view lacks. g_uri_is_valid accepts only
    // absolute URIs, so "/etc/passwd" fails here.
    if (!g_uri_is_valid(std::string(url).c_str(), G_URI_FLAGS_NONE, nullptr)) {
        return false;
    }
    for (std::string_view pattern : kOpenerScope) {
        // Every pattern is a literal prefix followed by one "*".
        std::string_view prefix = pattern.substr(0, pattern.size() - 1);
        if (iequals_prefix(url, prefix) && url.size() > prefix.size()) {
            return true;
        }
    }
    return false;
}

}  // namespace ravlin::fw::plugins
