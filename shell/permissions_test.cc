#include "shell/permissions.h"

#include <gtest/gtest.h>

namespace ravlin::fw {
namespace {

TEST(PermissionsTest, AllowsExactlyTheHundredGrantedCommands) {
    std::size_t total = 0;
    for (const auto& table : allowed_plugin_commands()) total += table.commands.size();
    EXPECT_EQ(total, 100u);
}

TEST(PermissionsTest, DecidesByCommandWindowAndOrigin) {
    struct Case {
        const char* command;
        const char* window;
        bool local;
        bool allowed;
    };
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
    };
    for (const auto& c : cases) {
        EXPECT_EQ(plugin_command_allowed(c.command, c.window, c.local), c.allowed)
            << c.command << " from " << c.window << (c.local ? " local" : " remote");
    }
}

TEST(PermissionsTest, OpenerScopeTakesMailTelAndWebUrlsOnly) {
    EXPECT_TRUE(opener_url_allowed("https://ravlin.app/dashboard"));
    EXPECT_TRUE(opener_url_allowed("http://example.com"));
    EXPECT_TRUE(opener_url_allowed("mailto:someone@example.com"));
    EXPECT_TRUE(opener_url_allowed("tel:+441234"));
    EXPECT_FALSE(opener_url_allowed("file:///etc/passwd"));
    EXPECT_FALSE(opener_url_allowed("ftp://example.com"));
    EXPECT_FALSE(opener_url_allowed("javascript:alert(1)"));
    EXPECT_FALSE(opener_url_allowed(""));
}

}  // namespace
}  // namespace ravlin::fw
