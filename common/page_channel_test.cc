#include "common/page_channel.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "common/json.h"

namespace ravlin::page_channel {
namespace {

struct PacketCase {
    const char* name;
    std::uint64_t index;
    std::optional<std::string> message;  // none: the end packet
    std::string packet;
};

// Each packet is checked as text (the page script compares keys, never reorders) and read back
// by the strict reader, so a packet that is not one JSON object with the right members fails.
TEST(PageChannelPackets, EachPacketIsOneObjectWithItsIndexAndMessageOrEnd) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    const PacketCase cases[] = {
        {"first message", 0, "{}", R"({"index":0,"message":{}})"},
        {"object message", 7, R"({"a":[1,"}"]})", R"({"index":7,"message":{"a":[1,"}"]}})"},
        {"string with escapes", 1, R"("\"q\"\n")", R"({"index":1,"message":"\"q\"\n"})"},
        {"null message", 2, "null", R"({"index":2,"message":null})"},
        {"largest index", kMax, "1", R"({"index":18446744073709551615,"message":1})"},
        {"end of an empty channel", 0, std::nullopt, R"({"index":0,"end":true})"},
        {"end after three", 3, std::nullopt, R"({"index":3,"end":true})"},
        {"end at the largest index", kMax, std::nullopt,
         R"({"index":18446744073709551615,"end":true})"},
    };
    for (const auto& c : cases) {
        const std::string packet =
            c.message ? message_packet(c.index, *c.message) : end_packet(c.index);
        EXPECT_EQ(packet, c.packet) << c.name;
        const auto read = json::parse(packet);
        ASSERT_TRUE(read) << c.name;
        ASSERT_TRUE(read->is_object()) << c.name;
        EXPECT_EQ(read->size(), 2U) << c.name;
        EXPECT_EQ(read->at("index").get<std::uint64_t>(), c.index) << c.name;
        if (c.message) {
            EXPECT_EQ(read->at("message"), json::parse(*c.message).value()) << c.name;
        } else {
            EXPECT_EQ(read->at("end"), json::Value(true)) << c.name;
        }
    }
}

}  // namespace
}  // namespace ravlin::page_channel
