// The sign-in the user started in this application: pressing the sign-in screen's button opens the
// service's sign-in page and starts it; a sign-in link is acted on only while it is pending. The
// sender of a link cannot be checked (any web page can open our scheme through the browser), so
// a link is taken only as the answer to a sign-in started here, for a bounded time. It lasts
// kSignInRequestSeconds and is kept across a restart in sign_in_request.json
// ({"expires_at": <Unix seconds>}), replaced atomically, readable only by the user (0600).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>

#include "app/app_error.h"

namespace ravlin::app {

inline constexpr const char* kSignInRequestFileName = "sign_in_request.json";
inline constexpr std::int64_t kSignInRequestSeconds = 600;

// The expiry stored in data_dir; nullopt when the file is missing or unusable (never logs).
std::optional<std::int64_t> load_sign_in_request(const std::filesystem::path& data_dir);
// Writes the expiry (blocks on disk). Io when it cannot be written; the old file then stays.
std::expected<void, AppError> save_sign_in_request(const std::filesystem::path& data_dir,
                                                   std::int64_t expires_at);
// Removes the file; a missing file is no error (blocks on disk).
std::expected<void, AppError> remove_sign_in_request(const std::filesystem::path& data_dir);

// True while a request that expires at `expires_at` is pending at `now`: before its expiry, and no
// further ahead than one request lasts (a clock set back, or a planted far-off expiry).
bool sign_in_request_pending(std::optional<std::int64_t> expires_at, std::int64_t now);

}  // namespace ravlin::app
