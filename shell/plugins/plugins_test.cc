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
    EXPECT_FALSE(Plugins::handles("plugin:updater|"));
    EXPECT_FALSE(Plugins::handles("get_settings"));

    std::vector<std::string> launched;
    Plugins plugins(
        {.image = {.executable = "/usr/bin/ravlin-recorder",
                   .arguments = {"ravlin-recorder", "ravlin-recorder://auth?code=1"}},
         .opener = {.launch_uri = [&](const std::string& url) -> std::expected<void, std::string> {
             launched.push_back(url);
             return {};
         }}});
    auto call = [&](std::string_view command, const json::Value& args) {
        std::optional<Reply> reply;
        plugins.handle(command, args, [&](Reply r) { reply = std::move(r); });
        EXPECT_TRUE(reply.has_value()) << command;
        return reply.value_or(Reply{});
    };
    EXPECT_EQ(call("plugin:deep-link|get_current", json::Value::object()).value(),
              json::Value::array({"ravlin-recorder://auth?code=1"}));
    EXPECT_TRUE(call("plugin:opener|open_url", {{"url", "https://ravlin.app/"}}).has_value());
    EXPECT_EQ(launched, std::vector<std::string>{"https://ravlin.app/"});
    EXPECT_EQ(call("plugin:process|exit", json::Value::object()).error(),
              json::Value("Command plugin:process|exit not found"));
}

TEST(PluginConfig, TheSettingsMapCarriesEndpointKeyAndScheme) {
    const json::Value settings = plugin_settings();
    EXPECT_EQ(json::compact(settings["deep-link"]),
              R"({"desktop":{"schemes":["ravlin-recorder"]},"mobile":[]})");
    const json::Value& updater = settings["updater"];
    ASSERT_EQ(updater["endpoints"].size(), 1u);
    const std::string endpoint = updater["endpoints"][0].get<std::string>();
    EXPECT_TRUE(endpoint.starts_with("https://"));
    EXPECT_TRUE(endpoint.ends_with("/downloads/recorder/latest.json"));
    EXPECT_EQ(updater["pubkey"].get<std::string>().size(), 152u);
    EXPECT_EQ(updater["windows"], json::Value({{"installMode", "passive"}}));
}

}  // namespace
}  // namespace ravlin::fw::plugins
