// The upload worker: takes the due upload jobs of the store in creation order and runs each
// through the upload protocol (presigned URL, storage upload, complete), recording every step in
// the store, retrying unconfirmed "complete" calls with back-off (30 s doubling to 600 s, a new
// upload after the fifth failure on one upload id, given up after 20 attempts) and recording the
// service's note id in the session.
//
// A job is claimed only while the worker holds an access token: without one it stays pending (it
// is not failed) for the next worker, or for this one once a sign-in gives it a token.
//
// Thread: run_upload_worker blocks its caller for the worker's whole life (app/uploads.h starts it
// on a thread of its own). Several workers may run at once on one store: a job is taken only by
// the worker whose pending -> uploading claim won, and only while it still is the job of that
// worker's due list.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/upload/api.h"
#include "app/upload/queue.h"
#include "common/channel.h"
#include "common/watch.h"

namespace ravlin::app {

struct UploadEvent {
    enum class Kind : std::uint8_t {
        Uploading = 0,
        Uploaded = 1,
        UploadFailed = 2,
        SessionCompleted = 3
    };
    Kind kind;
    std::string session_id;
    std::string error;    // UploadFailed
    std::string note_id;  // SessionCompleted

    bool operator==(const UploadEvent&) const = default;
};

using UploadEventSender = Sender<UploadEvent>;

inline constexpr std::chrono::seconds kWorkerPause{3};
inline constexpr std::uint32_t kMaxUploadAttempts = 20;

// Seams; production leaves every field empty.
struct UploadWorkerHooks {
    // The pause between passes: wait `pause` or until the signal changes. Empty:
    // wait_for_signal.
    std::function<void(UploadSignalReceiver& signal, std::chrono::seconds pause)> pause;
    // Builds the client; empty: new_upload_client().
    std::function<UploadClient()> make_client;
    // Called before each job for a valid token (the token upkeep); empty: the start token is kept.
    std::function<std::optional<std::string>()> fresh_token;
    // Crash tests: called at each step of a job ("claimed", "read", "presigned", "stored",
    // "upload_id_saved", "completed_remote", "marked_completed").
    std::function<void(std::string_view step)> on_step;
    // Called as the worker's last act, when it ends.
    std::function<void()> on_stopped;
};

// The real pause: returns when `pause` has passed or a value this receiver has not seen was
// published, also one published just before the sender went away. A closed signal ends no wait
// early: the pass rhythm stays `pause`.
void wait_for_signal(UploadSignalReceiver& signal, std::chrono::steady_clock::duration pause);

enum class CompleteFailureKind : std::uint8_t { Retry = 0, Reupload = 1, Permanent = 2 };
struct CompleteFailure {
    CompleteFailureKind kind{};
    std::optional<std::string> note_id;
};

// The verdict on a failed complete call.
CompleteFailure classify_complete_error(const AppError& error);
// min(30 s x 2^min(complete_attempts, 5), 600 s).
std::int64_t retry_delay_secs(std::uint32_t complete_attempts);

// Runs passes until the signal reads true and then a pass processed nothing while nothing is due,
// or the due jobs wait for a token the worker does not have.
void run_upload_worker(const std::shared_ptr<UploadQueue>& queue,
                       const std::optional<std::string>& access_token,
                       const UploadEventSender& events, UploadSignalReceiver signal,
                       UploadWorkerHooks hooks = {});

// One job through the protocol; every outcome is recorded in the store.
void upload_entry(UploadQueue& queue, UploadClient& client, const QueueEntry& job,
                  const UploadEventSender& events, const UploadWorkerHooks& hooks = {});

}  // namespace ravlin::app
