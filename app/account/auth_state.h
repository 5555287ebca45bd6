// The sign-in state and its file auth.json.
//
// auth.json: pretty JSON with the six AuthState keys in field order, absent values as null. The
// credential fields (access_token, refresh_token, machine_session_id) are written sealed by the
// user's DataProtector as {"protected": "<base64 of the sealed bytes>"}; a plain JSON string is
// still read as the credential itself. The file is replaced atomically and is readable only by the
// user (0600).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "app/account/data_protector.h"
#include "app/app_error.h"
#include "common/json.h"

namespace ravlin::app {

struct AuthState {
    bool is_authenticated = false;
    std::optional<std::string> access_token;
    std::optional<std::string> refresh_token;
    std::optional<std::string> machine_session_id;
    std::optional<std::string> email;
    std::optional<std::int64_t> expires_at;

    bool operator==(const AuthState&) const = default;
};

inline constexpr const char* kAuthFileName = "auth.json";

// The text of auth.json. Io error when a credential cannot be sealed (nothing of it is returned).
std::expected<std::string, AppError> auth_state_to_file_text(const AuthState& state,
                                                             DataProtector& protector);

// Reads auth.json's text. Why it is unusable: missing is_authenticated, a key twice, a wrong type,
// a fractional expires_at, trailing text, or a sealed credential this user cannot open.
std::expected<AuthState, AppError> parse_auth_state(std::string_view text,
                                                    DataProtector& protector);

// Writes data_dir/auth.json (temporary file, fsync, rename; 0600). Io when sealing or writing
// fails; then the previous file stays as it was. Callers hold the auth write lock.
std::expected<void, AppError> write_auth_file(const std::filesystem::path& data_dir,
                                              const AuthState& state, DataProtector& protector);

// Start-up load: signed out when the file is missing, unreadable or unusable. Never logs.
AuthState load_auth_file(const std::filesystem::path& data_dir, DataProtector& protector);

// The record as a command result (compact order as the file, credentials in plain text), with
// refresh_token and machine_session_id always null: the page never gets them.
json::Value auth_state_result_json(const AuthState& state);

}  // namespace ravlin::app
