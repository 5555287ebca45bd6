// The sign-in link table shared with the page's tests: the native reading of every link, and
// while a user is signed in no link that signs in, or that cannot be read, reaches the page.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "shell/plugins/config.h"
#include "shell/plugins/deep_link/deep_link.h"
#include "tests/support/temp_dir.h"

namespace ravlin::fw::plugins {
namespace {

// One row of the shared table: no values means parse_deep_link must reject the link, and signs_in
// is what is_sign_in must return.
struct Vector {
    std::string link;
    std::optional<DeepLinkValues> values;
    bool signs_in = false;
};

// A JSON null in the table stands for a field the link does not carry.
std::optional<std::string> text_or_null(const json::Value& value) {
    if (value.is_null()) return std::nullopt;
    return value.get<std::string>();
}

json::Value table() {
    // A table that does not parse fails the test, and callers get an empty object instead.
    auto parsed = json::parse(test::read_file(RAVLIN_SIGN_IN_LINKS));
    EXPECT_TRUE(parsed.has_value());
    return parsed.value_or(json::Value::object());
}

std::vector<Vector> vectors() {
    std::vector<Vector> out;
    const json::Value shared = table();
    for (const json::Value& item : shared["links"]) {
        Vector v{item["link"].get<std::string>(), std::nullopt, item["signs_in"].get<bool>()};
        if (const json::Value& values = item["values"]; !values.is_null()) {
            v.values = DeepLinkValues{text_or_null(values["session"]), text_or_null(values["code"]),
                                      text_or_null(values["email"])};
        }
        out.push_back(std::move(v));
    }
    return out;
}

TEST(SignInLinks, TheTableHoldsCraftedLinks) {
    // The table must name the same session-token prefix as the native kSessionTokenPrefix.
    EXPECT_EQ(table()["session_token_prefix"], std::string(kSessionTokenPrefix));
    EXPECT_GE(vectors().size(), 40U);
}

TEST(SignInLinks, EachLinkReadsAsTheSharedTableSays) {
    for (const Vector& v : vectors()) {
        SCOPED_TRACE(v.link);
        const std::optional<DeepLinkValues> read = parse_deep_link(v.link);
        ASSERT_EQ(read.has_value(), v.values.has_value());
        if (!read) continue;
        EXPECT_EQ(read->session, v.values->session);
        EXPECT_EQ(read->code, v.values->code);
        EXPECT_EQ(read->email, v.values->email);
        EXPECT_EQ(read->is_sign_in(), v.signs_in);
    }
}

// What the page may receive, one link at a time, as a start link and as a hand-over, with a
// sign-in the user started pending or not.
std::vector<std::string> passed(bool signed_in, const std::string& link, bool pending = true) {
    // The link is both the start link and, through deliver, a hand-over, so a link that passes is
    // recorded twice: once from the get_current reply and once from the new-url event.
    DeepLinkPlugin plugin({link}, {.is_signed_in = [signed_in] { return signed_in; },
                                   .is_sign_in_pending = [pending] { return pending; }});
    std::vector<std::string> out;
    plugin.handle("get_current", json::Value::object(), [&](PluginReply reply) {
        // A reply that is not an array, such as one with no current link, adds nothing.
        if (reply.value().is_array()) out.push_back(reply.value()[0].get<std::string>());
    });
    plugin.attach([&](std::string_view event, json::Value payload) {
        if (event == kNewUrlEvent) out.push_back(payload[0].get<std::string>());
    });
    plugin.deliver({link});
    return out;
}

bool of_our_scheme(std::string link) {
    link.resize(std::min(link.size(), kDeepLinkScheme.size() + 1));
    std::ranges::transform(link, link.begin(), [](unsigned char c) { return std::tolower(c); });
    return link == std::string(kDeepLinkScheme) + ":";
}

TEST(SignInLinks, WhileSignedInNoSignInOrUnreadableLinkReachesThePage) {
    int refused = 0;
    for (const Vector& v : vectors()) {
        SCOPED_TRACE(v.link);
        // A link reaches the page only when it reads, does not sign in and has our scheme; it then
        // arrives twice, otherwise never.
        const bool passes = v.values && !v.signs_in && of_our_scheme(v.link);
        const std::vector<std::string> expected =
            passes ? std::vector<std::string>{v.link, v.link} : std::vector<std::string>{};
        EXPECT_EQ(passed(true, v.link), expected);
        refused += passes ? 0 : 1;
    }
    // At least thirty of the table's links must be ones the plugin turns away while signed in.
    EXPECT_GE(refused, 30);
}

TEST(SignInLinks, WhileSignedOutEveryReadableLinkOfOurSchemeReachesThePage) {
    for (const Vector& v : vectors()) {
        SCOPED_TRACE(v.link);
        const bool passes = v.values && of_our_scheme(v.link);
        EXPECT_EQ(passed(false, v.link).size(), passes ? 2U : 0U);
    }
}

TEST(SignInLinks, WithNoSignInStartedNoSignInOrUnreadableLinkReachesThePage) {
    for (const Vector& v : vectors()) {
        SCOPED_TRACE(v.link);
        const bool passes = v.values && !v.signs_in && of_our_scheme(v.link);
        // With no sign-in pending, sign-in links are held back even though is_signed_in returns
        // false.
        EXPECT_EQ(passed(false, v.link, false).size(), passes ? 2U : 0U);
    }
}

}  // namespace
}  // namespace ravlin::fw::plugins
