/*
 * Checks the plugin router: which command names it claims, that claimed commands reach the
 * deep-link, opener and process plugins built from the options given, and that the configuration
 * constants keep their expected shape.
 */
#include "shell/plugins/plugins.h"

#include <gtest/gtest.h>

#include <optional>

#include "shell/plugins/config.h"

namespace ravlin::fw::plugins {
namespace {

TEST(Plugins, RoutesEachPluginsCommandsAndRefusesOthers) {
    EXPECT_TRUE(Plugins::handles("plugin:deep-link|get_current"));
    EXPECT_TRUE(Plugins::handles("plugin:updater|check"));
    EXPECT_FALSE(Plugins::handles("plugin:event|listen"));  // the shell's own
    // A plugin name with an empty command after the bar is not claimed.
    EXPECT_FALSE(Plugins::handles("plugin:updater|"));
    EXPECT_FALSE(Plugins::handles("get_settings"));

    std::vector<std::string> launched;
    Plugins plugins(
        {.image = {.executable = "/usr/bin/ravlin-recorder",
                   .arguments = {"ravlin-recorder", "ravlin-recorder://auth?code=1"}},
         .is_sign_in_pending = [] { return true; },
         .opener = {.launch_uri = [&](const std::string& url) -> std::expected<void, std::string> {
             launched.push_back(url);
             return {};
         }}});
    // The responder must have run before handle returns; a missing reply fails here and yields an
    // empty PluginReply.
    auto call = [&](std::string_view command, const json::Value& args) {
        std::optional<PluginReply> reply;
        plugins.handle(command, args, [&](PluginReply r) { reply = std::move(r); });
        EXPECT_TRUE(reply.has_value()) << command;
        return reply.value_or(PluginReply{});
    };
    // The startup arguments hold the program name and one link, and only the link comes back.
    EXPECT_EQ(call("plugin:deep-link|get_current", json::Value::object()).value(),
              json::Value::array({"ravlin-recorder://auth?code=1"}));
    EXPECT_TRUE(call("plugin:opener|open_url", {{"url", "https://ravlin.app/"}}).has_value());
    EXPECT_EQ(launched, std::vector<std::string>{"https://ravlin.app/"});
    // The router claims process commands, but exit is answered as not found.
    EXPECT_EQ(call("plugin:process|exit", json::Value::object()).error(),
              json::Value("Command plugin:process|exit not found"));
}

TEST(PluginConfig, TheUpdaterEndpointKeyAndSchemeAreTheConfigurations) {
    EXPECT_EQ(kDeepLinkScheme, "ravlin-recorder");
    EXPECT_TRUE(kUpdaterEndpoint.starts_with("https://"));
    EXPECT_TRUE(kUpdaterEndpoint.ends_with("/downloads/recorder/latest.json"));
    // The key's text length is pinned, so a truncated or re-pasted key fails here.
    EXPECT_EQ(kUpdaterPubkey.size(), 152u);
}

}  // namespace
}  // namespace ravlin::fw::plugins
