/*
 * Checks three things about Semver. Valid versions parse and print back unchanged through
 * to_string. Malformed ones are refused: leading zeros, a 'v' prefix, blanks, empty identifiers,
 * non-ASCII text and an overflowing major. Precedence follows the standard order, and build
 * metadata is ignored.
 */
#include "shell/plugins/updater/semver.h"

#include <gtest/gtest.h>

namespace ravlin::fw::plugins {
namespace {

TEST(Semver, ParsesValidVersionsAndRefusesOthers) {
    for (const char* text : {"0.2.0", "1.0.0", "10.20.30", "1.0.0-rc.1", "1.0.0-alpha-1.x",
                             "1.0.0+build.5", "1.0.0-0.3.7+exp.sha.5114f85"}) {
        auto version = Semver::parse(text);
        ASSERT_TRUE(version.has_value()) << text;
        EXPECT_EQ(version->to_string(), text);
    }
    for (const char* text : {"", "1", "1.2", "1.2.3.4", "v1.2.3", "01.2.3", "1.02.3", "1.2.03",
                             "1.2.3-", "1.2.3-01", "1.2.3-a..b", "1.2.3+", "1.2.3 ", " 1.2.3",
                             "1.2.-3", "1.2.3-ä", "99999999999999999999.0.0", "a.b.c"}) {
        EXPECT_FALSE(Semver::parse(text).has_value()) << text;
    }
}

TEST(Semver, PrecedenceFollowsTheStandardOrder) {
    // Each is lower than the next.
    const char* ordered[] = {"0.1.9",      "0.2.0-alpha",  "0.2.0-alpha.1", "0.2.0-alpha.beta",
                             "0.2.0-beta", "0.2.0-beta.2", "0.2.0-beta.11", "0.2.0-rc.1",
                             "0.2.0",      "0.2.1",        "0.10.0",        "1.0.0"};
    // Adjacent pairs are checked in both directions, covering both the less and the greater
    // results of operator<=>.
    for (std::size_t i = 0; i + 1 < std::size(ordered); ++i) {
        auto lower = Semver::parse(ordered[i]).value();
        auto higher = Semver::parse(ordered[i + 1]).value();
        EXPECT_LT(lower, higher) << ordered[i] << " < " << ordered[i + 1];
        EXPECT_GT(higher, lower);
    }
    // The build metadata differs, but == goes through <=>, which ignores it.
    EXPECT_EQ(Semver::parse("1.0.0+a").value(), Semver::parse("1.0.0+b").value());
}

}  // namespace
}  // namespace ravlin::fw::plugins
