/*
 * Carries out the sign-in calls and reads token claims. Each call checks its input, builds an
 * http::Request from the AuthEndpoints origin and time-outs, and sends it through perform. A
 * non-2xx status becomes an AuthCallError through status_failed; otherwise body_of reads the body
 * and a record reader turns it into the reply type. Only status_failed and a resolve envelope with
 * "success": false set the rejected flag. Revoke stops once the request has gone through. The
 * token readers split a token on its dots, decode the middle part with base64url_decode and parse
 * it as JSON.
 */
#include "app/account/auth_client.h"

#include <array>
#include <vector>

namespace ravlin::app {
namespace {

AuthCallError request_failed(const http::Error& error) {
    // rejected is false because a transport failure says nothing about the credential. The text
    // holds only the library's message, so the URL, code or id never reaches it.
    return AuthCallError{"HTTP request failed: " + error.message, false};
}

AuthCallError failure(std::string text) { return AuthCallError{std::move(text), false}; }

AuthCallError status_failed(std::string_view what, const http::Response& reply) {
    const long s = reply.status;
    // Any 4xx counts as a verdict on the credential, except 408, 425 and 429, which a later retry
    // can get past. For example 404 gives true, 429 gives false and 503 gives false.
    const bool rejected = s >= 400 && s <= 499 && s != 408 && s != 425 && s != 429;
    // Yields texts such as "Refresh failed (401 Unauthorized): expired", with the reply body at
    // the end.
    return AuthCallError{
        std::string(what) + " (" + reply.status_line() + "): " + http::body_text(reply), rejected};
}

// A path segment or query value must not be empty or a dot segment, which a server or proxy
// would normalise into another resource.
bool usable_value(std::string_view value) {
    return !value.empty() && value != "." && value != "..";
}

std::expected<http::Response, AuthCallError> perform(const http::Request& request) {
    // Blocks until the reply has been read or a time-out ends the request.
    auto reply = http::send(request);
    if (!reply) {
        return std::unexpected(request_failed(reply.error()));
    }
    return std::move(*reply);
}

// The reply body of a 2xx reply, or the body-read failure.
std::expected<std::string, std::string> body_of(const http::Response& reply) {
    // body_error is set when reading the body failed after the status arrived, for example on a
    // reset mid-body. Callers report that as a parse failure, not a request failure.
    if (reply.body_error) {
        return std::unexpected(*reply.body_error);
    }
    return reply.body;
}

// Turns json::Error into its message text, so every record reader reports errors as plain strings.
template <typename T>
std::expected<T, std::string> text_field(const json::Value& object, std::string_view key) {
    auto value = json::field<T>(object, key);
    if (!value) {
        return std::unexpected(value.error().message);
    }
    return std::move(*value);
}

// Requires the top-level value to be an object; "response" only names it in the error text. For
// example "[]" fails here.
std::expected<json::Value, std::string> parse_object(std::string_view text) {
    auto value = json::parse(text);
    if (!value) {
        return std::unexpected(value.error().message);
    }
    if (auto ok = json::expect_object(*value, "response"); !ok) {
        return std::unexpected(ok.error().message);
    }
    return std::move(*value);
}

std::optional<std::vector<unsigned char>> base64url_decode(std::string_view text) {
    // The table is built once on first use. Every byte outside the URL-safe alphabet maps to -1,
    // so '=', '+', '/' and whitespace all make decoding fail.
    static const std::array<int, 256> table = [] {
        std::array<int, 256> t{};
        t.fill(-1);
        const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
        for (int i = 0; i < 64; ++i) {
            t[static_cast<unsigned char>(alphabet[i])] = i;
        }
        return t;
    }();
    // A length of 1 mod 4 leaves one 6-bit character that cannot complete a byte. For example, 5
    // characters give 30 bits: 3 bytes and 6 stray bits.
    if (text.size() % 4 == 1) {
        return std::nullopt;
    }
    std::vector<unsigned char> out;
    out.reserve(text.size() * 3 / 4);
    // Only the low "bits" bits of buffer are pending; older bits pushed past its width are never
    // read again. For example, 3 characters give 18 bits, 2 bytes out and 2 bits left over, which
    // must be zero.
    unsigned buffer = 0;
    int bits = 0;
    for (const char c : text) {
        const int v = table[static_cast<unsigned char>(c)];
        if (v < 0) {
            return std::nullopt;
        }
        buffer = (buffer << 6) | static_cast<unsigned>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            // Emits the top 8 of the pending bits and keeps the rest for the next character.
            out.push_back(static_cast<unsigned char>((buffer >> bits) & 0xff));
        }
    }
    // Unused low bits of the last character must be zero.
    if (bits > 0 && (buffer & ((1u << bits) - 1)) != 0) {
        return std::nullopt;
    }
    return out;
}

}  // namespace

const AuthEndpoints& default_auth_endpoints() {
    // A function-local static, built once on first call; the returned reference stays valid for
    // the whole program.
    static const AuthEndpoints endpoints{"https://workers.ravlin.app", "https://auth.ravlin.app",
                                         http::kApiTimeouts};
    return endpoints;
}

// Both string fields are required, and members other than these two are ignored.
std::expected<ExchangeResponse, std::string> parse_exchange_response(std::string_view text) {
    auto object = parse_object(text);
    if (!object) {
        return std::unexpected(object.error());
    }
    auto access = text_field<std::string>(*object, "accessToken");
    if (!access) {
        return std::unexpected(access.error());
    }
    auto refresh = text_field<std::string>(*object, "refreshToken");
    if (!refresh) {
        return std::unexpected(refresh.error());
    }
    return ExchangeResponse{std::move(*access), std::move(*refresh)};
}

std::expected<RefreshSessionData, std::string> parse_refresh_response(std::string_view text) {
    auto object = parse_object(text);
    if (!object) {
        return std::unexpected(object.error());
    }
    // "session" must be present and must be an object. "expiresAt" inside it may be missing or
    // null (giving nullopt), but a non-integer such as 1.5 fails.
    const auto session = object->find("session");
    if (session == object->end()) {
        return std::unexpected(std::string("missing field `session`"));
    }
    if (auto ok = json::expect_object(*session, "session"); !ok) {
        return std::unexpected(ok.error().message);
    }
    auto access = text_field<std::string>(*session, "accessToken");
    if (!access) {
        return std::unexpected(access.error());
    }
    auto refresh = text_field<std::string>(*session, "refreshToken");
    if (!refresh) {
        return std::unexpected(refresh.error());
    }
    auto expires = json::optional_field<std::int64_t>(*session, "expiresAt");
    if (!expires) {
        return std::unexpected(expires.error().message);
    }
    return RefreshSessionData{std::move(*access), std::move(*refresh), *expires};
}

// Applies the envelope rules in order. "success" must be a bool, and "error" must be a string or
// null even when success is true. A false success is a rejection carrying the error text, and only
// a true success has its data read.
std::expected<ResolveMachineSessionResponse, AuthCallError> read_resolve_envelope(
    std::string_view text) {
    auto object = parse_object(text);
    if (!object) {
        return std::unexpected(failure("Failed to parse resolve response: " + object.error()));
    }
    auto success = json::field<bool>(*object, "success");
    if (!success) {
        return std::unexpected(
            failure("Failed to parse resolve response: " + success.error().message));
    }
    auto error = json::optional_field<std::string>(*object, "error");
    if (!error) {
        return std::unexpected(
            failure("Failed to parse resolve response: " + error.error().message));
    }
    if (!*success) {
        // Missing or null "error" gives "Unknown error", while an empty string is passed on as is.
        // Any data members are ignored.
        return std::unexpected(AuthCallError{error->value_or("Unknown error"), true});
    }
    // The data counts as absent when any of its members is missing or mistyped.
    auto access = json::field<std::string>(*object, "access_token");
    auto expires = json::field<std::int64_t>(*object, "expires_at");
    const auto user = object->find("user");
    // email starts as a failure, so a missing or non-object "user" counts the same as a missing
    // email.
    std::expected<std::string, json::Error> email = std::unexpected(json::Error{});
    if (user != object->end() && user->is_object()) {
        email = json::field<std::string>(*user, "email");
    }
    // All three members must have read; a fractional "expires_at" counts as missing. Not a
    // rejection, so the caller keeps the credential.
    if (!access || !expires || !email) {
        return std::unexpected(failure("Resolve response missing fields"));
    }
    return ResolveMachineSessionResponse{std::move(*access), *expires,
                                         MachineSessionUser{std::move(*email)}};
}

std::expected<ExchangeResponse, AuthCallError> exchange_bridge_code(
    std::string_view code, const AuthEndpoints& endpoints) {
    // Refused before any request is built, so nothing reaches the service.
    if (!usable_value(code)) {
        return std::unexpected(
            failure("The sign-in link is not valid: its code is empty or a dot segment"));
    }
    http::Request request;
    request.method = http::Method::Get;
    // The code is percent-encoded so that characters such as '/', '?', '&' and '#' stay inside the
    // query value.
    request.url = endpoints.workers_url + "/api/auth/exchange?code=" + http::percent_encode(code);
    request.timeouts = endpoints.timeouts;
    auto reply = perform(request);
    if (!reply) {
        return std::unexpected(reply.error());
    }
    // The status is checked before the body is read, so an error reply's body only ends up in the
    // status_failed text.
    if (!reply->is_success()) {
        return std::unexpected(status_failed("Exchange failed", *reply));
    }
    auto body = body_of(*reply);
    if (!body) {
        return std::unexpected(failure("Failed to parse response: " + body.error()));
    }
    auto parsed = parse_exchange_response(*body);
    if (!parsed) {
        return std::unexpected(failure("Failed to parse response: " + parsed.error()));
    }
    return std::move(*parsed);
}

std::expected<RefreshSessionData, AuthCallError> refresh_access_token(
    std::string_view refresh_token, const AuthEndpoints& endpoints) {
    // Building the body as JSON escapes the token. For example, RT "x" is sent as
    // {"refreshToken":"RT \"x\""}.
    json::Value body = json::Value::object();
    body["refreshToken"] = std::string(refresh_token);
    const std::string text = json::compact(body);
    http::Request request;
    request.method = http::Method::Post;
    request.url = endpoints.workers_url + "/api/auth/refresh";
    request.headers = {{"Content-Type", "application/json"}};
    request.body = text;
    request.timeouts = endpoints.timeouts;
    auto reply = perform(request);
    if (!reply) {
        return std::unexpected(reply.error());
    }
    if (!reply->is_success()) {
        return std::unexpected(status_failed("Refresh failed", *reply));
    }
    auto read = body_of(*reply);
    if (!read) {
        return std::unexpected(failure("Failed to parse refresh response: " + read.error()));
    }
    auto parsed = parse_refresh_response(*read);
    if (!parsed) {
        return std::unexpected(failure("Failed to parse refresh response: " + parsed.error()));
    }
    return std::move(*parsed);
}

std::expected<ResolveMachineSessionResponse, AuthCallError> resolve_machine_session(
    std::string_view machine_session_id, const AuthEndpoints& endpoints) {
    if (!usable_value(machine_session_id)) {
        return std::unexpected(failure(
            "The sign-in link is not valid: its machine session id is empty or a dot segment"));
    }
    http::Request request;
    request.method = http::Method::Get;
    // The id is percent-encoded into a single path segment; a '/' in it does not add segments.
    request.url =
        endpoints.auth_url + "/session/machine/" + http::percent_encode(machine_session_id);
    request.timeouts = endpoints.timeouts;
    auto reply = perform(request);
    if (!reply) {
        return std::unexpected(reply.error());
    }
    if (!reply->is_success()) {
        return std::unexpected(status_failed("Resolve failed", *reply));
    }
    auto body = body_of(*reply);
    if (!body) {
        return std::unexpected(failure("Failed to parse resolve response: " + body.error()));
    }
    // The envelope reader already sets the failure texts and the rejected flag, so its result is
    // returned unchanged.
    return read_resolve_envelope(*body);
}

std::expected<void, AuthCallError> revoke_machine_session(std::string_view machine_session_id,
                                                          const AuthEndpoints& endpoints) {
    if (!usable_value(machine_session_id)) {
        return std::unexpected(
            failure("Nothing sent: the stored machine session id is empty or a dot segment"));
    }
    http::Request request;
    request.method = http::Method::Delete;
    request.url =
        endpoints.auth_url + "/session/machine/" + http::percent_encode(machine_session_id);
    request.timeouts = endpoints.timeouts;
    // The reply status is never checked, so any answer, including 404 or 500, counts as done.
    request.discard_body = true;
    auto reply = perform(request);
    if (!reply) {
        return std::unexpected(reply.error());
    }
    return {};
}

// Needs exactly two dots, so the token has three parts; the outer parts may be empty and are never
// decoded. No signature check is made.
std::optional<json::Value> decode_token_payload(std::string_view token) {
    const auto first = token.find('.');
    if (first == std::string_view::npos) {
        return std::nullopt;
    }
    const auto second = token.find('.', first + 1);
    if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) {
        return std::nullopt;
    }
    // The middle part, from after the first dot up to the second. An empty part decodes to no
    // bytes and then fails the JSON parse.
    const auto bytes = base64url_decode(token.substr(first + 1, second - first - 1));
    if (!bytes) {
        return std::nullopt;
    }
    auto value =
        json::parse(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    if (!value) {
        return std::nullopt;
    }
    return std::move(*value);
}

std::optional<std::int64_t> token_expiry(std::string_view token) {
    const auto payload = decode_token_payload(token);
    if (!payload || !payload->is_object() || !payload->contains("exp")) {
        return std::nullopt;
    }
    // Fails, and so yields nullopt, for a fractional value, a string, or a number beyond 64 bits.
    auto exp = json::as<std::int64_t>(payload->at("exp"), "exp");
    if (!exp) {
        return std::nullopt;
    }
    return *exp;
}

std::optional<std::string> token_subject(std::string_view token) {
    const auto payload = decode_token_payload(token);
    if (!payload || !payload->is_object() || !payload->contains("sub")) {
        return std::nullopt;
    }
    const auto& sub = payload->at("sub");
    // Only a string counts; an empty string is a valid subject.
    if (!sub.is_string()) {
        return std::nullopt;
    }
    return sub.get<std::string>();
}

}  // namespace ravlin::app
