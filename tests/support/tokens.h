// Test access tokens shaped like the service's: three Base64url parts separated by dots, the
// middle one a JSON payload with the claims; the signature part is filler (nothing checks it).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ravlin::test {

// Payload {"sub":…,"exp":…}; a claim given as nullopt is left out.
std::string make_token(std::optional<std::string> sub, std::optional<std::int64_t> exp);
// A token whose payload is exactly these bytes (any text, valid JSON or not).
std::string make_token_with_payload(std::string_view payload);
// RFC 4648 section 5 alphabet, no padding.
std::string base64url(std::string_view bytes);

}  // namespace ravlin::test
