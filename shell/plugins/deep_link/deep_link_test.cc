/*
 * Tests link recognition, start-link collection and the plugin's event flow. A table of links
 * checks is_our_link. The other tests build DeepLinkPlugin with lambdas for the signed-in and
 * pending callbacks, call get_current through handle, deliver links and attach an emitter that
 * records events. They check that events held before attach come out in order, that a dropped
 * sign-in link yields only its reason event, and that log lines carry no link text.
 */
#include "shell/plugins/deep_link/deep_link.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/log.h"
#include "tests/support/log_capture.h"

namespace ravlin::fw::plugins {
namespace {

// What each link reads as is the shared table's (sign_in_links_test.cc); here: which are ours.
struct LinkCase {
    const char* name;
    std::string url;
    bool ours;  // kept as a start link
};

// The query alone is kMaxLinkBytes long, so the whole text exceeds the limit by the length of its
// prefix and is refused as oversized.
const std::string kLong = "ravlin-recorder://auth?code=" + std::string(kMaxLinkBytes, 'c');

// unreadable_query counts as ours because is_our_link never reads the query. The plugin still
// drops it, since %FF decodes to a byte that is not UTF-8. malformed_blank is refused for its
// space before any parsing.
const LinkCase kCases[] = {
    {"session", "ravlin-recorder://auth?session=msid_S3cr3t&email=a%40b.example", true},
    {"no_query", "ravlin-recorder://open", true},
    {"scheme_any_case", "Ravlin-Recorder://auth?code=c2", true},
    {"other_scheme", "https://example.com/?session=x", false},
    {"malformed_not_a_url", "not a url", false},
    {"malformed_bad_escape_host", "ravlin-recorder://%zz/?code=1", false},
    {"malformed_blank", "ravlin-recorder://auth?code=a b", false},
    {"unreadable_query", "ravlin-recorder://auth?code=1&x=%FF", true},  // ours, not passed on
    {"oversized", kLong, false},
    {"empty", "", false},
};

// SCOPED_TRACE names the failing case in each expectation's message.
TEST(DeepLinkTable, OnlyWellFormedReadableLinksOfOurSchemeAreOurs) {
    for (const LinkCase& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(is_our_link(c.url), c.ours);
    }
}

// "--automation", "not a url" and the oversized kLong are skipped, and the two remaining links
// keep their order.
TEST(DeepLinkTable, StartLinksKeepOnlyOurLinksInOrderUpToTheLimit) {
    std::vector<std::string> arguments = {"--automation", "ravlin-recorder://a?code=1", "not a url",
                                          kLong, "ravlin-recorder://b?session=2"};
    EXPECT_EQ(
        links_from_arguments(arguments),
        (std::vector<std::string>{"ravlin-recorder://a?code=1", "ravlin-recorder://b?session=2"}));

    // Twenty-one identical links. Duplicates are not merged, so exactly kMaxLinks come back.
    std::vector<std::string> many(kMaxLinks + 5, "ravlin-recorder://x");
    EXPECT_EQ(links_from_arguments(many).size(), kMaxLinks);
}

// An emitter that keeps the new-url payloads.
DeepLinkPlugin::Emitter collect(std::vector<json::Value>& payloads) {
    // Reason events are ignored. The vector is captured by reference, so it must outlive every
    // emission through this emitter.
    return [&payloads](std::string_view event, json::Value payload) {
        if (event == kNewUrlEvent) payloads.push_back(std::move(payload));
    };
}

// A sign-in the user started is pending.
const DeepLinkPlugin::Options kPending{.is_sign_in_pending = [] { return true; }};

// In these tests handle replies before it returns. A missing reply fails the expectation, and a
// default PluginReply is returned instead.
PluginReply get_current(DeepLinkPlugin& plugin) {
    std::optional<PluginReply> reply;
    plugin.handle("get_current", json::Value::object(),
                  [&](PluginReply r) { reply = std::move(r); });
    EXPECT_TRUE(reply.has_value());
    return reply.value_or(PluginReply{});
}

// With empty Options and no start links the answer is null. In the second plugin the code link
// passes only because kPending reports a pending sign-in.
TEST(DeepLinkPlugin, GetCurrentAnswersTheStartLinksOrNull) {
    DeepLinkPlugin none({}, {});
    EXPECT_EQ(get_current(none).value(), json::Value(nullptr));

    DeepLinkPlugin two({"ravlin-recorder://a?code=1", "ravlin-recorder://b"}, kPending);
    EXPECT_EQ(get_current(two).value(),
              json::Value::array({"ravlin-recorder://a?code=1", "ravlin-recorder://b"}));
}

// While signed in, the code link is dropped from get_current. The first deliver emits only the
// signed-in reason event, which collect ignores. The callbacks are asked on every deliver, so the
// same session link passes once signed_in turns false.
TEST(DeepLinkPlugin, SignInLinksAreIgnoredWhileSignedIn) {
    bool signed_in = true;
    DeepLinkPlugin plugin(
        {"ravlin-recorder://a?code=1", "ravlin-recorder://open"},
        {.is_signed_in = [&] { return signed_in; }, .is_sign_in_pending = [] { return true; }});
    EXPECT_EQ(get_current(plugin).value(), json::Value::array({"ravlin-recorder://open"}));

    std::vector<json::Value> emitted;
    plugin.attach(collect(emitted));
    plugin.deliver({"ravlin-recorder://x?session=abcd_s"});
    EXPECT_TRUE(emitted.empty());
    signed_in = false;
    plugin.deliver({"ravlin-recorder://x?session=abcd_s"});
    ASSERT_EQ(emitted.size(), 1u);
    EXPECT_EQ(emitted[0], json::Value::array({"ravlin-recorder://x?session=abcd_s"}));
}

// "not a link" leaves nothing, so no payload is held. The held payloads replay in order at attach.
// After detach the fifth is held and replays at the second attach.
TEST(DeepLinkPlugin, EmissionsBeforeTheFirstListenerAreHeldInOrder) {
    DeepLinkPlugin plugin({}, kPending);
    plugin.deliver({"ravlin-recorder://one?code=1"});
    plugin.deliver({"not a link"});  // nothing left: no payload
    plugin.deliver({"ravlin-recorder://two?code=2", "ravlin-recorder://three?code=3"});

    std::vector<json::Value> emitted;
    plugin.attach(collect(emitted));
    ASSERT_EQ(emitted.size(), 2u);
    EXPECT_EQ(emitted[0], json::Value::array({"ravlin-recorder://one?code=1"}));
    EXPECT_EQ(emitted[1], json::Value::array(
                              {"ravlin-recorder://two?code=2", "ravlin-recorder://three?code=3"}));

    plugin.deliver({"ravlin-recorder://four?code=4"});
    EXPECT_EQ(emitted.size(), 3u);

    plugin.detach();
    plugin.deliver({"ravlin-recorder://five?code=5"});
    EXPECT_EQ(emitted.size(), 3u);
    plugin.attach(collect(emitted));
    EXPECT_EQ(emitted.size(), 4u);
}

// With no sign-in started in this application, no sign-in link reaches the page, as a start link
// or handed over; the page is told (without the link) so that the sign-in screen can say so.
TEST(DeepLinkPlugin, UnaskedSignInLinksAreDroppedAndThePageIsTold) {
    bool pending = false;
    // is_signed_in is unset and counts as false, so every drop here is reported as unsolicited.
    DeepLinkPlugin plugin({"ravlin-recorder://auth?code=Stranger-1", "ravlin-recorder://open"},
                          {.is_sign_in_pending = [&] { return pending; }});
    EXPECT_EQ(get_current(plugin).value(), json::Value::array({"ravlin-recorder://open"}));
    plugin.deliver({"ravlin-recorder://auth?session=abcd_Stranger-2"});
    plugin.deliver({"ravlin-recorder://open?x=1"});  // no sign-in link: passes, nothing told

    std::vector<std::pair<std::string, json::Value>> events;
    const auto emitter = [&](std::string_view event, json::Value payload) {
        events.emplace_back(event, std::move(payload));
    };
    plugin.attach(emitter);  // held until the first listener, in order
    const std::string told(kUnsolicitedSignInEvent);
    const std::string links(kNewUrlEvent);
    using Events = std::vector<std::pair<std::string, json::Value>>;
    // The first told comes from get_current's start code link and the second from the handed
    // session link. "open?x=1" carries no session or code and passes.
    EXPECT_EQ(events, (Events{{told, nullptr},
                              {told, nullptr},
                              {links, json::Value::array({"ravlin-recorder://open?x=1"})}}));

    // The sign-in button was pressed: the link passes and nothing is told.
    events.clear();
    pending = true;
    plugin.deliver({"ravlin-recorder://auth?code=Asked-3"});
    EXPECT_EQ(events,
              (Events{{links, json::Value::array({"ravlin-recorder://auth?code=Asked-3"})}}));
    // With pending now true, get_current filters the start links again and returns the code link
    // it dropped before.
    EXPECT_EQ(
        get_current(plugin).value(),
        json::Value::array({"ravlin-recorder://auth?code=Stranger-1", "ravlin-recorder://open"}));
}

// A dropped sign-in link tells the page why, without the link: a user is signed in (which comes
// first), or no sign-in started here is pending; for a start link and a hand-over alike.
TEST(DeepLinkPlugin, ADroppedSignInLinkTellsThePageWhy) {
    struct Case {
        const char* name;
        bool signed_in;
        bool pending;
        std::string_view told;  // empty: the link passes
    };
    // Signed in wins over pending, so both signed-in rows expect the signed-in event.
    const Case cases[] = {
        {"signed_in", true, true, kSignInWhileSignedInEvent},
        {"signed_in_nothing_pending", true, false, kSignInWhileSignedInEvent},
        {"signed_out_nothing_pending", false, false, kUnsolicitedSignInEvent},
        {"signed_out_pending", false, true, {}},
    };
    using Events = std::vector<std::pair<std::string, json::Value>>;
    const std::string start = "ravlin-recorder://auth?code=Start-1";
    const std::string handed = "ravlin-recorder://auth?session=abcd_Handed-2";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new plugin per case, whose lambdas read the current Case by reference.
        DeepLinkPlugin plugin({start, "ravlin-recorder://open"},
                              {.is_signed_in = [&] { return c.signed_in; },
                               .is_sign_in_pending = [&] { return c.pending; }});
        const json::Value current = get_current(plugin).value();
        plugin.deliver({handed});
        Events events;
        plugin.attach([&](std::string_view event, json::Value payload) {
            events.emplace_back(event, std::move(payload));
        });
        if (c.told.empty()) {
            EXPECT_EQ(current, json::Value::array({start, "ravlin-recorder://open"}));
            EXPECT_EQ(events, (Events{{std::string(kNewUrlEvent), json::Value::array({handed})}}));
        } else {
            const std::string told(c.told);
            EXPECT_EQ(current, json::Value::array({"ravlin-recorder://open"}));
            // One reason event from get_current's start link and one from the handed link.
            // get_current answers through its reply and emits no new-url event.
            EXPECT_EQ(events, (Events{{told, nullptr}, {told, nullptr}}));
        }
    }
}

// The first plugin is signed in, so its code link is logged as already signed in. The blank link
// and kLong are counted as dropped. The unasked plugin has no callbacks and logs its start and
// handed links as unsolicited.
TEST(DeepLinkPlugin, LogLinesNeverCarryALinksValues) {
    auto sink = std::make_shared<ravlin::test::LineSink>();
    log::set_sink_for_tests(sink, log::Filter::parse("trace").value(), false);
    DeepLinkPlugin plugin({"ravlin-recorder://a?code=Secret-Code-1"},
                          {.is_signed_in = [] { return true; }});
    (void)get_current(plugin);  // only its log lines matter here
    plugin.deliver({"ravlin-recorder://b?session=abcd_Secret-Session-2&email=secret%40mail.example",
                    "ravlin-recorder://bad link?code=Secret-Code-3", kLong});
    DeepLinkPlugin unasked({"ravlin-recorder://a?code=Secret-Code-4"}, {});
    (void)get_current(unasked);
    unasked.deliver({"ravlin-recorder://b?session=abcd_Secret-Session-5&email=secret%40x.example"});
    // Exactly two, one from the unasked plugin's get_current and one from its deliver.
    ASSERT_EQ(std::ranges::count_if(sink->lines(),
                                    [](const std::string& line) {
                                        return line.find("no sign-in was started") !=
                                               std::string::npos;
                                    }),
              2);
    // No line may contain a credential, an address or even the scheme prefix.
    for (const std::string& line : sink->lines()) {
        EXPECT_EQ(line.find("Secret"), std::string::npos) << line;
        EXPECT_EQ(line.find("secret"), std::string::npos) << line;
        EXPECT_EQ(line.find("ravlin-recorder:"), std::string::npos) << line;
    }
}

}  // namespace
}  // namespace ravlin::fw::plugins
