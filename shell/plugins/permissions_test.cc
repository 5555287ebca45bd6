/*
 * Checks the shape of the permitted-command table (its size, order, uniqueness and count per
 * plugin) and spot-checks names that must and must not be granted.
 */
#include "shell/plugins/permissions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>

namespace ravlin::fw::plugins {
namespace {

TEST(Permissions, TheTableHoldsTheHundredGrantedCommands) {
    auto commands = permitted_commands();
    ASSERT_EQ(commands.size(), 100u);
    EXPECT_TRUE(std::is_sorted(commands.begin(), commands.end()));
    // On a sorted range, having no equal neighbours means having no duplicates at all.
    EXPECT_EQ(std::adjacent_find(commands.begin(), commands.end()), commands.end());
    std::map<std::string, int> per_plugin;
    for (std::string_view command : commands) {
        ASSERT_TRUE(command.starts_with("plugin:"));
        // The plugin name sits between "plugin:" and the bar. In "plugin:app|name" the bar is at
        // index 10, giving substr(7, 3) = "app".
        per_plugin[std::string(command.substr(7, command.find('|') - 7))]++;
    }
    const std::map<std::string, int> expected = {
        {"app", 7},     {"deep-link", 1}, {"event", 4},   {"image", 5},     {"menu", 22},
        {"opener", 2},  {"path", 8},      {"process", 1}, {"resources", 1}, {"tray", 11},
        {"updater", 4}, {"webview", 4},   {"window", 30}};
    EXPECT_EQ(per_plugin, expected);
}

TEST(Permissions, ThePagesCommandsAreGrantedExitIsNot) {
    for (const char* command :
         {"plugin:deep-link|get_current", "plugin:event|listen", "plugin:event|unlisten",
          "plugin:opener|open_url", "plugin:updater|check", "plugin:updater|download",
          "plugin:updater|install", "plugin:process|restart"}) {
        EXPECT_TRUE(is_permitted_command(command)) << command;
    }
    // The refused names include a different case and a trailing space, because the lookup is
    // exact.
    for (const char* command :
         {"plugin:process|exit", "plugin:opener|open_path", "plugin:shell|execute",
          "plugin:updater|Check", "get_settings", "plugin:updater|check "}) {
        EXPECT_FALSE(is_permitted_command(command)) << command;
    }
}

}  // namespace
}  // namespace ravlin::fw::plugins
