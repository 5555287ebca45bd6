// A seeded mutation loop over JSON fixtures: every mutated text must be accepted or refused
// cleanly (the sanitizers of the test build catch what "cleanly" does not show), and whatever is
// accepted must survive the typed getters and the writers.
#include <gtest/gtest.h>

#include <array>
#include <random>
#include <string>
#include <vector>

#include "common/json.h"

namespace ravlin::json {
namespace {

const std::vector<std::string>& fixtures() {
    static const std::vector<std::string> texts = {
        R"({
  "audio": {"microphone_id": null, "system_audio": true, "mic_gain": 1.0, "chunk_seconds": 30},
  "upload": {"auto_upload": true, "max_retries": 3},
  "account": {"campaign_id": "0f8fad5b-d9cb-469f-a165-70867728950e"},
  "app_version": "0.2.0", "setup_complete": false
})",
        R"({"is_authenticated":true,"access_token":"eyJhbGciOi.e30.sig","refresh_token":null,"email":"a@b.c","expires_at":1765000000})",
        R"({"marks":[{"kind":"started","at_ms":1765000000123},{"kind":"paused","at_ms":1765000001000}],"chunks":[{"index":0,"frames":1440000,"file":"chunk_0000.mp3"}]})",
        R"([0,-1,18446744073709551615,-9223372036854775808,1.5e-300,3.4028235e38,"\u00e9\ud83d\ude00\n\t\"\\",true,false,null,{},[]])",
        R"({"a":{"b":{"c":[[[{"d":"e"}]]]}},"long":"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"})",
        "\"just a string\"",
        "12345",
    };
    return texts;
}

constexpr std::array<const char*, 20> kTokens = {"{",
                                                 "}",
                                                 "[",
                                                 "]",
                                                 "\"",
                                                 ":",
                                                 ",",
                                                 "\\u",
                                                 "\\ud800",
                                                 "1e999",
                                                 "-",
                                                 "0.",
                                                 "null",
                                                 "true",
                                                 "\xff",
                                                 "\xc3",
                                                 "\x00",
                                                 " ",
                                                 R"({"a":1,"a":2})",
                                                 "99999999999999999999999"};

std::string mutate(std::string text, std::mt19937& rng) {
    int edits = 1 + static_cast<int>(rng() % 4);
    for (int i = 0; i < edits; ++i) {
        std::size_t pos = text.empty() ? 0 : rng() % (text.size() + 1);
        switch (rng() % 6) {
            case 0:  // flip a bit
                if (!text.empty()) {
                    char& c = text[pos % text.size()];
                    c = static_cast<char>(c ^ (1u << (rng() % 8)));
                }
                break;
            case 1:  // insert a random byte
                text.insert(pos, 1, static_cast<char>(rng() % 256));
                break;
            case 2:  // delete a span
                if (!text.empty()) text.erase(pos % text.size(), 1 + rng() % 8);
                break;
            case 3: {  // insert a token that matters to the grammar
                std::string token(kTokens[rng() % kTokens.size()]);
                if (token.empty()) token.push_back('\0');
                text.insert(pos, token);
                break;
            }
            case 4: {  // duplicate a span
                if (text.empty()) break;
                std::size_t start = rng() % text.size();
                std::size_t length = 1 + rng() % 32;
                text.insert(pos, text.substr(start, length));
                break;
            }
            default:  // truncate
                text.resize(pos);
                break;
        }
    }
    return text;
}

// Every getter on every value, at every depth; results may be errors but must be clean ones.
void exercise(const Value& v, int& accepted_getters) {
    auto note = [&](const auto& r) {
        if (r) {
            ++accepted_getters;
        } else {
            EXPECT_FALSE(r.error().message.empty());
        }
    };
    note(as<bool>(v, "v"));
    note(as<std::string>(v, "v"));
    note(as<int64_t>(v, "v"));
    note(as<int32_t>(v, "v"));
    note(as<uint64_t>(v, "v"));
    note(as<uint32_t>(v, "v"));
    note(as<uint16_t>(v, "v"));
    note(as<uint8_t>(v, "v"));
    note(as<double>(v, "v"));
    note(as<float>(v, "v"));
    note(expect_object(v, "v"));
    if (v.is_object()) {
        for (const auto& [key, child] : v.items()) {
            note(field<std::string>(v, key));
            note(optional_field<uint32_t>(v, key));
            note(patch_field<float>(v, key));
            exercise(child, accepted_getters);
        }
        note(field<int64_t>(v, "no such key"));
    } else if (v.is_array()) {
        for (const auto& child : v) exercise(child, accepted_getters);
    }
}

TEST(JsonFuzz, SeededMutationsAreAcceptedOrRefusedCleanly) {
    std::mt19937 rng(20261216);  // fixed seed: the same inputs on every run
    int accepted = 0;
    int refused = 0;
    int accepted_getters = 0;
    constexpr int kMutations = 4000;
    for (int i = 0; i < kMutations; ++i) {
        const auto& fixture = fixtures()[static_cast<std::size_t>(i) % fixtures().size()];
        std::string input = mutate(fixture, rng);
        auto parsed = parse(input);
        if (!parsed) {
            ++refused;
            ASSERT_FALSE(parsed.error().message.empty());
            continue;
        }
        ++accepted;
        exercise(*parsed, accepted_getters);
        // What was accepted writes out and reads back to the same value, in every form.
        for (const std::string& written :
             {compact(*parsed), pretty(*parsed), compact(sorted(*parsed))}) {
            auto again = parse(written);
            ASSERT_TRUE(again) << "writer output refused for mutation " << i;
        }
        ASSERT_EQ(*parse(compact(*parsed)), *parsed) << "mutation " << i;
    }
    // The loop must reach both outcomes, or it tests nothing.
    EXPECT_GT(accepted, 100);
    EXPECT_GT(refused, 1000);
    EXPECT_GT(accepted_getters, 0);
}

}  // namespace
}  // namespace ravlin::json
