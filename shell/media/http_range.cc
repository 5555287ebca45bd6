/*
 * Turns one HTTP Range header value into a ByteRange against a known file size, with a whitespace
 * trimmer and a strict decimal reader as helpers. Anything it cannot read as exactly one bytes
 * range gives the default Whole, so the caller sends the full file. Only well-formed ranges that
 * start at or past the end, and empty suffixes, become Unsatisfiable.
 */
#include "shell/media/http_range.h"

#include <algorithm>
#include <charconv>
#include <optional>

namespace ravlin::fw {
namespace {

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

std::optional<std::uint64_t> number(std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Text left over after the digits, or a value that does not fit std::uint64_t, makes the whole
    // text invalid, so "12a" gives nullopt rather than 12.
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

ByteRange parse_range(std::string_view header, std::uint64_t size) {
    constexpr std::string_view kUnit = "bytes=";
    header = trim(header);
    if (!header.starts_with(kUnit)) return {};
    const auto range = trim(header.substr(kUnit.size()));
    if (range.find(',') != std::string_view::npos) return {};
    const auto dash = range.find('-');
    if (dash == std::string_view::npos) return {};
    const auto first_text = trim(range.substr(0, dash));
    const auto last_text = trim(range.substr(dash + 1));

    if (first_text.empty()) {
        const auto suffix = number(last_text);
        if (!suffix) return {};
        if (*suffix == 0 || size == 0) return {ByteRange::Kind::Unsatisfiable};
        // Suffix form: "bytes=-200" on 1000 bytes gives length 200 and so [800, 999]. A suffix
        // longer than the file covers the whole file.
        const auto length = *suffix < size ? *suffix : size;
        return {ByteRange::Kind::Partial, size - length, size - 1};
    }
    const auto first = number(first_text);
    if (!first) return {};
    std::uint64_t last = size == 0 ? 0 : size - 1;
    if (!last_text.empty()) {
        const auto given = number(last_text);
        // A reversed range such as 20-10 is malformed and gives Whole, not Unsatisfiable.
        if (!given || *given < *first) return {};
        last = std::min(*given, last);
    }
    // Tested after `last` is clipped, so a size of 0 leaves `last` at 0 but still ends here as
    // Unsatisfiable.
    if (*first >= size) return {ByteRange::Kind::Unsatisfiable};
    return {ByteRange::Kind::Partial, *first, last};
}

}  // namespace ravlin::fw
