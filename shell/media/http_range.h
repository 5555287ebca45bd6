// The one-range subset of HTTP Range requests that the media server answers.
#pragma once

#include <cstdint>
#include <string_view>

namespace ravlin::fw {

struct ByteRange {
    enum class Kind {
        Whole,          // no usable Range header (absent, not bytes, several ranges, malformed)
        Partial,        // 206 with [first, last]
        Unsatisfiable,  // 416
    };
    Kind kind = Kind::Whole;
    std::uint64_t first = 0;
    std::uint64_t last = 0;  // inclusive
};

// Reads a Range header value ("bytes=0-99", "bytes=500-", "bytes=-200") against a file of `size`
// bytes. A last position past the end is clipped; a first position at or past the end, or an
// empty suffix, is unsatisfiable.
ByteRange parse_range(std::string_view header, std::uint64_t size);

}  // namespace ravlin::fw
