/*
 * Checks answer_app_request against the real embedded table and against a lookup that returns a
 * hand-made entry. The first test compares whole responses for URIs inside and outside the origin,
 * the second serves every table entry, and the third checks that an undecodable entry gives a 500
 * with an empty text/plain body.
 */
#include "shell/assets/app_request.h"

#include <gtest/gtest.h>

#include "shell/assets/mime.h"

namespace ravlin::fw {
namespace {

// Decoded bytes of a table entry; the EXPECT names a missing path, and the empty fallback keeps
// the test from dereferencing null.
std::string decoded(std::string_view path) {
    const Asset* asset = find_asset(path);
    EXPECT_NE(asset, nullptr) << path;
    return asset ? decode_asset(*asset).value() : std::string();
}

TEST(AppScheme, AnswersTheEmbeddedFrontEndAtItsOriginOnly) {
    const std::string index = decoded("/index.html");
    // A non-empty index keeps the 200 and 404 bodies distinct, so a wrong answer can't pass on an
    // equal body.
    ASSERT_FALSE(index.empty());
    const std::string html = "text/html; charset=utf-8";
    const AppResponse missing{404, "Not Found", "", "text/plain"};
    const AppResponse page{200, "OK", index, html};
    struct Case {
        const char* uri;
        // A reference, so the cases share `page` and `missing`, which outlive the loop.
        const AppResponse& answer;
    } cases[] = {
        {"app://localhost/", page},
        {"app://localhost", page},
        {"app://localhost/index.html", page},
        {"app://localhost/index.html?lang=de#top", page},
        {"app://localhost/?x=1", page},
        {"app://localhost#frag", page},
        {"app://localhost/index.html#", page},
        {"app://localhost/INDEX.HTML", missing},  // exact, case-sensitive
        {"app://localhost/index.html/", missing},
        {"app://localhost/assets/", missing},
        {"app://localhost/missing.js", missing},
        {"app://localhost//index.html", missing},
        {"app://localhost/%69ndex.html", missing},  // no decoding
        {"app://localhost/assets/../index.html", missing},
        {"app://localhostx/index.html", missing},  // other hosts and ports
        {"app://localhost:8080/index.html", missing},
        {"app://evil/index.html", missing},
        {"app://127.0.0.1/index.html", missing},
        {"http://localhost/index.html", missing},
        {"", missing},
    };
    for (const auto& c : cases) {
        const AppResponse answer = answer_app_request(c.uri);
        EXPECT_EQ(answer.status, c.answer.status) << c.uri;
        EXPECT_EQ(answer.reason, c.answer.reason) << c.uri;
        EXPECT_EQ(answer.content_type, c.answer.content_type) << c.uri;
        // EXPECT_TRUE on == keeps a mismatch from printing the whole page; the message adds only
        // the size.
        EXPECT_TRUE(answer.body == c.answer.body)
            << c.uri << ": " << answer.body.size() << " bytes";
    }
}

TEST(AppScheme, EveryEntryIsServedWholeWithItsType) {
    ASSERT_FALSE(embedded_assets().empty());
    for (const Asset& asset : embedded_assets()) {
        const AppResponse answer = answer_app_request("app://localhost" + std::string(asset.path));
        EXPECT_EQ(answer.status, 200) << asset.path;
        // Compared with the entry's recorded decoded size, so a truncated body fails.
        EXPECT_EQ(answer.body.size(), asset.size) << asset.path;
        EXPECT_EQ(answer.content_type, content_type(asset.path)) << asset.path;
    }
}

TEST(AppScheme, ADamagedEntryIs500) {
    const std::uint8_t junk[] = {0xff, 0x00, 0x13, 0x37};
    // The test relies on these four stored bytes not decoding to the 100 bytes the entry claims.
    const Asset damaged{"/index.html", junk, 100, ""};
    // The lambda stands in for find_asset and answers only "/index.html", which "/" is mapped to.
    const AppResponse answer = answer_app_request("app://localhost/", [&](std::string_view path) {
        return path == "/index.html" ? &damaged : nullptr;
    });
    EXPECT_EQ(answer.status, 500);
    EXPECT_EQ(answer.reason, "Internal Server Error");
    EXPECT_EQ(answer.body, "");
    EXPECT_EQ(answer.content_type, "text/plain");
}

}  // namespace
}  // namespace ravlin::fw
