// AppState: the one shared object of the back end (data folder, capture handle, store, settings,
// sign-in state, current session id, upload-worker signal, notebook thread).
//
// Lock rules (binding on every member):
// - Field locks (settings, auth, sign-in request, session id, upload signal, notebook writer): one
//   at a time, each for one short step, never across a wait (thread join, channel receive, network
//   call). The one long step is the rewrite of settings.json, auth.json or sign_in_request.json
//   under its field's lock, so that file and memory agree.
// - Outer locks m_recording_lock (the recording lifecycle: start, stop, finish) and
//   m_token_renewal_lock (single flight of the token renewal): taken first, with no field lock
//   held, and may be held across waits; field locks are taken inside them one at a time. Neither
//   is taken inside the other.
// Callers never see the locks: every member takes what it needs.
//
// Thread contract: every public member may be called from any thread. Members marked "blocks"
// must not be called from the GTK main loop.
//
// Where the members live: state.cc (construction, settings, sign-in, signal slot), recording.cc
// (the recording lifecycle and the finish of sessions an earlier run left), token_upkeep.cc
// (ensure_valid_token).
#pragma once

#include <atomic>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "app/account/auth_client.h"
#include "app/account/auth_state.h"
#include "app/account/data_protector.h"
#include "app/account/sign_in_request.h"
#include "app/app_error.h"
#include "app/capture_folder.h"
#include "app/records/capture_notebook.h"
#include "app/settings.h"
#include "app/upload/queue.h"
#include "app/upload/worker.h"
#include "audio-capture/types.h"
#include "common/watch.h"

namespace ravlin::capture {
class AudioCapture;
}

namespace ravlin::app {

// Injectable parts of AppState; production leaves every field empty.
struct AppStateOptions {
    // The data folder; empty: ${XDG_DATA_HOME:-~/.local/share}/ravlin/quillbox/data.
    std::optional<std::filesystem::path> data_dir;
    // Unix seconds; empty: the system clock. Used by the store and the token upkeep.
    UnixClock clock;
    // Seals the credentials of auth.json; empty: the user protector (Secret Service, else the key
    // file "auth.key" in the data folder).
    std::shared_ptr<DataProtector> protector;
    // The workers and auth service origins (and time-outs); empty: default_auth_endpoints().
    std::optional<AuthEndpoints> auth_endpoints;
    // Makes the capture handle; empty: the engine's default (PulseAudio) handle.
    std::function<std::shared_ptr<capture::AudioCapture>()> make_capture;
    // Seams of the upload workers that finish_recording starts; empty: production behaviour.
    UploadWorkerHooks upload_hooks;

    // Points the account and the upload services at `origin` (--service-origin of both programs:
    // the tests' fake web service). Refused, with the options unchanged, unless it is an http
    // origin on a loopback address (http::loopback_service_origin).
    std::expected<void, std::string> use_service_origin(std::string_view origin);

    // Called by finish_recording once the capture has stopped, before the chunks are joined
    // (tests hold a finish there); empty: nothing.
    std::function<void()> before_join;
};

// The command error code of a sign-in link that arrived while no sign-in the user started in this
// application was pending.
inline constexpr const char* kSignInNotStarted = "SIGN_IN_NOT_STARTED";

// What a successful start reports.
struct RecordingStart {
    std::string session_id;
    std::optional<std::string> campaign_id;  // as stored in the settings
    bool notebook = false;                   // a capture-notebook thread runs
};

// Why AppState::create failed.
struct StartupError {
    enum class Kind {
        StoreHeld,  // another running instance holds the store: nothing was touched
        Other,      // no data folder, an unusable store, ...
    };
    Kind kind{};
    AppError error;
};

// How a finished stop ended (each is a success: the command answers null).
enum class StopOutcome {
    AlreadyEnqueued,  // the session already has an upload job; nothing joined
    NoSession,        // no recording was started under the current session id
    SignedOut,        // joined and enqueued; no worker (signed out), the job waits
    Enqueued,         // joined, enqueued and an upload worker started
};

// Where a finished stop failed.
struct StopFailure {
    enum class Kind {
        Stop,        // the capture could not be stopped
        SessionGet,  // the session record could not be read
        Concat,      // the chunks could not be joined
        Enqueue,     // the upload job could not be stored
    };
    Kind kind{};
    AppError error;
};

// The command answer of a failed stop: Stop -> the error's own code and display text;
// SessionGet -> "SESSION_GET" with the display text; Concat -> "CONCAT_FAILED" with
// "Failed to concatenate chunks: {}"; Enqueue -> "ENQUEUE_FAILED" with "Failed to enqueue upload:
// {}".
CommandError to_command_error(const StopFailure& failure);

// The engine's default (PulseAudio) capture handle (defined in recording.cc).
std::shared_ptr<capture::AudioCapture> make_default_capture();

class AppState : public std::enable_shared_from_this<AppState> {
  public:
    // Builds the state (blocks on disk): data folder, settings.json (WARN and defaults when
    // unusable), the store (a store another instance holds fails with StoreHeld and is left
    // alone; a damaged one is set aside with a WARN and replaced once; jobs left "uploading" go
    // back to pending), auth.json (signed out when unusable, silently), a fresh session id, an
    // idle capture.
    static std::expected<std::shared_ptr<AppState>, StartupError> create(
        AppStateOptions options = {});

    AppState(const AppState&) = delete;
    AppState& operator=(const AppState&) = delete;
    // end_capture_at_exit. Blocks briefly.
    ~AppState();

    const std::filesystem::path& data_dir() const { return m_data_dir; }
    // The shared store handle; a caller may keep its own copy.
    const std::shared_ptr<UploadQueue>& queue() const { return m_queue; }
    // The capture folder of `capture_id` (app/capture_folder.h); touches nothing. Io (invalid
    // argument) unless the id is a canonical UUID, so no id from outside can name a path beyond its
    // own capture folder.
    std::expected<CaptureFolder, AppError> capture_folder(std::string_view capture_id) const;
    const UnixClock& clock() const { return m_clock; }
    const AuthEndpoints& auth_endpoints() const { return m_auth_endpoints; }

    // Settings: a copy under the read lock.
    Settings settings_snapshot() const;
    // Merges the change and rewrites settings.json under the write lock; the whole new settings.
    // A failed save is returned, the merged values stay in memory.
    std::expected<Settings, AppError> update_settings(const PartialSettings& change);

    // Sign-in: a copy under the read lock.
    AuthState auth_snapshot() const;
    // Auth "Already signed in; sign out first" while a user is signed in, else nothing: a user
    // signs out before another sign-in (a failed renewal has signed them out already). The
    // sign-in commands ask before any request; the two sign-ins below check again under the lock.
    std::expected<void, AppError> ensure_signed_out() const;
    // The user started a sign-in (the sign-in screen's button; blocks on disk): a sign-in is
    // pending for kSignInRequestSeconds from now, also across a restart (sign_in_request.h). A
    // failed save is returned; the request still holds in memory.
    std::expected<void, AppError> start_sign_in();
    // True while a sign-in the user started is pending and nobody is signed in; it ends with a
    // successful sign-in by a link, a sign-out, or its time. Sign-in links are taken only then.
    bool sign_in_pending() const;

    // Bridge-code sign-in (blocks on disk): both tokens, no machine session, the given e-mail,
    // expiry from the access token. INFO "Storing auth tokens" without any token. Refused as
    // ensure_signed_out refuses, with nothing changed.
    std::expected<void, AppError> store_tokens(std::string_view access_token,
                                               std::string_view refresh_token,
                                               std::optional<std::string> email);
    // Machine-session sign-in (blocks on disk): the resolved token and expiry, the session id, the
    // e-mail; no refresh token. Refused as ensure_signed_out refuses, with nothing changed.
    std::expected<void, AppError> store_machine_session(std::string access_token,
                                                        std::int64_t expires_at,
                                                        std::string machine_session_id,
                                                        std::optional<std::string> email);
    // Sign-in by a machine-session link (blocks on the network, no lock held while it waits):
    // refused as ensure_signed_out refuses, then with kSignInNotStarted unless sign_in_pending
    // (INFO without any value, no request), then resolves the id (Auth with the resolve's text on
    // failure, nothing changed) and stores the resolved token under the id exactly as given, with
    // the given e-mail when one is given (an empty text too), else the resolved user's; the
    // pending sign-in ends. INFO "Storing machine session" before the store, "Authentication
    // successful via machine session (command)" after it. The answer is the command's: other
    // failures are to_command_error of their AppError.
    std::expected<void, CommandError> sign_in_with_machine_session(
        std::string machine_session_id, std::optional<std::string> email);
    // Sign-in by a bridge code (blocks on the network, no lock held while it waits): refused as
    // sign_in_with_machine_session refuses, then exchanges the code ("AUTH_EXCHANGE" with the
    // exchange's text on failure, nothing changed) and stores the tokens as store_tokens does; the
    // pending sign-in ends. INFO "Authentication successful via bridge code (command)" after the
    // store. The answer is the command's: other failures are to_command_error of their AppError.
    std::expected<void, CommandError> sign_in_with_code(std::string_view code,
                                                        std::optional<std::string> email);
    // Local sign-out (blocks on disk): signed out in memory whatever the save gives; a pending
    // sign-in ends too.
    std::expected<void, AppError> clear_auth();
    // Sign-out (blocks on the network, no lock held while it waits): revokes the stored machine
    // session, if any (a failed request is only WARN "Failed to revoke machine session
    // (non-fatal): {}"), then clear_auth. Errors: the save's Io or Serialization.
    std::expected<void, AppError> logout();
    // Changes the sign-in under the write lock and saves it; `change` returns false to leave the
    // state (and the file) as they are, e.g. when the sign-in changed while a renewal ran.
    std::expected<void, AppError> modify_auth(const std::function<bool(AuthState&)>& change);
    // Makes the access token valid (blocks on the network, no lock held while it waits): renews it
    // when it is less than 300 s from its expiry or its expiry is unknown. Defined with the token
    // upkeep (token_upkeep.cc).
    std::expected<void, AppError> ensure_valid_token();

    // The current (or last) session id, copied under its read lock.
    std::string current_session_id() const;

    // Upload-worker signal: stores the new sender (dropping the previous one, which closes that
    // worker's channel) / takes the stored sender, sends true and drops it.
    void set_upload_signal(UploadSignalSender sender);
    void release_upload_signal();

    // Starts a recording into captures/<new id>/chunks (blocks on disk and thread start): stores
    // the session's RecorderSession (not complete, "Session <local time>", campaign or "default")
    // before the engine starts, so a stop right after finds it. With a signed-in user and a
    // campaign that are both canonical UUIDs the events go through the "capture-notebook" thread.
    // A refused start leaves the current session id and notebook thread as they were and its
    // session record removed.
    std::expected<RecordingStart, AppError> start_recording(capture::EventSender events);
    // The capture-only part of the stop: the page's Stop runs finish_recording below, which does
    // this first. Stops the capture (blocks until the capture, encoding and notebook threads have
    // ended) and returns the final notebook, or none when no notebook thread ran or it failed.
    std::expected<std::optional<CaptureNotebook>, AppError> stop_recording();
    // The whole stop of the current session (blocks on disk, thread joins and the network): stop,
    // already-enqueued check, session record marked complete, chunks joined into
    // session_<id>.mp3, ledger and final notebook, one pending upload job and, when signed in, a
    // fresh token and one more upload worker. Two overlapping calls give one session file and one
    // job. Logs under quillbox_lib::commands.
    std::expected<StopOutcome, StopFailure> finish_recording();
    // Start-up, once the store is open and before the page lists the sessions (blocks on disk):
    // every session an earlier run left incomplete (a quit, kill or crash during its recording)
    // is finished as a stop finishes it: marked complete, its chunks joined, the ledger built from
    // its notebook.json when it has one, one pending upload job (which the start-up resume of
    // app/uploads.h uploads when signed in). Also every session marked complete that has no
    // upload job while its capture folder holds chunk files or its session file (a stop cut off
    // or failed after marking it complete): finished by finish_stopped_session_locked; those are
    // looked for only when every job record can be read, so a session with a job is never
    // finished again. The ledger of either is built as the stop builds it, from a notebook that
    // is given a record of each chunk file it lacks (the file that was open at a kill). A session
    // of either kind whose capture folder holds no audio (no chunk file, no session file; or a
    // join that takes up no MP3 frame) has its record removed; one whose folder cannot be listed
    // is kept as it is (a WARN) for the next start. A recording this process started is left alone.
    // One log line per session.
    void finish_incomplete_sessions();
    // Hand Pause / Resume to the capture thread without waiting (AudioCapture errors:
    // "Recording is not active", or the channel text when the capture thread has ended).
    std::expected<void, AppError> pause_recording();
    std::expected<void, AppError> resume_recording();
    // At the program's exit, with or without other holders of the state (a running upload worker):
    // ends a running capture without finishing its session (blocks until the capture thread has
    // written the last chunk and the notebook thread is collected). The session stays incomplete,
    // for finish_incomplete_sessions of the next start. Nothing running: nothing happens.
    void end_capture_at_exit();
    // The capture state (idle, recording, paused).
    capture::CaptureState recording_status() const;
    // True while a capture runs or a finish_recording is under way (stop, join, ledger, job,
    // worker start): what a restart or an update install must wait for.
    bool recording_or_finishing() const;

  private:
    AppState(std::filesystem::path data_dir, AppStateOptions& options);

    // stop_recording with m_recording_lock held.
    std::expected<std::optional<CaptureNotebook>, AppError> stop_recording_locked();
    // The stop once the capture has ended, with m_recording_lock held: `session` marked complete,
    // its chunks joined into session_<id>.mp3, the ledger and final notebook when there is one,
    // one pending upload job. Returns the session file's size. A session without audio (no chunk
    // file, or none with an MP3 frame) fails the join (CONCAT_FAILED, "No audio was recorded:
    // ...") and leaves no session file; the caller then removes its record, unless its folder
    // could not be told (e.g. a listing that failed).
    std::expected<std::uint64_t, StopFailure> finish_session_locked(
        RecorderSession session, const std::optional<CaptureNotebook>& notebook);
    // The start-up finish of a session marked complete whose stop ended before its upload job was
    // stored (a kill during the stop, a failed join), with m_recording_lock held: its chunks
    // joined again (without chunk files the session file is kept as it is), the ledger built from
    // notebook.json where ledger.json is missing or unreadable, one pending upload job. Returns
    // the session file's size; a chunks/ that cannot be listed is a Concat failure.
    std::expected<std::uint64_t, StopFailure> finish_stopped_session_locked(
        const RecorderSession& session, const CaptureFolder& folder);
    // Stores the one pending upload job of the session's file; returns the file's size.
    std::expected<std::uint64_t, AppError> enqueue_session_file(
        const RecorderSession& session, const std::filesystem::path& session_file);

    // Ends a pending sign-in (blocks on disk); a file that cannot be removed is only a WARN.
    void end_sign_in_request();
    // CommandError kSignInNotStarted unless a sign-in is pending (INFO without any value).
    std::expected<void, CommandError> ensure_sign_in_pending() const;

    // Writes auth.json; the caller holds m_auth_lock for writing.
    std::expected<void, AppError> save_auth_state_locked(const AuthState& auth);

    std::filesystem::path m_data_dir;
    std::shared_ptr<capture::AudioCapture> m_capture;
    std::shared_ptr<UploadQueue> m_queue;

    mutable std::shared_mutex m_settings_lock;
    Settings m_settings;

    mutable std::shared_mutex m_auth_lock;
    AuthState m_auth;

    // The expiry of the sign-in the user started (sign_in_request.h), if any.
    mutable std::mutex m_sign_in_request_lock;
    std::optional<std::int64_t> m_sign_in_request;

    mutable std::shared_mutex m_session_id_lock;
    std::string m_session_id;

    std::mutex m_upload_signal_lock;
    std::optional<UploadSignalSender> m_upload_signal;

    std::mutex m_notebook_writer_lock;
    std::optional<NotebookWriterThread> m_notebook_writer;

    // Outer lock of the recording lifecycle: serialises start_recording, stop_recording and the
    // stop part of finish_recording; held across their blocking work. Nothing the capture or
    // notebook threads do takes it.
    std::mutex m_recording_lock;
    // The session record the last successful start stored, until its stop has marked it complete
    // (guarded by m_recording_lock), so that stop can recreate a record that is missing.
    std::optional<RecorderSession> m_started_session;
    // Outer lock of the token renewal's single flight (token_upkeep.cc): held across the network
    // wait; takes the auth lock inside it.
    std::mutex m_token_renewal_lock;

    UnixClock m_clock;
    std::shared_ptr<DataProtector> m_protector;
    AuthEndpoints m_auth_endpoints;
    UploadWorkerHooks m_upload_hooks;
    std::function<void()> m_before_join;
    // finish_recording calls under way.
    std::atomic<int> m_finishing{0};
};

}  // namespace ravlin::app
