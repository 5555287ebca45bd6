/*
 * Starts upload workers for the app core and gives them AppState's token upkeep.
 * start_upload_worker runs run_upload_worker on a detached thread. resume_unfinished_uploads
 * checks the store and the sign-in state, puts a new signal into AppState, and spawns a thread
 * that calls auto_resume_uploads, which then runs the worker on that thread. give_token_upkeep
 * sets hooks.fresh_token to a closure over a weak AppState handle, so a running worker never keeps
 * the state alive. spawn_detached names each thread and turns any exception from its body into an
 * error log.
 */
#include "app/uploads.h"

#include <pthread.h>

#include <system_error>
#include <thread>

#include "app/state.h"
#include "common/log.h"
#include "common/log_targets.h"

namespace ravlin::app {
namespace {

spdlog::logger& lib_log() { return log::logger(log::target::kApp); }
spdlog::logger& worker_log() { return log::logger(log::target::kUploadWorker); }

// The token before each job: renewed when near its expiry; none once signed out or once the
// state is gone.
void give_token_upkeep(const std::shared_ptr<AppState>& state, UploadWorkerHooks& hooks) {
    // A fresh_token that the caller already set, such as a test's, is kept as it is.
    if (hooks.fresh_token) return;
    std::weak_ptr<AppState> weak = state;
    hooks.fresh_token = [weak]() -> std::optional<std::string> {
        // Once AppState is gone the closure returns no token.
        auto strong = weak.lock();
        if (!strong) return std::nullopt;
        if (auto valid = strong->ensure_valid_token(); !valid) {
            // A failed renewal is only logged; whatever token the snapshot holds afterwards is
            // still returned, which may be none.
            worker_log().warn("Token refresh before upload failed: {}", valid.error().display());
        }
        return strong->auth_snapshot().access_token;
    };
}

// Runs `body` on a detached thread with the given kernel name and a catch-all.
template <typename Body>
std::expected<void, AppError> spawn_detached(const char* name, spdlog::logger& log, Body body) {
    try {
        // The body is moved into the thread and log is captured by reference, so the logger must
        // outlive the thread.
        std::thread thread([name, &log, body = std::move(body)]() mutable {
            // Linux allows thread names of at most 15 characters plus the terminator;
            // "upload-worker" and "upload-resume" have 13 each.
            pthread_setname_np(pthread_self(), name);
            try {
                body();
            } catch (const std::exception& e) {
                log.error("{} ended by an exception: {}", name, e.what());
            } catch (...) {
                log.error("{} ended by an unknown exception", name);
            }
        });
        thread.detach();  // lives until its worker ends or the program does
    } catch (const std::system_error& e) {
        return std::unexpected(
            AppError::recording(fmt::format("Failed to start {}: {}", name, e.what())));
    }
    return {};
}

}  // namespace

std::expected<WorkerStart, AppError> start_upload_worker(const std::shared_ptr<AppState>& state,
                                                         std::optional<std::string> access_token,
                                                         UploadEventSender events,
                                                         UploadSignalReceiver signal,
                                                         UploadWorkerHooks hooks) {
    // Without a token nothing is spawned, and NoToken tells the caller that the jobs wait.
    if (!access_token) {
        worker_log().warn("No access token: upload worker not started, the jobs wait");
        return WorkerStart::NoToken;
    }
    // Called before the hooks are moved into the thread, so the worker gets the upkeep closure.
    give_token_upkeep(state, hooks);
    auto spawned = spawn_detached(
        "upload-worker", worker_log(),
        [queue = state->queue(), token = std::move(access_token), events = std::move(events),
         signal = std::move(signal), hooks = std::move(hooks)]() mutable {
            run_upload_worker(queue, token, events, std::move(signal), std::move(hooks));
        });
    if (!spawned) {
        worker_log().error("{}", spawned.error().display());
        return std::unexpected(std::move(spawned.error()));
    }
    return WorkerStart::Started;
}

void auto_resume_uploads(std::shared_ptr<AppState> state, const UploadEventSender& events,
                         UploadSignalReceiver signal, UploadWorkerHooks hooks) {
    // A failed renewal is only logged; the token is read from the snapshot below either way.
    if (auto valid = state->ensure_valid_token(); !valid) {
        lib_log().warn("Token refresh failed for auto-resume: {}", valid.error().display());
    }
    auto token = state->auth_snapshot().access_token;
    if (!token) {
        // A worker without a token would only wait; the jobs wait for a sign-in instead.
        lib_log().warn("Not signed in: unfinished uploads wait for the next sign-in");
        return;
    }
    give_token_upkeep(state, hooks);
    std::shared_ptr<UploadQueue> queue = state->queue();
    // Let go before the worker runs, so this thread keeps AppState alive only during its set-up.
    state.reset();
    run_upload_worker(queue, token, events, std::move(signal), std::move(hooks));
}

std::expected<bool, AppError> resume_unfinished_uploads(const std::shared_ptr<AppState>& state,
                                                        UploadWorkerHooks hooks) {
    // A store that cannot be read is passed back as the error.
    auto unfinished = state->queue()->has_unfinished();
    if (!unfinished) return std::unexpected(std::move(unfinished.error()));
    // False, with nothing started, when no job is unfinished or the user is not signed in.
    if (!*unfinished || !state->auth_snapshot().is_authenticated) return false;
    lib_log().info("Found pending uploads from previous session, starting upload worker");
    // The receiver is not kept past this function, so nothing here reads the resume worker's
    // events.
    auto [events, dropped_events] = unbounded_channel<UploadEvent>();
    auto [signal_sender, signal] = watch_channel(false);
    // The sender goes into AppState's slot, and the resume worker's signal starts false.
    state->set_upload_signal(std::move(signal_sender));
    // Weak, so a thread that has not started yet does not keep the state alive; if the state is
    // gone by then, the thread does nothing.
    std::weak_ptr<AppState> weak = state;
    auto spawned = spawn_detached("upload-resume", lib_log(),
                                  [weak, events = std::move(events), signal = std::move(signal),
                                   hooks = std::move(hooks)]() mutable {
                                      if (auto strong = weak.lock()) {
                                          auto_resume_uploads(std::move(strong), events,
                                                              std::move(signal), std::move(hooks));
                                      }
                                  });
    if (!spawned) {
        lib_log().error("{}", spawned.error().display());
        return std::unexpected(std::move(spawned.error()));
    }
    return true;
}

}  // namespace ravlin::app
