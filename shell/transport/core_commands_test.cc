/*
 * Tests the six core commands through a real InvokeRouter, EventHub and Outbox. `send` builds a
 * request, records the single answer as "ok …" or "error …", and fails the test if the number of
 * answers is not exactly one. The router's fallback refuses with null, so a command that was never
 * registered would show up as "error null". The event tests read what reached the page by taking
 * scripts from the outbox.
 */
#include "shell/transport/core_commands.h"

#include <gtest/gtest.h>

#include "common/version.h"

namespace ravlin::fw {
namespace {

const PageInfo kOwnPage{"main", "app://localhost/index.html"};

class CoreCommandsTest : public ::testing::Test {
  protected:
    CoreCommandsTest() { add_event_and_app_commands(router, events); }

    // The answer as "ok <json>" or "error <json>".
    std::string send(const std::string& cmd, const std::string& args) {
        std::string out;
        int answers = 0;
        // The args are spliced into the request unchanged, so they must already be valid JSON.
        router.handle(R"({"cmd":")" + cmd + R"(","args":)" + args + "}", kOwnPage,
                      [&](bool ok, const std::string& json) {
                          out = (ok ? "ok " : "error ") + json;
                          ++answers;
                      });
        EXPECT_EQ(answers, 1) << cmd;
        return out;
    }

    // Members are built in declaration order, and that order is required: `events` refers to
    // `outbox`, and the constructor body registers commands on `router` after all three exist.
    Outbox outbox{[] {}};
    EventHub events{outbox};
    InvokeRouter router{
        [](const std::string&, const std::string&, const ReplyFn& reply) { reply(false, "null"); }};
};

TEST_F(CoreCommandsTest, AnswerTheApplicationsIdentity) {
    EXPECT_EQ(send("plugin:app|name", "{}"), R"(ok "Ravlin Recorder")");
    EXPECT_EQ(send("plugin:app|version", "{}"), "ok \"" + std::string(kAppVersion) + "\"");
    EXPECT_EQ(send("plugin:app|identifier", "{}"), R"(ok "app.ravlin.recorder")");
}

TEST_F(CoreCommandsTest, RefuseEventCommandsWithoutTheirArguments) {
    struct Case {
        const char* cmd;
        const char* args;
    };
    const Case cases[] = {
        {"plugin:event|listen", R"({"handler":1})"},
        {"plugin:event|listen", R"({"event":"e"})"},
        {"plugin:event|listen", R"({"event":"e","handler":-1})"},
        {"plugin:event|listen", R"({"event":7,"handler":1})"},
        {"plugin:event|unlisten", R"({"event":"e"})"},
        {"plugin:event|unlisten", R"({"eventId":1})"},
        {"plugin:event|emit", R"({"payload":1})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(send(c.cmd, c.args),
                  "error \"invalid args for command `" + std::string(c.cmd) + "`\"")
            << c.cmd << " " << c.args;
    }
    // A refusal never puts anything in the outbox.
    EXPECT_FALSE(outbox.take_script().has_value());
}

TEST_F(CoreCommandsTest, ListenEmitAndUnlistenReachThePageThroughTheOutbox) {
    EXPECT_EQ(send("plugin:event|listen", R"({"event":"ping","handler":41})"), "ok 1");
    EXPECT_EQ(send("plugin:event|emit", R"({"event":"ping","payload":["a"]})"), "ok null");
    // A single emit becomes one deliver call with a list of [handler, event object] pairs. Here
    // listener id 1 is tied to handler 41.
    EXPECT_EQ(*outbox.take_script(),
              R"(window.__RAVLIN_INTERNALS__.deliver([[41,{"event":"ping","id":1,)"
              R"("payload":["a"]}]]);)");
    EXPECT_EQ(send("plugin:event|emit", R"({"event":"ping"})"), "ok null");
    EXPECT_NE(outbox.take_script()->find(R"("payload":null)"), std::string::npos);
    EXPECT_EQ(send("plugin:event|unlisten", R"({"event":"ping","eventId":1})"), "ok null");
    // Held for the next listener, not sent to the one that left.
    EXPECT_EQ(send("plugin:event|emit", R"({"event":"ping","payload":2})"), "ok null");
    EXPECT_FALSE(outbox.take_script().has_value());
    EXPECT_EQ(send("plugin:event|listen", R"({"event":"ping","handler":42})"), "ok 2");
    EXPECT_NE(outbox.take_script()->find(R"([42,{"event":"ping","id":2,"payload":2}])"),
              std::string::npos);
}

}  // namespace
}  // namespace ravlin::fw
