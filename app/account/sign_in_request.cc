/*
 * Keeps the expiry of a sign-in started here in a small JSON file in the data folder, and judges
 * whether that sign-in is still pending. Load turns every failure into nullopt, so a missing,
 * oversized or malformed file reads as no request. Save and remove report disk failures as Io
 * errors.
 */
#include "app/account/sign_in_request.h"

#include "common/files.h"
#include "common/json.h"

namespace ravlin::app {

namespace fs = std::filesystem;

std::optional<std::int64_t> load_sign_in_request(const fs::path& data_dir) {
    auto text =
        files::read_regular_file(data_dir / kSignInRequestFileName, files::kMaxStateFileBytes);
    if (!text) return std::nullopt;
    auto value = json::parse(*text);
    if (!value || !value->is_object()) return std::nullopt;
    auto expires_at = json::field<std::int64_t>(*value, "expires_at");
    if (!expires_at) return std::nullopt;
    return *expires_at;
}

std::expected<void, AppError> save_sign_in_request(const fs::path& data_dir,
                                                   std::int64_t expires_at) {
    const std::string text = json::pretty(json::Value{{"expires_at", expires_at}});
    auto written =
        files::write_atomic(data_dir / kSignInRequestFileName, text, files::kOwnerReadWrite);
    if (!written) return std::unexpected(AppError::io(written.error()));
    return {};
}

std::expected<void, AppError> remove_sign_in_request(const fs::path& data_dir) {
    std::error_code error;
    fs::remove(data_dir / kSignInRequestFileName, error);
    if (error) return std::unexpected(AppError::io(error));
    return {};
}

bool sign_in_request_pending(std::optional<std::int64_t> expires_at, std::int64_t now) {
    // With an expiry of 1000, a `now` from 400 to 999 is pending. At 399 the gap of 601 exceeds
    // 600, and at 1000 the request has expired, so both give false.
    return expires_at && now < *expires_at && *expires_at - now <= kSignInRequestSeconds;
}

}  // namespace ravlin::app
