/*
 * Parses and orders semantic versions. parse works from the right: build metadata after the first
 * '+', then pre-release identifiers after the first '-' of what remains, then exactly three
 * numeric core parts. It relies on split, which keeps empty parts, and on number, which refuses
 * leading zeros and overflow. operator<=> compares the core numerically, ranks a release above its
 * pre-releases and then compares identifiers pair by pair, ignoring build metadata.
 */
#include "shell/plugins/updater/semver.h"

#include <algorithm>
#include <charconv>
#include <tuple>

namespace ravlin::fw::plugins {
namespace {

bool is_digits(std::string_view text) {
    return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

bool is_identifier(std::string_view text) {
    return !text.empty() && std::ranges::all_of(text, [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
               c == '-';
    });
}

// A lone "0" is allowed but any other leading zero is refused. from_chars reports values above
// 2^64-1, such as 99999999999999999999, as out of range, and those are refused too.
std::optional<std::uint64_t> number(std::string_view text) {
    if (!is_digits(text) || (text.size() > 1 && text[0] == '0')) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// Keeps empty parts: "a..b" gives "a", "", "b", and "" gives one empty part. Empty identifiers
// therefore reach is_identifier, which refuses them.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    for (;;) {
        std::size_t at = text.find(separator);
        parts.push_back(text.substr(0, at));
        if (at == std::string_view::npos) {
            return parts;
        }
        text.remove_prefix(at + 1);
    }
}

}  // namespace

std::optional<Semver> Semver::parse(std::string_view text) {
    // The length is capped before any splitting, which bounds the number of parts.
    if (text.size() > 256) {
        return std::nullopt;
    }
    Semver version;
    // '+' is split off first, so a '-' inside build metadata is not taken for a pre-release:
    // "1.0.0+a-b" has no pre-release.
    if (std::size_t plus = text.find('+'); plus != std::string_view::npos) {
        std::string_view build = text.substr(plus + 1);
        for (std::string_view part : split(build, '.')) {
            if (!is_identifier(part)) {
                return std::nullopt;
            }
        }
        version.build = std::string(build);
        text = text.substr(0, plus);
    }
    // find takes the first '-', so later hyphens stay inside identifiers: "1.0.0-alpha-1.x" gives
    // alpha-1 and x. Also, "1.2.-3" leaves the core "1.2.", whose empty third part is refused.
    if (std::size_t dash = text.find('-'); dash != std::string_view::npos) {
        for (std::string_view part : split(text.substr(dash + 1), '.')) {
            // A numeric identifier must not have leading zeros, so "01" is refused while "0" and
            // "alpha01" are kept.
            if (!is_identifier(part) || (is_digits(part) && !number(part))) {
                return std::nullopt;
            }
            version.pre_release.emplace_back(part);
        }
        text = text.substr(0, dash);
    }
    std::vector<std::string_view> core = split(text, '.');
    if (core.size() != 3) {
        return std::nullopt;
    }
    auto major = number(core[0]);
    auto minor = number(core[1]);
    auto patch = number(core[2]);
    if (!major || !minor || !patch) {
        return std::nullopt;
    }
    version.major = *major;
    version.minor = *minor;
    version.patch = *patch;
    return version;
}

std::string Semver::to_string() const {
    std::string text =
        std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
    for (std::size_t i = 0; i < pre_release.size(); ++i) {
        text += (i == 0 ? "-" : ".") + pre_release[i];
    }
    if (!build.empty()) {
        text += "+" + build;
    }
    return text;
}

std::strong_ordering Semver::operator<=>(const Semver& other) const {
    if (auto order =
            std::tie(major, minor, patch) <=> std::tie(other.major, other.minor, other.patch);
        order != 0) {
        return order;
    }
    // A release ranks above any pre-release of the same core: 1.0.0 > 1.0.0-rc.1.
    if (pre_release.empty() || other.pre_release.empty()) {
        if (pre_release.empty() && other.pre_release.empty()) {
            return std::strong_ordering::equal;
        }
        return pre_release.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
    }
    for (std::size_t i = 0; i < std::min(pre_release.size(), other.pre_release.size()); ++i) {
        const std::string& a = pre_release[i];
        const std::string& b = other.pre_release[i];
        const bool a_numeric = is_digits(a);
        const bool b_numeric = is_digits(b);
        std::strong_ordering order = std::strong_ordering::equal;
        if (a_numeric && b_numeric) {
            // Parsing rules out leading zeros, so the longer digit string is the larger number and
            // equal lengths compare as text. For example, "11" > "2" by length alone, with no
            // conversion to a number.
            order = a.size() != b.size() ? a.size() <=> b.size() : a <=> b;
        } else if (a_numeric != b_numeric) {
            order = a_numeric ? std::strong_ordering::less : std::strong_ordering::greater;
        } else {
            order = a <=> b;
        }
        if (order != 0) {
            return order;
        }
    }
    // When all shared identifiers are equal, the version with more identifiers is higher: alpha.1
    // > alpha.
    return pre_release.size() <=> other.pre_release.size();
}

}  // namespace ravlin::fw::plugins
