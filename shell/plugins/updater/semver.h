// Semantic versions (semver 2.0.0): parsing and precedence. Build metadata is kept but does not
// count in comparisons.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ravlin::fw::plugins {

struct Semver {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::vector<std::string> pre_release;  // dot-separated identifiers
    std::string build;

    // "1.2.3", "1.2.3-rc.1+build.5". No leading "v", no leading zeros, no blanks.
    static std::optional<Semver> parse(std::string_view text);
    [[nodiscard]] std::string to_string() const;

    // Precedence: numbers, then a release above its pre-releases, then identifiers left to
    // right (numeric ones numerically and below alphanumeric ones, fewer identifiers first).
    std::strong_ordering operator<=>(const Semver& other) const;
    bool operator==(const Semver& other) const { return (*this <=> other) == 0; }
};

}  // namespace ravlin::fw::plugins
