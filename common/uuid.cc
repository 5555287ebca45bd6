/*
 * Makes random version 4 UUID texts and checks whether a text already is canonical. new_v4 fills
 * 16 bytes from four 32-bit std::random_device draws, sets the version and variant bits, then
 * writes hex with hyphens. canonical_uuid only validates and copies the text.
 */
#include "common/uuid.h"

#include <array>
#include <cstdint>
#include <random>

namespace ravlin::uuid {

std::string new_v4() {
    static constexpr char kHex[] = "0123456789abcdef";
    std::random_device device;  // the kernel's generator; no shared state between threads
    std::array<std::uint8_t, 16> bytes{};
    for (std::size_t i = 0; i < bytes.size(); i += 4) {
        std::uint32_t word = device();
        for (std::size_t j = 0; j < 4; ++j) {
            // Each draw is split low byte first into four consecutive bytes.
            bytes[i + j] = static_cast<std::uint8_t>(word >> (8 * j));
        }
    }
    // The high nibble becomes 4, so hex digit 14 of the text is always '4'.
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);  // version 4
    // The top two bits become 10, so hex digit 19 is 8, 9, a or b.
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
    std::string text;
    text.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Hyphens before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 groups, 36 characters in all.
        if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
        text.push_back(kHex[bytes[i] >> 4]);
        text.push_back(kHex[bytes[i] & 0x0f]);
    }
    return text;
}

std::optional<std::string> canonical_uuid(std::string_view text) {
    if (text.size() != 36) return std::nullopt;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        // These are the hyphen positions of 8-4-4-4-12 counted in characters.
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return std::nullopt;
        } else if ((c < '0' || c > '9') && (c < 'a' || c > 'f')) {
            return std::nullopt;
        }
    }
    return std::string(text);
}

}  // namespace ravlin::uuid
