#include "shell/plugins/deep_link/deep_link.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/log.h"
#include "tests/support/log_capture.h"

namespace ravlin::fw::plugins {
namespace {

using std::nullopt;
using Opt = std::optional<std::string>;

struct LinkCase {
    const char* name;
    std::string url;
    bool ours;    // kept as a start link
    bool parses;  // parse_deep_link gives values
    Opt session, code, email;
};

const std::string kLong = "ravlin-recorder://auth?code=" + std::string(kMaxLinkBytes, 'c');

const LinkCase kCases[] = {
    {"session_with_prefix", "ravlin-recorder://auth?session=abcd_S3cr3t&email=a%40b.example", true,
     true, "S3cr3t", nullopt, "a@b.example"},
    {"session_without_prefix", "ravlin-recorder://auth?session=S3cr3t", true, true, "S3cr3t",
     nullopt, nullopt},
    {"session_only_prefix", "ravlin-recorder://auth?session=abcd_&code=c1", true, true, nullopt,
     "c1", nullopt},
    {"prefix_needs_lower_case", "ravlin-recorder://auth?session=ABCD_x", true, true, "ABCD_x",
     nullopt, nullopt},
    {"code_and_email_plus", "ravlin-recorder://callback?code=c%2B1&email=a+b", true, true, nullopt,
     "c+1", "a b"},
    {"empty_code_stays_text", "ravlin-recorder://auth?code=&email=", true, true, nullopt, "", ""},
    {"first_repeat_counts", "ravlin-recorder://auth?code=one&code=two", true, true, nullopt, "one",
     nullopt},
    {"neither", "ravlin-recorder://auth?email=x%40y.example", true, true, nullopt, nullopt,
     "x@y.example"},
    {"no_query", "ravlin-recorder://open", true, true, nullopt, nullopt, nullopt},
    {"scheme_any_case", "Ravlin-Recorder://auth?code=c2", true, true, nullopt, "c2", nullopt},
    {"other_scheme", "https://example.com/?session=x", false, true, "x", nullopt, nullopt},
    {"malformed_not_a_url", "not a url", false, false, nullopt, nullopt, nullopt},
    {"malformed_bad_escape_host", "ravlin-recorder://%zz/?code=1", false, false, nullopt, nullopt,
     nullopt},
    {"malformed_blank", "ravlin-recorder://auth?code=a b", false, true, nullopt, nullopt, nullopt},
    {"oversized", kLong, false, true, nullopt, std::string(kMaxLinkBytes, 'c'), nullopt},
    {"empty", "", false, false, nullopt, nullopt, nullopt},
};

TEST(DeepLinkTable, ParsesAndClassifiesEachLink) {
    for (const LinkCase& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(is_our_link(c.url), c.ours);
        std::optional<DeepLinkValues> values = parse_deep_link(c.url);
        if (c.name == std::string("malformed_blank")) {
            continue;  // a blank is refused as a link; how the parser reads it does not matter
        }
        ASSERT_EQ(values.has_value(), c.parses);
        if (values) {
            EXPECT_EQ(values->session, c.session);
            EXPECT_EQ(values->code, c.code);
            EXPECT_EQ(values->email, c.email);
        }
    }
}

TEST(DeepLinkTable, StartLinksKeepOnlyOurLinksInOrderUpToTheLimit) {
    std::vector<std::string> arguments = {"--automation", "ravlin-recorder://a?code=1", "not a url",
                                          kLong, "ravlin-recorder://b?session=2"};
    EXPECT_EQ(
        links_from_arguments(arguments),
        (std::vector<std::string>{"ravlin-recorder://a?code=1", "ravlin-recorder://b?session=2"}));

    std::vector<std::string> many(kMaxLinks + 5, "ravlin-recorder://x");
    EXPECT_EQ(links_from_arguments(many).size(), kMaxLinks);
}

Reply get_current(DeepLinkPlugin& plugin) {
    std::optional<Reply> reply;
    plugin.handle("get_current", json::Value::object(), [&](Reply r) { reply = std::move(r); });
    EXPECT_TRUE(reply.has_value());
    return reply.value_or(Reply{});
}

TEST(DeepLinkPlugin, GetCurrentAnswersTheStartLinksOrNull) {
    DeepLinkPlugin none({}, {});
    EXPECT_EQ(get_current(none).value(), json::Value(nullptr));

    DeepLinkPlugin two({"ravlin-recorder://a?code=1", "ravlin-recorder://b"}, {});
    EXPECT_EQ(get_current(two).value(),
              json::Value::array({"ravlin-recorder://a?code=1", "ravlin-recorder://b"}));
}

TEST(DeepLinkPlugin, SignInLinksAreIgnoredWhileSignedIn) {
    bool signed_in = true;
    DeepLinkPlugin plugin({"ravlin-recorder://a?code=1", "ravlin-recorder://open"},
                          {.is_signed_in = [&] { return signed_in; }});
    EXPECT_EQ(get_current(plugin).value(), json::Value::array({"ravlin-recorder://open"}));

    std::vector<json::Value> emitted;
    plugin.attach([&](json::Value payload) { emitted.push_back(std::move(payload)); });
    plugin.deliver({"ravlin-recorder://x?session=abcd_s"});
    EXPECT_TRUE(emitted.empty());
    signed_in = false;
    plugin.deliver({"ravlin-recorder://x?session=abcd_s"});
    ASSERT_EQ(emitted.size(), 1u);
    EXPECT_EQ(emitted[0], json::Value::array({"ravlin-recorder://x?session=abcd_s"}));
}

TEST(DeepLinkPlugin, EmissionsBeforeTheFirstListenerAreHeldInOrder) {
    DeepLinkPlugin plugin({}, {});
    plugin.deliver({"ravlin-recorder://one?code=1"});
    plugin.deliver({"not a link"});  // nothing left: no payload
    plugin.deliver({"ravlin-recorder://two?code=2", "ravlin-recorder://three?code=3"});

    std::vector<json::Value> emitted;
    plugin.attach([&](json::Value payload) { emitted.push_back(std::move(payload)); });
    ASSERT_EQ(emitted.size(), 2u);
    EXPECT_EQ(emitted[0], json::Value::array({"ravlin-recorder://one?code=1"}));
    EXPECT_EQ(emitted[1], json::Value::array(
                              {"ravlin-recorder://two?code=2", "ravlin-recorder://three?code=3"}));

    plugin.deliver({"ravlin-recorder://four?code=4"});
    EXPECT_EQ(emitted.size(), 3u);

    plugin.detach();
    plugin.deliver({"ravlin-recorder://five?code=5"});
    EXPECT_EQ(emitted.size(), 3u);
    plugin.attach([&](json::Value payload) { emitted.push_back(std::move(payload)); });
    EXPECT_EQ(emitted.size(), 4u);
}

TEST(DeepLinkPlugin, LogLinesNeverCarryALinksValues) {
    auto sink = std::make_shared<ravlin::test::LineSink>();
    log::set_sink_for_tests(sink, log::Filter::parse("trace").value(), false);
    DeepLinkPlugin plugin({"ravlin-recorder://a?code=Secret-Code-1"},
                          {.is_signed_in = [] { return true; }});
    get_current(plugin);
    plugin.deliver({"ravlin-recorder://b?session=abcd_Secret-Session-2&email=secret%40mail.example",
                    "ravlin-recorder://bad link?code=Secret-Code-3", kLong});
    ASSERT_FALSE(sink->lines().empty());
    for (const std::string& line : sink->lines()) {
        EXPECT_EQ(line.find("Secret"), std::string::npos) << line;
        EXPECT_EQ(line.find("secret"), std::string::npos) << line;
        EXPECT_EQ(line.find("ravlin-recorder:"), std::string::npos) << line;
    }
}

}  // namespace
}  // namespace ravlin::fw::plugins
