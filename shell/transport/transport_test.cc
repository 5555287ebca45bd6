/*
 * Unit tests for the transport pieces, run without a web view. The router fixture wires a fake
 * CommandHandler that logs "name args" into `seen`, plus two fake plugin handlers, and sends every
 * message through `send`, which insists on exactly one synchronous answer. The Outbox tests read
 * the scripts take_script returns. The EventHub tests pair a hub with an Outbox whose schedule
 * callback does nothing and read what it queued.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "shell/transport/event_hub.h"
#include "shell/transport/invoke_router.h"
#include "shell/transport/outbox.h"
#include "shell/transport/page_script.h"

namespace ravlin::fw {
namespace {

// `count` lets a test see a reply that came twice or never.
struct Answer {
    bool ok = false;
    std::string json;
    int count = 0;
};

// The reply captures `answer` by reference, so the Answer must outlive every call; the fixture's
// handlers all answer before handle returns.
ReplyFn into(Answer& answer) {
    return [&answer](bool ok, std::string json) {
        answer.ok = ok;
        answer.json = std::move(json);
        ++answer.count;
    };
}

// The window label and local page URI that the tests treat as the application's own.
const PageInfo kOwnPage{"main", "app://localhost/index.html"};

class InvokeRouterTest : public ::testing::Test {
  protected:
    InvokeRouterTest()
        : router([this](const std::string& name, const std::string& args, const ReplyFn& reply) {
              seen.push_back(name + " " + args);
              if (name == "get_settings") {
                  reply(true, R"({"audio":{}})");
              } else {
                  reply(false, refusal_json("Command " + name + " not found"));
              }
          }) {
        router.add_plugin_command("plugin:event|listen",
                                  [](const json::Value& args, const ReplyFn& r) {
                                      // Echoes the handler number so a test can see the args
                                      // object arrived intact: handler 7 answers "7".
                                      r(true, std::to_string(args.at("handler").get<int>()));
                                  });
        router.add_plugin_command("plugin:opener|open_url",
                                  [](const json::Value&, const ReplyFn& r) { r(true, "null"); });
    }

    Answer send(std::string_view message, const PageInfo& page = kOwnPage) {
        Answer answer;
        router.handle(message, page, into(answer));
        EXPECT_EQ(answer.count, 1) << message;
        return answer;
    }

    // Declared before `router`, so it exists before the router's handler can run.
    std::vector<std::string> seen;
    InvokeRouter router;
};

TEST_F(InvokeRouterTest, AnswersEveryMessageExactlyOnce) {
    struct Case {
        const char* message;
        bool ok;
        const char* json;
    };
    // A null `json` checks only that the answer is not ok and is valid JSON, not its text.
    const Case cases[] = {
        {R"({"cmd":"get_settings","args":{}})", true, R"({"audio":{}})"},
        {R"({"cmd":"get_settings"})", true, R"({"audio":{}})"},
        {R"({"cmd":"nope","args":{}})", false, R"("Command nope not found")"},
        {R"({"cmd":"plugin:event|listen","args":{"event":"e","handler":7}})", true, "7"},
        {R"({"cmd":"plugin:fs|read_file","args":{}})", false,
         R"("plugin:fs|read_file not allowed")"},
        {R"({"cmd":"plugin:process|exit","args":{}})", false,
         R"("plugin:process|exit not allowed")"},
        {R"({"cmd":"plugin:updater|check","args":{}})", false,
         R"("plugin:updater|check not implemented")"},
        {R"({"cmd":"plugin:opener|open_url","args":{"url":"https://x.test/"}})", true, "null"},
        {R"({"cmd":"plugin:opener|open_url","args":{"url":"file:///etc/passwd"}})", false,
         R"("plugin:opener|open_url: URL not allowed by the opener scope")"},
        {R"({"cmd":"get_settings","args":[1]})", false,
         R"("invalid args for command `get_settings`")"},
        {R"({"cmd":1})", false, nullptr},
        {R"({"cmd":"a","cmd":"b"})", false, nullptr},
        {"not json", false, R"("invalid invoke message")"},
        {"[]", false, R"("invalid invoke message")"},
    };
    for (const auto& c : cases) {
        const auto answer = send(c.message);
        EXPECT_EQ(answer.ok, c.ok) << c.message;
        if (c.json) {
            EXPECT_EQ(answer.json, c.json) << c.message;
        }
        EXPECT_TRUE(json::parse(answer.json).has_value()) << c.message;
    }
    // Only the three non-plugin names with usable args reached the command handler, each with "{}"
    // whether "args" was {} or absent; the array-args and malformed messages were refused first.
    EXPECT_EQ(seen, (std::vector<std::string>{"get_settings {}", "get_settings {}", "nope {}"}));
}

TEST_F(InvokeRouterTest, RefusesOtherWindowsAndPages) {
    const std::string message = R"({"cmd":"get_settings","args":{}})";
    // Covers a wrong label, a wrong scheme and host, and a host that only begins with localhost.
    for (const PageInfo& page :
         {PageInfo{"other", "app://localhost/index.html"},
          PageInfo{"main", "https://evil.example/"}, PageInfo{"main", "app://localhost.evil/"}}) {
        const auto answer = send(message, page);
        EXPECT_FALSE(answer.ok);
        EXPECT_TRUE(answer.json.starts_with("\"")) << answer.json;  // a string refusal
    }
    // A refused page must not have reached the command handler at all.
    EXPECT_TRUE(seen.empty());
}

TEST(OutboxTest, BatchesPerTurnInOrderAndSchedulesOnce) {
    int scheduled = 0;
    Outbox outbox([&] { ++scheduled; });
    // An empty outbox yields no script.
    EXPECT_FALSE(outbox.take_script().has_value());
    EXPECT_TRUE(outbox.deliver(5, R"({"index":0,"message":"a"})"));
    EXPECT_TRUE(outbox.deliver(5, R"({"index":1,"end":true})"));
    // The payload is rewritten, so its padding and spaces are dropped and it shows up as {"x":1}.
    EXPECT_TRUE(outbox.deliver(9, "  {\"x\" : 1}  "));
    // Not JSON, so it is refused and never queued.
    EXPECT_FALSE(outbox.deliver(9, "alert(1)"));
    // Only the first of the three queued packets asked for scheduling.
    EXPECT_EQ(scheduled, 1);
    EXPECT_EQ(*outbox.take_script(),
              R"(window.__RAVLIN_INTERNALS__.deliver([[5,{"index":0,"message":"a"}],)"
              R"([5,{"index":1,"end":true}],[9,{"x":1}]]);)");
    EXPECT_TRUE(outbox.deliver(1, "null"));
    // After take_script, the next packet starts a new batch and schedules again.
    EXPECT_EQ(scheduled, 2);
    outbox.close();
    EXPECT_FALSE(outbox.deliver(1, "null"));
    // close dropped the queued null packet, so there is nothing left to take.
    EXPECT_FALSE(outbox.take_script().has_value());
}

TEST(OutboxTest, ManyThreadsLoseNothingAndKeepEachChannelsOrder) {
    std::atomic<int> scheduled{0};
    Outbox outbox([&] { ++scheduled; });
    constexpr int kThreads = 4;
    constexpr int kEach = 500;
    std::vector<std::thread> threads;
    threads.reserve(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        // Each thread uses its own callback id t with payloads 0 to 499, so each id's order is
        // that thread's order.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) outbox.deliver(t, std::to_string(i));
        });
    }
    std::string all;
    for (auto& thread : threads) thread.join();
    while (auto script = outbox.take_script()) all += *script;
    for (int t = 0; t < kThreads; ++t) {
        std::size_t at = 0;
        for (int i = 0; i < kEach; ++i) {
            // Searching from the previous hit requires [t,i] to appear after [t,i-1] in the
            // combined text.
            const auto next = all.find("[" + std::to_string(t) + "," + std::to_string(i) + "]", at);
            ASSERT_NE(next, std::string::npos) << t << " " << i;
            at = next;
        }
    }
}

TEST(PageScriptTest, EscapesLineAndParagraphSeparators) {
    const std::string payload = json::compact(json::Value("a\u2028b\u2029c</script>"));
    const auto script = deliver_script({{3, payload}});
    EXPECT_EQ(script.find("\u2028"), std::string::npos);
    EXPECT_EQ(script.find("\u2029"), std::string::npos);
    // The escaped forms appear literally, and </script> is left as it was, so only the two
    // separators are rewritten.
    EXPECT_NE(script.find(R"("a\u2028b\u2029c</script>")"), std::string::npos);
}

TEST(PageScriptTest, InternalsCarryPortAndSecretOnly) {
    const auto script = internals_script(43210, "00112233445566778899aabbccddeeff");
    // The port and the secret together form the media URL base.
    EXPECT_NE(script.find("http://127.0.0.1:43210/00112233445566778899aabbccddeeff/"),
              std::string::npos);
    EXPECT_EQ(script.find("@PORT@"), std::string::npos);
    EXPECT_NE(script.find("Object.freeze"), std::string::npos);
    // page_internals.js as embedded: the script itself, without the file's comment lines.
    EXPECT_TRUE(script.starts_with("(() => {\n  if (window.__RAVLIN_INTERNALS__) return;"))
        << script;
    EXPECT_TRUE(script.ends_with("})();\n")) << script;
}

TEST(PageScriptTest, TheServiceOriginIsAStringOrEmpty) {
    const auto built_in = internals_script(1, "ab");
    // With no origin the placeholder is empty, so the script's "" || null yields null.
    EXPECT_NE(built_in.find(R"(const serviceOrigin = "" || null;)"), std::string::npos) << built_in;
    const auto named = internals_script(1, "ab", "http://127.0.0.1:40051");
    EXPECT_NE(named.find(R"(const serviceOrigin = "http://127.0.0.1:40051" || null;)"),
              std::string::npos)
        << named;
    // Text that would end the script's string stays inside it.
    const auto odd = internals_script(1, "ab", "a\"b\\c\u2028");
    EXPECT_NE(odd.find(R"(const serviceOrigin = "a\"b\\c\u2028" || null;)"), std::string::npos)
        << odd;
}

TEST(EventHubTest, HoldsEmissionsUntilTheFirstListener) {
    Outbox outbox([] {});
    EventHub hub(outbox);
    // No listener yet, so this emission is held.
    hub.emit("deep-link://new-url", json::Value::array({"ravlin-recorder://auth?code=1"}));
    const auto id = hub.listen("deep-link://new-url", 77);
    // The first id any listener gets.
    EXPECT_EQ(id, 1u);
    // The held emission went to callback 77 in the event/id/payload shape, carrying the listener's
    // id.
    EXPECT_EQ(*outbox.take_script(),
              R"(window.__RAVLIN_INTERNALS__.deliver([[77,{"event":"deep-link://new-url",)"
              R"("id":1,"payload":["ravlin-recorder://auth?code=1"]}]]);)");
    hub.emit("deep-link://new-url", json::Value::array({"b"}));
    EXPECT_TRUE(outbox.take_script().has_value());
    EXPECT_TRUE(hub.unlisten("deep-link://new-url", id));
    // The same id a second time finds nothing.
    EXPECT_FALSE(hub.unlisten("deep-link://new-url", id));
    hub.emit("other", 1);
    // With no listener of "other", the emission is held and nothing is queued.
    EXPECT_FALSE(outbox.take_script().has_value());
    // Ids keep counting across events, and the held emission goes to this second listener.
    EXPECT_EQ(hub.listen("other", 78), 2u);
    EXPECT_NE(outbox.take_script()->find("[78,"), std::string::npos);
}

TEST(EventHubTest, ObserverSeesListenerCountsAndMayEmit) {
    Outbox outbox([] {});
    EventHub hub(outbox);
    std::vector<std::pair<std::string, std::size_t>> seen;
    hub.set_listener_observer([&](const std::string& event, std::size_t listeners) {
        seen.emplace_back(event, listeners);
        // This emit runs inside the observer and would deadlock if the hub still held its
        // non-recursive mutex.
        if (listeners == 1) hub.emit(event, "first");  // the hub's lock is not held
    });
    const auto a = hub.listen("e", 1);
    const auto b = hub.listen("e", 2);
    EXPECT_FALSE(hub.unlisten("e", 99));  // no listener removed: not told
    EXPECT_TRUE(hub.unlisten("e", b));
    EXPECT_TRUE(hub.unlisten("e", a));
    const std::vector<std::pair<std::string, std::size_t>> expected = {
        {"e", 1}, {"e", 2}, {"e", 1}, {"e", 0}};
    EXPECT_EQ(seen, expected);
    const auto script = outbox.take_script();
    ASSERT_TRUE(script.has_value());
    // The emit after the first listen went to listener a (callback 1, id 1); the emit after
    // unlisten b also went to a.
    EXPECT_NE(script->find(R"([1,{"event":"e","id":1,"payload":"first"}])"), std::string::npos)
        << *script;
}

}  // namespace
}  // namespace ravlin::fw
