/*
 * Tests the opener plugin against a recording backend, so no URL is launched and no file manager
 * is called. The tests cover URLs in and out of scope, bad or extra arguments, unknown commands,
 * the path checks of reveal_item_in_dir, and how a launch failure's text is passed on.
 */
#include "shell/plugins/opener/opener.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace ravlin::fw::plugins {
namespace {

// Each call the backend receives is appended here in order. The lambdas capture this, so the
// Recorder must outlive any plugin built from its backend.
struct Recorder {
    std::vector<std::string> launched;
    std::vector<std::vector<std::string>> shown;

    OpenerPlugin::Backend backend() {
        return {
            .launch_uri = [this](const std::string& url) -> std::expected<void, std::string> {
                launched.push_back(url);
                return {};
            },
            .show_items =
                [this](const std::vector<std::string>& uris) -> std::expected<void, std::string> {
                shown.push_back(uris);
                return {};
            }};
    }
};

PluginReply call(OpenerPlugin& opener, std::string_view command, const json::Value& args) {
    std::optional<PluginReply> reply;
    // With these recording backends, handle replies before it returns; the expectation flags a
    // command that never answered.
    opener.handle(command, args, [&](PluginReply r) { reply = std::move(r); });
    EXPECT_TRUE(reply.has_value());
    // A default-constructed reply keeps the caller running when no reply came.
    return reply.value_or(PluginReply{});
}

TEST(OpenerPlugin, InScopeUrlsAreLaunchedOthersRefused) {
    struct Case {
        std::string url;
        bool opened;
    };
    const Case cases[] = {
        {"https://app.ravlin.app/connect?app=recorder", true},
        {"http://example.com/", true},
        {"HTTPS://EXAMPLE.COM/x", true},
        {"mailto:gm@example.com", true},
        {"tel:+441234567", true},
        {"file:///etc/passwd", false},
        {"ftp://example.com/x", false},
        {"javascript:alert(1)", false},
        {"ravlin-recorder://auth?code=1", false},
        {"https://", false},
        {"https://exa mple.com/", false},
        {"https://example.com/\n", false},
        {"/etc/passwd", false},
        {"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        // A fresh recorder and plugin per case, so launched holds only this case's URL.
        Recorder recorder;
        OpenerPlugin opener(recorder.backend());
        PluginReply reply = call(opener, "open_url", {{"url", c.url}});
        EXPECT_EQ(reply.has_value(), c.opened);
        if (c.opened) {
            EXPECT_EQ(recorder.launched, std::vector<std::string>{c.url});
        } else {
            EXPECT_TRUE(recorder.launched.empty());
            ASSERT_TRUE(reply.error().is_string());
        }
    }
}

TEST(OpenerPlugin, BadArgumentsAndAChosenProgramAreRefused) {
    Recorder recorder;
    OpenerPlugin opener(recorder.backend());
    EXPECT_FALSE(call(opener, "open_url", json::Value::object()).has_value());
    EXPECT_FALSE(call(opener, "open_url", {{"url", 5}}).has_value());
    PluginReply with =
        call(opener, "open_url", {{"url", "https://example.com/"}, {"with", "/bin/sh"}});
    EXPECT_FALSE(with.has_value());
    EXPECT_TRUE(
        call(opener, "open_url", {{"url", "https://example.com/"}, {"with", nullptr}}).has_value());
    // Only the call with a null `with` reaches launch_uri; the missing, non-string and
    // program-choosing calls are refused first.
    EXPECT_EQ(recorder.launched.size(), 1u);
    EXPECT_EQ(call(opener, "open_path", {{"path", "/"}}).error(),
              json::Value("Command plugin:opener|open_path not found"));
}

TEST(OpenerPlugin, RevealShowsExistingAbsolutePathsAsFileUris) {
    Recorder recorder;
    OpenerPlugin opener(recorder.backend());
    EXPECT_TRUE(call(opener, "reveal_item_in_dir", {{"paths", {"/tmp"}}}).has_value());
    EXPECT_TRUE(call(opener, "reveal_item_in_dir", {{"path", "/tmp"}}).has_value());
    EXPECT_FALSE(call(opener, "reveal_item_in_dir", {{"path", "relative"}}).has_value());
    EXPECT_FALSE(call(opener, "reveal_item_in_dir", {{"path", "/no/such/file"}}).has_value());
    EXPECT_FALSE(call(opener, "reveal_item_in_dir", {{"paths", {"/tmp", 3}}}).has_value());
    // The two /tmp calls, one per argument form, are the only ones shown; the relative, missing
    // and mixed-type calls never reach show_items.
    ASSERT_EQ(recorder.shown.size(), 2u);
    EXPECT_EQ(recorder.shown[0], std::vector<std::string>{"file:///tmp"});
}

TEST(OpenerPlugin, ALaunchFailureIsTheCommandsError) {
    // Only launch_uri is injected; show_items keeps its D-Bus default, which this test does not
    // reach.
    OpenerPlugin opener({.launch_uri = [](const std::string&) -> std::expected<void, std::string> {
        return std::unexpected(std::string("no handler"));
    }});
    PluginReply reply = call(opener, "open_url", {{"url", "https://example.com/"}});
    ASSERT_FALSE(reply.has_value());
    // The backend's text survives inside the refusal, after the "Failed to open the URL: " lead.
    EXPECT_NE(reply.error().get<std::string>().find("no handler"), std::string::npos);
}

}  // namespace
}  // namespace ravlin::fw::plugins
