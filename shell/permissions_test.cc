/*
 * Checks the permission tables against the grant they encode: the per-plugin command counts and
 * their total of 100, no duplicates among the built invoke names, and that each built name passes
 * the check. The other tests check the decision table for window, origin and malformed names, then
 * the opener's URL scope and the own-page rule, with cases on both sides of each rule.
 */
#include "shell/permissions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace ravlin::fw {
namespace {

// Sums each plugin's command count, so a plugin listed in two tables, or a missing one, changes
// the map.
TEST(PermissionsTest, AllowsExactlyTheHundredGrantedCommands) {
    std::map<std::string, std::size_t> per_plugin;
    for (const auto& table : allowed_plugin_commands()) {
        per_plugin[std::string(table.plugin)] += table.commands.size();
    }
    const std::map<std::string, std::size_t> expected = {
        {"app", 7},     {"deep-link", 1}, {"event", 4},   {"image", 5},     {"menu", 22},
        {"opener", 2},  {"path", 8},      {"process", 1}, {"resources", 1}, {"tray", 11},
        {"updater", 4}, {"webview", 4},   {"window", 30}};
    EXPECT_EQ(per_plugin, expected);

    // The names the plugins are installed under: the same 100, each one allowed.
    std::vector<std::string> names = allowed_invoke_names();
    EXPECT_EQ(names.size(), 100u);
    // After sorting, adjacent_find finds any two equal neighbours, which would mean a duplicate
    // name.
    std::ranges::sort(names);
    EXPECT_EQ(std::ranges::adjacent_find(names), names.end());
    for (const std::string& name : names) {
        // Built names must pass the parser, so building and checking agree on the
        // "plugin:<plugin>|<command>" format.
        EXPECT_TRUE(plugin_command_allowed(name, "main", true)) << name;
    }
}

TEST(PermissionsTest, DecidesByCommandWindowAndOrigin) {
    struct Case {
        const char* command;
        const char* window;
        bool local;
        bool allowed;
    };
    // Covers names that are not granted, the wrong window or origin, a missing bar or plugin, a
    // missing prefix, a trailing space, and wrong case in the command or the plugin.
    const Case cases[] = {
        {"plugin:deep-link|get_current", "main", true, true},
        {"plugin:event|listen", "main", true, true},
        {"plugin:event|unlisten", "main", true, true},
        {"plugin:opener|open_url", "main", true, true},
        {"plugin:updater|check", "main", true, true},
        {"plugin:updater|install", "main", true, true},
        {"plugin:process|restart", "main", true, true},
        {"plugin:window|set_focus", "main", true, true},
        {"plugin:process|exit", "main", true, false},
        {"plugin:window|set_size", "main", true, false},
        {"plugin:fs|read_file", "main", true, false},
        {"plugin:shell|execute", "main", true, false},
        {"plugin:event|listen", "other", true, false},
        {"plugin:event|listen", "main", false, false},
        {"plugin:event", "main", true, false},
        {"plugin:|listen", "main", true, false},
        {"event|listen", "main", true, false},
        {"plugin:event|listen ", "main", true, false},
        {"plugin:updater|Check", "main", true, false},
        {"plugin:opener|open_path", "main", true, false},
        {"plugin:Opener|open_url", "main", true, false},
        {"get_settings", "main", true, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(plugin_command_allowed(c.command, c.window, c.local), c.allowed)
            << c.command << " from " << c.window << (c.local ? " local" : " remote");
    }
}

TEST(PermissionsTest, OpenerScopeTakesMailTelAndWebUrlsOnly) {
    struct Case {
        const char* url;
        bool allowed;
    } cases[] = {
        {"https://ravlin.app/dashboard", true},
        {"http://example.com", true},
        {"HTTPS://example.com", true},
        {"mailto:someone@example.com", true},
        {"tel:+441234", true},
        {"file:///etc/passwd", false},
        {"ftp://example.com", false},
        {"javascript:alert(1)", false},
        {"data:text/html,x", false},
        {"ravlin-recorder://auth?code=x", false},
        {"smb://host/share", false},
        {"https://", false},
        {"mailto:", false},
        {" https://example.com", false},
        {"https://example.com/a b", false},
        {"https://example.com/\n", false},
        {"https://exa mple.com", false},
        {"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(opener_url_allowed(c.url), c.allowed) << c.url;
    }
    // 20 bytes of prefix plus 8192 give 8212, past the 8192-byte limit.
    EXPECT_FALSE(opener_url_allowed("https://example.com/" + std::string(8192, 'a')));
    // The explicit count of 22 keeps the NUL and the "x" after it in the string, so the
    // control-byte check must see the NUL.
    EXPECT_FALSE(opener_url_allowed(std::string("https://example.com/\0x", 22)));
}

TEST(PermissionsTest, OwnPageIsTheLocalAppOrigin) {
    EXPECT_TRUE(is_own_page_uri("app://localhost/index.html"));
    EXPECT_TRUE(is_own_page_uri("app://localhost/"));
    EXPECT_FALSE(is_own_page_uri("app://localhostx/index.html"));
    EXPECT_FALSE(is_own_page_uri("app://localhost"));
    EXPECT_FALSE(is_own_page_uri("app://evil/index.html"));
    EXPECT_FALSE(is_own_page_uri("http://localhost/index.html"));
    EXPECT_FALSE(is_own_page_uri("about:blank"));
}

}  // namespace
}  // namespace ravlin::fw
