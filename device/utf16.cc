/*
 * Converts text between UTF-16 and UTF-8. Invalid input is not rejected: each bad unit or sequence
 * is replaced with U+FFFD, so both functions always return a complete string.
 */
#include "device/utf16.h"

#include <cstdint>

namespace ravlin::device {
namespace {

// Writes cp as 1 to 4 bytes according to its range, e.g. U+00E9 becomes 0xC3 0xA9.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

constexpr char32_t kReplacement = 0xFFFD;

}  // namespace

std::string utf16_to_utf8(std::u16string_view text) {
    std::string out;
    // One byte per UTF-16 unit is the minimum output, so this is only a lower bound.
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char16_t unit = text[i];
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            if (i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
                // A surrogate pair D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
                const char32_t cp = 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) +
                                    (static_cast<char32_t>(text[i + 1]) - 0xDC00);
                append_utf8(out, cp);
                ++i;
            } else {
                // A high surrogate without a following low one becomes a replacement, and the next
                // unit is handled on its own.
                append_utf8(out, kReplacement);
            }
        } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
            // A low surrogate with no high one before it also becomes a replacement.
            append_utf8(out, kReplacement);
        } else {
            append_utf8(out, unit);
        }
    }
    return out;
}

std::u16string utf8_to_utf16(std::string_view text) {
    std::u16string out;
    out.reserve(text.size());
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
    std::size_t i = 0;
    while (i < text.size()) {
        const std::uint8_t b0 = byte(i);
        std::size_t length = 0;
        char32_t cp = 0;
        char32_t min = 0;
        if (b0 < 0x80) {
            out.push_back(b0);
            ++i;
            continue;
        }
        // C0 and C1 are excluded because they could only start overlong 2-byte forms; leads above
        // F4 would exceed U+10FFFF.
        if (b0 >= 0xC2 && b0 <= 0xDF) {
            length = 2, cp = b0 & 0x1F, min = 0x80;
        } else if (b0 >= 0xE0 && b0 <= 0xEF) {
            length = 3, cp = b0 & 0x0F, min = 0x800;
        } else if (b0 >= 0xF0 && b0 <= 0xF4) {
            length = 4, cp = b0 & 0x07, min = 0x10000;
        } else {
            // Stray continuation bytes and invalid lead bytes each produce one replacement.
            out.push_back(static_cast<char16_t>(kReplacement));
            ++i;
            continue;
        }
        std::size_t taken = 1;
        bool bad = false;
        for (; taken < length; ++taken) {
            // A truncated or interrupted sequence stops here; taken then points at the offending
            // byte.
            if (i + taken >= text.size() || (byte(i + taken) & 0xC0) != 0x80) {
                bad = true;
                break;
            }
            cp = (cp << 6) | (byte(i + taken) & 0x3F);
            // Overlong, surrogate or out-of-range sequences are refused as early as the second
            // byte.
            if (taken == 1) {
                const std::uint8_t b1 = byte(i + 1);
                // E0 below A0 and F0 below 90 are overlong; ED above 9F would encode a surrogate;
                // F4 above 8F would exceed U+10FFFF.
                if ((b0 == 0xE0 && b1 < 0xA0) || (b0 == 0xED && b1 > 0x9F) ||
                    (b0 == 0xF0 && b1 < 0x90) || (b0 == 0xF4 && b1 > 0x8F)) {
                    bad = true;
                    break;
                }
            }
        }
        if (bad || cp < min) {
            out.push_back(static_cast<char16_t>(kReplacement));
            // Only the bytes already accepted are skipped, so the offending byte is decoded again
            // on its own. ED A0 80 gives three replacements: the lead, then each continuation.
            i += taken;
            continue;
        }
        // Splits into a surrogate pair: U+1F600 less 0x10000 is 0xF600, giving D83D and DE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
        i += length;
    }
    return out;
}

}  // namespace ravlin::device
