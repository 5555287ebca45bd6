#pragma once
// UTF-16 <-> UTF-8 for property texts. Written by hand: the conversions at hand (glib, iconv)
// refuse ill-formed input, while the layer must replace each bad unit with U+FFFD.

#include <string>
#include <string_view>

namespace ravlin::device {

/// Ill-formed UTF-16 (lone surrogates) becomes U+FFFD per bad unit.
std::string utf16_to_utf8(std::u16string_view text);
/// Ill-formed UTF-8 becomes U+FFFD per maximal bad subpart.
std::u16string utf8_to_utf16(std::string_view text);

}  // namespace ravlin::device
