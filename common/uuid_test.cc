/*
 * Checks that new_v4 output is canonical, carries the version and variant digits and does not
 * repeat, and that canonical_uuid accepts exactly the canonical texts in a table of near misses.
 */
#include "common/uuid.h"

#include <gtest/gtest.h>

#include <set>

namespace ravlin::uuid {
namespace {

TEST(Uuid, NewV4IsCanonicalVersion4AndDistinct) {
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i) {
        std::string id = new_v4();
        ASSERT_EQ(canonical_uuid(id), id);
        // Index 14 holds the version digit, and index 19 holds the variant bits, so it can only be
        // 8, 9, a or b.
        EXPECT_EQ(id[14], '4');
        EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
        seen.insert(id);
    }
    // The set's size counts the distinct ids, so all 1000 draws must differ.
    EXPECT_EQ(seen.size(), 1000u);
}

TEST(Uuid, CanonicalKeepsOnlyLowerCaseHyphenated) {
    struct Row {
        const char* text;
        bool kept;
    };
    const Row rows[] = {
        {"0f8fad5b-d9cb-469f-a165-70867728950e", true},
        {"00000000-0000-0000-0000-000000000000", true},
        {"0F8FAD5B-D9CB-469F-A165-70867728950E", false},
        {"0f8fad5bd9cb469fa16570867728950e", false},
        {"{0f8fad5b-d9cb-469f-a165-70867728950e}", false},
        {" 0f8fad5b-d9cb-469f-a165-70867728950e", false},
        {"0f8fad5b-d9cb-469f-a165-70867728950", false},
        {"0f8fad5b-d9cb-469f-a165-70867728950e0", false},
        {"0f8fad5b-d9cb-469f-a165_70867728950e", false},
        {"0f8fad5g-d9cb-469f-a165-70867728950e", false},
        {"", false},
        {"..", false},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(canonical_uuid(r.text).has_value(), r.kept) << r.text;
        if (r.kept) {
            // An accepted text comes back unchanged.
            EXPECT_EQ(*canonical_uuid(r.text), r.text);
        }
    }
}

}  // namespace
}  // namespace ravlin::uuid
