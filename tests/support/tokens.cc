/*
 * Builds JWT-shaped test strings: a fixed header, the given payload and a filler signature. Each
 * part is Base64url-encoded without padding, and the parts are joined by dots.
 */
#include "tests/support/tokens.h"

#include <sodium.h>

#include <cstring>
#include <nlohmann/json.hpp>

namespace ravlin::test {

std::string base64url(std::string_view bytes) {
    constexpr int kVariant = sodium_base64_VARIANT_URLSAFE_NO_PADDING;
    std::string encoded(sodium_base64_encoded_len(bytes.size(), kVariant), '\0');
    sodium_bin2base64(encoded.data(), encoded.size(),
                      reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), kVariant);
    // encoded_len counts a terminating NUL, which bin2base64 writes; cutting at strlen drops it.
    encoded.resize(std::strlen(encoded.c_str()));
    return encoded;
}

std::string make_token_with_payload(std::string_view payload) {
    return base64url(R"({"alg":"HS256","typ":"JWT"})") + "." + base64url(payload) + "." +
           base64url("test-signature");
}

std::string make_token(std::optional<std::string> sub, std::optional<std::int64_t> exp) {
    // ordered_json keeps insertion order, so sub precedes exp, and dump is compact, for example
    // {"sub":"u","exp":1}.
    nlohmann::ordered_json payload = nlohmann::ordered_json::object();
    if (sub) payload["sub"] = *sub;
    if (exp) payload["exp"] = *exp;
    return make_token_with_payload(payload.dump());
}

}  // namespace ravlin::test
