// The page channel's wire form, one for the command layer and the framework's plugin commands:
// the argument "__CHANNEL__:<decimal id>" that names a page callback, and the packets written to
// it, {"index":<n>,"message":<value>} for each message and {"index":<n>,"end":true} last.
#pragma once

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ravlin::page_channel {

inline constexpr std::string_view kPrefix = "__CHANNEL__:";

// The callback number of "__CHANNEL__:<decimal id>" (digits only, a 32-bit unsigned number),
// else nullopt.
inline std::optional<std::uint32_t> parse_id(std::string_view text) {
    if (!text.starts_with(kPrefix)) return std::nullopt;
    const std::string_view digits = text.substr(kPrefix.size());
    if (digits.empty()) return std::nullopt;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    std::uint32_t id = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return id;
}

// The packet of the message numbered `index`; `message_json` must be one JSON value written by
// our writer (it is put in as it is).
inline std::string message_packet(std::uint64_t index, std::string_view message_json) {
    std::string packet;
    packet.reserve(message_json.size() + 32);
    packet += R"({"index":)";
    packet += std::to_string(index);
    packet += R"(,"message":)";
    packet += message_json;
    packet += '}';
    return packet;
}

// The closing packet, numbered after the last message (`index` = the messages sent).
inline std::string end_packet(std::uint64_t index) {
    return R"({"index":)" + std::to_string(index) + R"(,"end":true})";
}

}  // namespace ravlin::page_channel
