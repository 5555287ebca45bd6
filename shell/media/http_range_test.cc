/*
 * Checks parse_range against a table of header values and file sizes, covering exact, open-ended,
 * clipped, suffix, empty-file and malformed forms. Each row gives the header, the size and the
 * expected kind. Positions are compared only for Partial rows, since only those carry a range.
 */
#include "shell/media/http_range.h"

#include <gtest/gtest.h>

namespace ravlin::fw {
namespace {

TEST(HttpRangeTest, ReadsOneRangeAgainstTheFileSize) {
    using K = ByteRange::Kind;
    struct Case {
        const char* header;
        std::uint64_t size;
        K kind;
        std::uint64_t first, last;
    };
    const Case cases[] = {
        {"", 1000, K::Whole, 0, 0},
        {"bytes=0-99", 1000, K::Partial, 0, 99},
        {"bytes=0-", 1000, K::Partial, 0, 999},
        {"bytes=500-", 1000, K::Partial, 500, 999},
        {"bytes=990-2000", 1000, K::Partial, 990, 999},
        {"bytes=-200", 1000, K::Partial, 800, 999},
        {"bytes=-5000", 1000, K::Partial, 0, 999},
        {" bytes=10-20 ", 1000, K::Partial, 10, 20},
        {"bytes=999-999", 1000, K::Partial, 999, 999},
        {"bytes=1000-", 1000, K::Unsatisfiable, 0, 0},
        {"bytes=-0", 1000, K::Unsatisfiable, 0, 0},
        {"bytes=0-", 0, K::Unsatisfiable, 0, 0},
        {"bytes=20-10", 1000, K::Whole, 0, 0},
        {"bytes=0-1,5-6", 1000, K::Whole, 0, 0},
        {"items=0-1", 1000, K::Whole, 0, 0},
        {"bytes=a-b", 1000, K::Whole, 0, 0},
        {"bytes=-", 1000, K::Whole, 0, 0},
        {"bytes=5", 1000, K::Whole, 0, 0},
        {"bytes=18446744073709551616-", 1000, K::Whole, 0, 0},
    };
    // Each failure message carries the header text, so a failing row can be told apart from the
    // others.
    for (const auto& c : cases) {
        const auto range = parse_range(c.header, c.size);
        EXPECT_EQ(range.kind, c.kind) << c.header;
        // Whole and Unsatisfiable rows leave first and last unchecked, whatever the table lists
        // for them.
        if (c.kind == K::Partial) {
            EXPECT_EQ(range.first, c.first) << c.header;
            EXPECT_EQ(range.last, c.last) << c.header;
        }
    }
}

}  // namespace
}  // namespace ravlin::fw
