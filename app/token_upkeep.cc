// AppState::ensure_valid_token: keeps the stored access token usable.
//
// Renewals are single-flight (m_token_renewal_lock, taken before any other AppState lock and
// held across the network wait), so a caller that waited finds the token its predecessor got and
// sends nothing. A renewal's result, and the sign-out after a failed one, are applied only when
// the stored sign-in is still the one the renewal started from: a sign-in or sign-out made
// meanwhile wins. The user is signed out only when the service rejected the credential; after a
// network failure, time-out, 5xx or unreadable reply the sign-in stays and the next call tries
// again.
#include "app/account/auth_client.h"
#include "app/state.h"
#include "common/log.h"
#include "common/log_targets.h"

namespace ravlin::app {
namespace {

constexpr std::string_view kTarget = log::target::kState;
constexpr std::int64_t kRenewThresholdSecs = 300;

}  // namespace

std::expected<void, AppError> AppState::ensure_valid_token() {
    auto& log = ravlin::log::logger(kTarget);
    std::lock_guard flight(m_token_renewal_lock);

    const AuthState start = auth_snapshot();
    if (!start.is_authenticated) {
        return {};
    }
    const std::int64_t now = m_clock();
    // Compared without a subtraction that could overflow (an edited auth.json may hold any
    // 64-bit expiry, and `now` any clock value).
    const bool near =
        !start.expires_at || *start.expires_at < now ||
        static_cast<std::uint64_t>(*start.expires_at) - static_cast<std::uint64_t>(now) <
            static_cast<std::uint64_t>(kRenewThresholdSecs);
    if (!near) {
        return {};
    }

    // Applies `change` only to the sign-in this renewal started from.
    auto apply_if_unchanged = [&](const std::function<void(AuthState&)>& change) {
        bool applied = false;
        auto saved = modify_auth([&](AuthState& state) {
            if (state != start) {
                return false;
            }
            change(state);
            applied = true;
            return true;
        });
        return std::pair{std::move(saved), applied};
    };

    auto fail = [&](const AuthCallError& error, std::string_view signing_out,
                    std::string_view keeping) -> std::expected<void, AppError> {
        if (!error.rejected) {
            log.warn(fmt::runtime(keeping), error.text);
            return std::unexpected(AppError::auth(error.text));
        }
        log.warn(fmt::runtime(signing_out), error.text);
        auto [saved, applied] = apply_if_unchanged([](AuthState& state) { state = AuthState{}; });
        if (!saved) {
            return std::unexpected(saved.error());
        }
        return std::unexpected(AppError::auth(error.text));
    };

    if (start.machine_session_id) {
        log.info("Resolving machine session for fresh access token");
        auto resolved = resolve_machine_session(*start.machine_session_id, m_auth_endpoints);
        if (!resolved) {
            return fail(resolved.error(), "Machine session resolve failed, logging out: {}",
                        "Machine session resolve failed, keeping the sign-in: {}");
        }
        auto [saved, applied] = apply_if_unchanged([&](AuthState& state) {
            state.access_token = resolved->access_token;
            state.expires_at = resolved->expires_at;
            state.is_authenticated = true;
        });
        if (!saved) {
            return std::unexpected(saved.error());
        }
        if (applied) {
            log.info("Access token refreshed via machine session");
        }
        return {};
    }

    if (start.refresh_token) {
        log.info("Access token near expiry, refreshing via legacy path...");
        auto refreshed = refresh_access_token(*start.refresh_token, m_auth_endpoints);
        if (!refreshed) {
            return fail(refreshed.error(), "Token refresh failed, logging out: {}",
                        "Token refresh failed, keeping the sign-in: {}");
        }
        auto [saved, applied] = apply_if_unchanged([&](AuthState& state) {
            state.access_token = refreshed->access_token;
            state.refresh_token = refreshed->refresh_token;
            state.expires_at = refreshed->expires_at ? refreshed->expires_at
                                                     : token_expiry(refreshed->access_token);
            state.is_authenticated = true;
        });
        if (!saved) {
            return std::unexpected(saved.error());
        }
        if (applied) {
            log.info("Tokens refreshed successfully");
        }
        return {};
    }

    return std::unexpected(AppError::auth("No refresh token or machine session available"));
}

}  // namespace ravlin::app
