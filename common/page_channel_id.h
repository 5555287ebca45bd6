// The page's channel argument "__CHANNEL__:<decimal id>": one form for the command layer and the
// framework's plugin commands.
#pragma once

#include <charconv>
#include <cstdint>
#include <optional>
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

}  // namespace ravlin::page_channel
