/*
 * Builds the back end's shared state and carries its settings, sign-in and upload-signal members.
 * create runs in a fixed order: it makes the data folder private, picks a protector, opens the
 * upload store, puts interrupted uploads back in line, then loads auth and any pending sign-in
 * request and makes the capture handle. Each field has its own lock, held for one step and never
 * while a network call waits. The two sign-in link commands check "signed out" and "pending"
 * before any request, call the service unlocked, and store under the auth lock. Only a successful
 * store ends the pending request.
 */
#include "app/state.h"

#include <utility>

#include "app/net/loopback_origin.h"
#include "audio-capture/capture/audio_capture.h"
#include "common/data_dirs.h"
#include "common/files.h"
#include "common/log.h"
#include "common/log_targets.h"
#include "common/uuid.h"

namespace ravlin::app {

namespace fs = std::filesystem;

namespace {

spdlog::logger& state_log() { return log::logger(log::target::kState); }
// The sign-in flows' success lines are the command layer's: the commands are thin calls into them.
spdlog::logger& commands_log() { return log::logger(log::target::kCommands); }

// Used only when no protector is injected; the key file sits in the data folder.
constexpr const char* kKeyFileName = "auth.key";

}  // namespace

// When the origin is refused, the function returns before any field is assigned, so the options
// stay as they were. When accepted, the workers, auth and upload clients all use the same checked
// origin.
std::expected<void, std::string> AppStateOptions::use_service_origin(std::string_view origin) {
    auto checked = http::loopback_service_origin(origin);
    if (!checked) {
        return std::unexpected(checked.error());
    }
    AuthEndpoints endpoints;
    endpoints.workers_url = *checked;
    endpoints.auth_url = *checked;
    auth_endpoints = endpoints;
    // The same origin serves the uploads.
    upload_hooks.make_client = [url = *checked] { return UploadClient(url); };
    return {};
}

// Missing options fall back: the system clock when no clock is given, default endpoints when none
// are set. The clock, upload hooks and before_join are moved out of `options`. The capture, queue,
// settings and auth are filled in later by create.
AppState::AppState(fs::path data_dir, AppStateOptions& options)
    : m_data_dir(std::move(data_dir)),
      m_session_id(uuid::new_v4()),
      m_clock(options.clock ? std::move(options.clock) : UnixClock(system_unix_seconds)),
      m_protector(options.protector),
      m_auth_endpoints(options.auth_endpoints ? *options.auth_endpoints : default_auth_endpoints()),
      m_upload_hooks(std::move(options.upload_hooks)),
      m_before_join(std::move(options.before_join)) {}

AppState::~AppState() { end_capture_at_exit(); }

// Every failure except a store held by another instance becomes a StartupError of Kind Other.
std::expected<std::shared_ptr<AppState>, StartupError> AppState::create(AppStateOptions options) {
    auto other = [](AppError error) {
        return std::unexpected(StartupError{StartupError::Kind::Other, std::move(error)});
    };
    // 1-2. The data folder, private to the user.
    fs::path data_dir;
    if (options.data_dir) {
        data_dir = *options.data_dir;
    } else {
        auto folder = data_dirs::data_folder();
        if (!folder) return other(AppError::settings("Failed to get app directories"));
        data_dir = *folder;
    }
    if (auto made = files::create_private_dirs(data_dir); !made) {
        return other(AppError::io(made.error()));
    }
    // The default protector is built before the constructor below, which moves options.clock out;
    // built after, it would get an empty clock.
    if (!options.protector) {
        options.protector =
            make_user_protector({.key_file = data_dir / kKeyFileName, .clock = options.clock});
    }
    // Plain new is used because the constructor is private, which make_shared cannot reach.
    std::shared_ptr<AppState> state(new AppState(data_dir, options));

    // 3. Settings.
    if (auto settings = load_settings(data_dir)) {
        state->m_settings = std::move(*settings);
    } else {
        state_log().warn("Failed to load settings, using defaults: {}", settings.error().display());
    }

    // 4. The store: the single-instance lock comes first; a store another instance holds is never
    // touched; only real damage sets the folder aside (it is not deleted).
    auto queue = UploadQueue::open_or_recover(
        data_dir, {.clock = state->m_clock}, [](const AppError& error) {
            state_log().warn("Upload queue init failed, recreating: {}", error.display());
        });
    if (!queue) {
        // Only a store held elsewhere maps to StoreHeld; every other open failure is Kind Other.
        const auto kind = queue.error().failure == UploadQueue::OpenFailure::HeldElsewhere
                              ? StartupError::Kind::StoreHeld
                              : StartupError::Kind::Other;
        return std::unexpected(StartupError{kind, std::move(queue.error().error)});
    }
    state->m_queue = std::move(*queue);
    // No worker of this process runs yet and no other process holds the store, so an "uploading"
    // job was left by a run that ended mid-upload.
    if (auto reset = state->m_queue->reset_interrupted_uploads(); !reset) {
        state_log().warn("Interrupted uploads not reset: {}", reset.error().display());
    } else if (*reset > 0) {
        state_log().info("{} interrupted upload(s) put back in line", *reset);
    }

    // 5. Sign-in state (silently signed out when unusable), and a sign-in the user started in an
    // earlier run.
    state->m_auth = load_auth_file(data_dir, *state->m_protector);
    // This is what keeps a button press pending across a restart.
    state->m_sign_in_request = load_sign_in_request(data_dir);

    // 6-8. The session id was made with the state; the capture handle is idle.
    state->m_capture = options.make_capture ? options.make_capture() : make_default_capture();
    if (!state->m_capture) {
        return other(AppError::recording("the capture handle cannot be created"));
    }
    return state;
}

std::expected<CaptureFolder, AppError> AppState::capture_folder(std::string_view capture_id) const {
    // Only a canonical UUID is accepted, and it is used in its canonical form, so the folder path
    // is built from checked text only.
    auto id = uuid::canonical_uuid(capture_id);
    if (!id) {
        return std::unexpected(AppError::io(std::make_error_code(std::errc::invalid_argument),
                                            "the session id is not a canonical UUID"));
    }
    return CaptureFolder(m_data_dir, std::move(*id));
}

Settings AppState::settings_snapshot() const {
    std::shared_lock lock(m_settings_lock);
    // A clone under the read lock, so callers never share the guarded value.
    return m_settings.clone();
}

std::expected<Settings, AppError> AppState::update_settings(const PartialSettings& change) {
    std::unique_lock lock(m_settings_lock);
    // The merge happens before the save, so a failed save still leaves the merged values in
    // memory.
    m_settings.merge(change);
    if (auto saved = save_settings(m_data_dir, m_settings); !saved) {
        return std::unexpected(saved.error());
    }
    return m_settings.clone();
}

AuthState AppState::auth_snapshot() const {
    std::shared_lock lock(m_auth_lock);
    return m_auth;
}

// The caller holds m_auth_lock for writing, so the file and memory change in one step.
std::expected<void, AppError> AppState::save_auth_state_locked(const AuthState& auth) {
    return write_auth_file(m_data_dir, auth, *m_protector);
}

namespace {

std::expected<void, AppError> refuse_while_signed_in(const AuthState& auth) {
    if (auth.is_authenticated) {
        return std::unexpected(AppError::auth("Already signed in; sign out first"));
    }
    return {};
}

}  // namespace

// Only a pre-check under the read lock. The store_* members check again under the write lock,
// since another sign-in can finish between this check and theirs.
std::expected<void, AppError> AppState::ensure_signed_out() const {
    std::shared_lock lock(m_auth_lock);
    return refuse_while_signed_in(m_auth);
}

// The write lock is held across the file write. Memory is changed first, so a failed save is
// returned with the user already signed in in memory.
std::expected<void, AppError> AppState::store_tokens(std::string_view access_token,
                                                     std::string_view refresh_token,
                                                     std::optional<std::string> email) {
    std::unique_lock lock(m_auth_lock);
    if (auto refused = refuse_while_signed_in(m_auth); !refused) return refused;
    state_log().info("Storing auth tokens");
    m_auth.access_token = std::string(access_token);
    // An empty refresh token is stored as none.
    m_auth.refresh_token = refresh_token.empty()
                               ? std::nullopt
                               : std::optional<std::string>(std::string(refresh_token));
    // Clears any machine session left from an earlier sign-in; this sign-in has none.
    m_auth.machine_session_id.reset();
    m_auth.email = std::move(email);
    m_auth.is_authenticated = true;
    m_auth.expires_at = token_expiry(access_token);
    return save_auth_state_locked(m_auth);
}

std::expected<void, AppError> AppState::store_machine_session(std::string access_token,
                                                              std::int64_t expires_at,
                                                              std::string machine_session_id,
                                                              std::optional<std::string> email) {
    std::unique_lock lock(m_auth_lock);
    if (auto refused = refuse_while_signed_in(m_auth); !refused) return refused;
    m_auth.access_token = std::move(access_token);
    // The expiry is taken as the service gave it; store_tokens reads it from the token instead.
    m_auth.expires_at = expires_at;
    m_auth.refresh_token.reset();
    m_auth.machine_session_id = std::move(machine_session_id);
    m_auth.email = std::move(email);
    m_auth.is_authenticated = true;
    return save_auth_state_locked(m_auth);
}

// A second press replaces the expiry instead of keeping the first. For example, pressed at kNow +
// 700, the request lasts until kNow + 700 + kSignInRequestSeconds.
std::expected<void, AppError> AppState::start_sign_in() {
    std::lock_guard lock(m_sign_in_request_lock);
    // Memory is set before the save, so a failed save still leaves the request pending in this
    // run.
    m_sign_in_request = m_clock() + kSignInRequestSeconds;
    return save_sign_in_request(m_data_dir, *m_sign_in_request);
}

// The expiry is copied and its lock released before the clock and auth_snapshot are read, so this
// lock and the auth lock are never held together.
bool AppState::sign_in_pending() const {
    std::optional<std::int64_t> expires_at;
    {
        std::lock_guard lock(m_sign_in_request_lock);
        expires_at = m_sign_in_request;
    }
    // Pending needs both an unexpired request and nobody signed in.
    return sign_in_request_pending(expires_at, m_clock()) && !auth_snapshot().is_authenticated;
}

void AppState::end_sign_in_request() {
    std::lock_guard lock(m_sign_in_request_lock);
    // Memory is cleared even when the file removal fails, which only logs a WARN.
    m_sign_in_request.reset();
    if (auto removed = remove_sign_in_request(m_data_dir); !removed) {
        state_log().warn("The sign-in request file was not removed: {}", removed.error().display());
    }
}

std::expected<void, CommandError> AppState::ensure_sign_in_pending() const {
    if (sign_in_pending()) return {};
    // The log line is fixed text and carries nothing from the link.
    commands_log().info("Refused a sign-in link: no sign-in was started in this application");
    return std::unexpected(
        CommandError{"No sign-in was started in this application; press the sign-in button first",
                     kSignInNotStarted});
}

std::expected<void, CommandError> AppState::sign_in_with_machine_session(
    std::string machine_session_id, std::optional<std::string> email) {
    // The signed-out check comes first, so a signed-in user gets "Already signed in" rather than
    // kSignInNotStarted.
    if (auto open = ensure_signed_out(); !open) {
        return std::unexpected(to_command_error(open.error()));
    }
    // Both refusals happen before any request, so a link nobody asked for never reaches the
    // service.
    if (auto pending = ensure_sign_in_pending(); !pending) return pending;
    // Resolved before any lock is taken.
    auto resolved = resolve_machine_session(machine_session_id, m_auth_endpoints);
    if (!resolved) {
        return std::unexpected(to_command_error(AppError::auth(std::move(resolved.error().text))));
    }
    state_log().info("Storing machine session");
    // An e-mail that was given, even an empty one, wins over the resolved user's.
    if (!email) email = std::move(resolved->user.email);
    auto stored = store_machine_session(std::move(resolved->access_token), resolved->expires_at,
                                        std::move(machine_session_id), std::move(email));
    if (!stored) return std::unexpected(to_command_error(stored.error()));
    // The request ends only after a successful store. A failed resolve or store leaves it pending,
    // so another link can still be tried within the window.
    end_sign_in_request();
    commands_log().info("Authentication successful via machine session (command)");
    return {};
}

std::expected<void, CommandError> AppState::sign_in_with_code(std::string_view code,
                                                              std::optional<std::string> email) {
    if (auto open = ensure_signed_out(); !open) {
        return std::unexpected(to_command_error(open.error()));
    }
    if (auto pending = ensure_sign_in_pending(); !pending) return pending;
    auto exchanged = exchange_bridge_code(code, m_auth_endpoints);
    if (!exchanged) {
        // Exchange failures keep the service's text but get their own code rather than going
        // through to_command_error.
        return std::unexpected(CommandError{std::move(exchanged.error().text), "AUTH_EXCHANGE"});
    }
    auto stored = store_tokens(exchanged->access_token, exchanged->refresh_token, std::move(email));
    if (!stored) return std::unexpected(to_command_error(stored.error()));
    end_sign_in_request();
    commands_log().info("Authentication successful via bridge code (command)");
    return {};
}

std::expected<void, AppError> AppState::clear_auth() {
    // The request is ended before the auth lock is taken, so the two locks are never held
    // together.
    end_sign_in_request();
    std::unique_lock lock(m_auth_lock);
    // Memory is reset before the save, so the user is signed out whatever the save returns.
    m_auth = AuthState{};
    return save_auth_state_locked(m_auth);
}

std::expected<void, AppError> AppState::logout() {
    std::optional<std::string> machine_session_id;
    {
        std::shared_lock lock(m_auth_lock);
        // The id is copied and the read lock released before the network call.
        machine_session_id = m_auth.machine_session_id;
    }
    if (machine_session_id) {
        if (auto revoked = revoke_machine_session(*machine_session_id, m_auth_endpoints);
            !revoked) {
            state_log().warn("Failed to revoke machine session (non-fatal): {}",
                             revoked.error().text);
        }
    }
    return clear_auth();
}

// `change` works on a copy under the write lock. When it returns false, the result is success with
// nothing changed or saved; otherwise the copy replaces the state and is saved.
std::expected<void, AppError> AppState::modify_auth(const std::function<bool(AuthState&)>& change) {
    std::unique_lock lock(m_auth_lock);
    AuthState next = m_auth;
    if (!change(next)) return {};
    m_auth = std::move(next);
    return save_auth_state_locked(m_auth);
}

std::string AppState::current_session_id() const {
    std::shared_lock lock(m_session_id_lock);
    return m_session_id;
}

void AppState::set_upload_signal(UploadSignalSender sender) {
    std::optional<UploadSignalSender> previous;
    {
        std::lock_guard lock(m_upload_signal_lock);
        // The old sender is swapped out under the lock but destroyed only at the end of the
        // function, after the lock is released.
        previous = std::exchange(m_upload_signal, std::move(sender));
    }
    // `previous` closes its channel here.
}

void AppState::release_upload_signal() {
    std::lock_guard lock(m_upload_signal_lock);
    // With no stored sender nothing happens, so a second call does nothing.
    if (!m_upload_signal) return;
    m_upload_signal->send(true);
    m_upload_signal.reset();
}

}  // namespace ravlin::app
