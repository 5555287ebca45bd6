// Client of the web service's sign-in protocol: bridge-code exchange and token refresh (workers
// service), machine-session resolve and revoke (auth service), and readers of an access token's
// claims.
//
// Failures carry a one-line text ("HTTP request failed: ...", "Exchange failed (401
// Unauthorized): ...") that never holds the request URL, a code or a machine-session id; the
// callers wrap it (token upkeep into AppError Auth, the commands into their error answers).
//
// Thread: any. Each call makes its own HTTP handle and blocks until the reply is read or the
// time-out ends it. No lock of AppState may be held across a call.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "app/net/http_client.h"
#include "common/json.h"

namespace ravlin::app {

// The two origins (scheme and host, no trailing '/') and the time-outs of every call.
struct AuthEndpoints {
    std::string workers_url;
    std::string auth_url;
    http::Timeouts timeouts = http::kApiTimeouts;
};

// The built-in https origins of the web service.
const AuthEndpoints& default_auth_endpoints();

struct AuthCallError {
    std::string text;
    // The service answered that the credential is no good (a 4xx status other than 408, 425 and
    // 429, or a resolve reply with "success": false). False for network failures, time-outs,
    // 5xx and unreadable replies, after which the credential may still be valid.
    bool rejected = false;
};

struct ExchangeResponse {
    std::string access_token;   // "accessToken"
    std::string refresh_token;  // "refreshToken"
};

struct RefreshSessionData {
    std::string access_token;                // "accessToken"
    std::string refresh_token;               // "refreshToken"
    std::optional<std::int64_t> expires_at;  // "expiresAt", Unix seconds
};

struct MachineSessionUser {
    std::string email;
};

struct ResolveMachineSessionResponse {
    std::string access_token;
    std::int64_t expires_at = 0;  // Unix seconds
    MachineSessionUser user;
};

// GET {workers}/api/auth/exchange?code={code}.
std::expected<ExchangeResponse, AuthCallError> exchange_bridge_code(
    std::string_view code, const AuthEndpoints& endpoints = default_auth_endpoints());

// POST {workers}/api/auth/refresh {"refreshToken": ...}.
std::expected<RefreshSessionData, AuthCallError> refresh_access_token(
    std::string_view refresh_token, const AuthEndpoints& endpoints = default_auth_endpoints());

// GET {auth}/session/machine/{id}. Ids "", "." and ".." are refused without a request.
std::expected<ResolveMachineSessionResponse, AuthCallError> resolve_machine_session(
    std::string_view machine_session_id, const AuthEndpoints& endpoints = default_auth_endpoints());

// DELETE {auth}/session/machine/{id}. Any reply counts as done; only a failed request is an
// error. Ids "", "." and ".." are refused without a request.
std::expected<void, AuthCallError> revoke_machine_session(
    std::string_view machine_session_id, const AuthEndpoints& endpoints = default_auth_endpoints());

// The middle part of a three-part token, Base64url (no padding) decoded and read as JSON. No
// signature check. Pure.
std::optional<json::Value> decode_token_payload(std::string_view token);
// The payload's integer "exp" claim.
std::optional<std::int64_t> token_expiry(std::string_view token);
// The payload's string "sub" claim (the user id).
std::optional<std::string> token_subject(std::string_view token);

// Record readers, exposed for tests: the reply text to the record or the reader's error text.
std::expected<ExchangeResponse, std::string> parse_exchange_response(std::string_view text);
std::expected<RefreshSessionData, std::string> parse_refresh_response(std::string_view text);
// The envelope rules of the resolve call applied: data, or the call's failure text.
std::expected<ResolveMachineSessionResponse, AuthCallError> read_resolve_envelope(
    std::string_view text);

}  // namespace ravlin::app
