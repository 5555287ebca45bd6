/*
 * Runs upload jobs from the shared UploadQueue until told to drain. run_upload_worker loops in
 * passes: each pass re-reads every due entry, skips any that changed since it was listed or that
 * no access token can serve, and hands the rest to upload_entry. upload_entry claims the job and,
 * unless an upload id is already stored, opens the file, requests a presigned URL, streams the
 * file to storage and saves the upload id; it then calls complete. A failed complete is judged by
 * classify_complete_error, and retry_or_give_up turns the verdict into a failure or a back-off
 * retry. Every outcome is written to the queue and sent as an UploadEvent, and the hooks observe
 * each step.
 */
#include "app/upload/worker.h"

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <system_error>
#include <thread>

#include "app/account/auth_client.h"
#include "app/records/capture_ledger.h"
#include "common/log.h"
#include "common/log_targets.h"

namespace ravlin::app {
namespace {

constexpr std::string_view kTarget = log::target::kUploadWorker;

// The named logger is looked up again on every call.
spdlog::logger& log() { return ravlin::log::logger(kTarget); }

// Without an on_step hook this does nothing.
void step(const UploadWorkerHooks& hooks, std::string_view name) {
    if (hooks.on_step) {
        hooks.on_step(name);
    }
}

void fail_upload(UploadQueue& queue, const QueueEntry& job, const UploadEventSender& events,
                 const std::string& message) {
    // A failed store write is only logged: the UploadFailed event is still sent, so listeners hear
    // of the failure even if the entry keeps its old state.
    if (auto marked = queue.mark_failed(job.id, message); !marked) {
        log().error("Failed to mark entry as failed (it stays uploading until the next start): {}",
                    marked.error().display());
    }
    events.send(UploadEvent{UploadEvent::Kind::UploadFailed, job.session_id, message, {}});
}

void record_session_note(UploadQueue& queue, const QueueEntry& job, const std::string& note_id) {
    // An empty id means the service reported no note, so the session is left untouched.
    if (note_id.empty()) {
        return;
    }
    // One atomic read-change-write, so a concurrent delete or rename is not undone.
    if (auto updated =
            queue.update_session(job.session_id, [&](RecorderSession& s) { s.note_id = note_id; });
        !updated) {
        log().error("Failed to record the session note of session {}: {}", job.session_id,
                    updated.error().display());
    }
}

void retry_or_give_up(UploadQueue& queue, const QueueEntry& job, const UploadEventSender& events,
                      const std::string& message, bool reupload) {
    // retry_count counts the earlier attempts, so this one is retry_count + 1; with
    // kMaxUploadAttempts at 20, a job with retry_count 19 gives up here and the message says
    // "after 20 attempts".
    if (job.retry_count + 1 >= kMaxUploadAttempts) {
        fail_upload(queue, job, events,
                    fmt::format("Gave up after {} attempts: {}", job.retry_count + 1, message));
        return;
    }
    // The delay follows complete_attempts rather than retry_count: two earlier complete attempts
    // give 30 << 2 = 120 s.
    const std::int64_t delay = retry_delay_secs(job.complete_attempts);
    log().warn("Upload of session {} not confirmed yet, trying again in {}s: {}", job.session_id,
               delay, message);
    // The restart flag goes to schedule_retry when the caller asks for a new upload, or when
    // complete_attempts has reached 4 on this upload id.
    const bool restart = reupload || job.complete_attempts >= 4;
    if (auto scheduled = queue.schedule_retry(job.id, message, delay, restart); !scheduled) {
        log().error("Failed to schedule the retry: {}", scheduled.error().display());
    }
}

// The recorder ledger is attached only if the file has a parent folder, the ledger there loads,
// and its capture, campaign and actor match this job's session, campaign and token subject; in
// every other case the upload goes ahead without it.
std::optional<json::Value> ledger_context_for_upload(const QueueEntry& job,
                                                     const UploadClient& client) {
    const std::filesystem::path file(job.file_path);
    if (!file.has_parent_path()) {
        return std::nullopt;
    }
    auto ledger = RecorderLedger::load(file.parent_path());
    if (!ledger) {
        return std::nullopt;
    }
    std::optional<std::string> subject;
    // Without a token the subject stays empty, so the ledger can never match.
    if (client.access_token()) {
        subject = token_subject(*client.access_token());
    }
    if (ledger->capture_id == job.session_id && ledger->campaign_id == job.campaign_id && subject &&
        *subject == ledger->actor_user_id) {
        json::Value context = json::Value::object();
        context["captureId"] = ledger->capture_id;
        context["ledger"] = ledger->to_json_value();
        return context;
    }
    log().warn("Capture ledger of session {} does not match this upload, sending without it",
               job.session_id);
    return std::nullopt;
}

}  // namespace

void wait_for_signal(UploadSignalReceiver& signal, std::chrono::steady_clock::duration pause) {
    // The deadline is taken before waiting, so the sleep after a close finishes the same `pause`
    // instead of adding a second one.
    const auto deadline = std::chrono::steady_clock::now() + pause;
    // Changed also covers a value sent right before the close; only a bare close keeps waiting.
    if (signal.wait_changed_for(pause) == WatchWait::Closed) {
        std::this_thread::sleep_until(deadline);
    }
}

std::int64_t retry_delay_secs(std::uint32_t complete_attempts) {
    // The shift is capped at 5 before shifting, so a large count cannot overflow: 0 gives 30, 1
    // gives 60, 4 gives 480, and 5 or more give 960, cut to 600 below.
    const std::int64_t delay = std::int64_t{30} << std::min<std::uint32_t>(complete_attempts, 5);
    return std::min<std::int64_t>(delay, 600);
}

CompleteFailure classify_complete_error(const AppError& error) {
    // Transport-level failures are retried with no note; any other non-API error is final.
    if (error.kind() == AppError::Kind::Http) {
        return {CompleteFailureKind::Retry, std::nullopt};
    }
    if (error.kind() != AppError::Kind::Api) {
        return {CompleteFailureKind::Permanent, std::nullopt};
    }
    // A missing status is read as 0, which the checks below retry.
    const std::uint16_t status = error.api_status().value_or(0);
    std::optional<std::string> note;
    bool retryable = false;
    // A null text or an unparsable body leaves retryable false and no note, so only the status
    // decides.
    if (const std::string* message = error.text()) {
        if (auto body = parse_complete_error_body(*message)) {
            retryable = body->retryable.value_or(false);
            if (body->session_note) {
                note = body->session_note->id;
            }
        }
    }
    // A retryable flag in the body wins over every status, even 404 or 410.
    if (retryable) {
        return {CompleteFailureKind::Retry, note};
    }
    if (status == 408 || status == 425 || status == 429) {
        return {CompleteFailureKind::Retry, note};
    }
    // The service no longer knows the upload, so the audio is sent again; any note in the body is
    // dropped.
    if (status == 404 || status == 410) {
        return {CompleteFailureKind::Reupload, std::nullopt};
    }
    // For example, 503 is retried with its note, while 400 falls through to a final failure.
    if (status == 0 || (status >= 500 && status <= 599)) {
        return {CompleteFailureKind::Retry, note};
    }
    return {CompleteFailureKind::Permanent, note};
}

void upload_entry(UploadQueue& queue, UploadClient& client, const QueueEntry& job,
                  const UploadEventSender& events, const UploadWorkerHooks& hooks) {
    log().info("Starting upload — session={} campaign={} file={}", job.session_id, job.campaign_id,
               job.file_path);
    // Two outcomes: an error from the store (logged, and the job is left as it was) or a bool
    // saying whether this worker won the claim.
    auto claimed = queue.mark_uploading(job.id);
    if (!claimed) {
        log().error("Failed to mark entry as uploading: {}", claimed.error().display());
        return;
    }
    if (!*claimed) {
        return;  // another worker took it, or it was deleted or finished meanwhile
    }
    step(hooks, "claimed");
    events.send(UploadEvent{UploadEvent::Kind::Uploading, job.session_id, {}, {}});

    std::string upload_id;
    // An upload id saved by an earlier attempt means the audio is already stored, so steps 1 and 2
    // are skipped and only complete is called again.
    if (job.upload_id) {
        upload_id = *job.upload_id;
        log().info("Audio already in storage — completing upload_id={} again (attempt {})",
                   upload_id, job.complete_attempts + 1);
    } else {
        // Opened with its length now; the bytes are streamed from disk during the upload.
        auto file = UploadFile::open(job.file_path);
        if (!file) {
            const std::string message = "Failed to read file: " + file.error();
            log().error("{}", message);
            fail_upload(queue, job, events, message);
            return;
        }
        log().info("File read OK — {} bytes", file->size());
        step(hooks, "read");

        // Jobs without a name get "Session " followed by their id.
        const std::string name = job.session_name ? *job.session_name : "Session " + job.session_id;
        ProcessingConfig config;
        config.options["sessionName"] = name;
        if (auto context = ledger_context_for_upload(job, client)) {
            config.options["recorder"] = std::move(*context);
        }
        log().info("Step 1: requesting presigned URL (transcription, name={})...", name);
        // The declared size is the length taken at open; the streamed upload fails if the file
        // ends before it.
        const PresignedRequest request{"session_" + job.session_id + ".mp3", "audio/mpeg",
                                       file->size(), job.campaign_id, std::move(config)};
        auto presigned = client.get_presigned_url(request);
        if (!presigned) {
            const std::string message =
                "Failed to get presigned URL: " + presigned.error().display();
            log().error("Step 1 FAILED: {}", message);
            fail_upload(queue, job, events, message);
            return;
        }
        log().info("Step 1 OK — upload_id={}", presigned->upload_id);
        step(hooks, "presigned");

        log().info("Step 2: uploading {} bytes to R2...", file->size());
        auto stored = client.upload_file_to_storage(presigned->presigned_url, "audio/mpeg", *file);
        if (!stored) {
            const std::string message = "Failed to upload to R2: " + stored.error().display();
            log().error("Step 2 FAILED: {}", message);
            fail_upload(queue, job, events, message);
            return;
        }
        log().info("Step 2 OK — R2 upload complete");
        step(hooks, "stored");
        file = std::unexpected(std::string());  // closed before the complete call

        upload_id = presigned->upload_id;
        // The job goes on to complete even if the id was not saved.
        if (auto saved = queue.set_upload_id(job.id, upload_id); !saved) {
            log().error("Failed to store the upload id (a retry will upload again): {}",
                        saved.error().display());
        }
        step(hooks, "upload_id_saved");
    }

    log().info("Step 3: completing upload (upload_id={})...", upload_id);
    auto completed = client.complete_upload(upload_id);
    if (completed) {
        step(hooks, "completed_remote");
        // An empty id stands for "no note" here and in record_session_note.
        const std::string note_id = completed->session_note ? completed->session_note->id : "";
        log().info("Step 3 OK — file_id={} note_id={}", completed->file_id.value_or("none"),
                   note_id);
        // The note first: a crash between the two then repeats the (idempotent) complete call
        // instead of losing the note id of a job already marked completed.
        record_session_note(queue, job, note_id);
        if (auto marked = queue.mark_completed(job.id); !marked) {
            log().error("Failed to mark entry as completed: {}", marked.error().display());
        }
        step(hooks, "marked_completed");
        events.send(UploadEvent{UploadEvent::Kind::Uploaded, job.session_id, {}, {}});
        // SessionCompleted is sent only when the service returned a note.
        if (!note_id.empty()) {
            events.send(
                UploadEvent{UploadEvent::Kind::SessionCompleted, job.session_id, {}, note_id});
        }
        log().info("Upload pipeline complete for session {}", job.session_id);
        return;
    }

    const std::string message = "Failed to complete upload: " + completed.error().display();
    log().error("Step 3 FAILED: {}", message);
    const auto verdict = classify_complete_error(completed.error());
    switch (verdict.kind) {
        case CompleteFailureKind::Permanent:
            // A note the service reported is kept in the session even though the job fails.
            if (verdict.note_id) record_session_note(queue, job, *verdict.note_id);
            fail_upload(queue, job, events, message);
            break;
        case CompleteFailureKind::Retry:
            if (verdict.note_id) record_session_note(queue, job, *verdict.note_id);
            retry_or_give_up(queue, job, events, message, false);
            break;
        case CompleteFailureKind::Reupload:
            // Reupload drops any note and forces the restart flag.
            retry_or_give_up(queue, job, events, message, true);
            break;
    }
}

void run_upload_worker(const std::shared_ptr<UploadQueue>& queue,
                       const std::optional<std::string>& access_token,
                       const UploadEventSender& events, UploadSignalReceiver signal,
                       UploadWorkerHooks hooks) {
    // The make_client hook replaces the client only when set; the start token is then applied to
    // whichever client was built.
    UploadClient client = hooks.make_client ? hooks.make_client() : new_upload_client();
    if (access_token) {
        client.set_access_token(access_token);
    }
    // Falls back to wait_for_signal when no pause hook is set.
    const auto pause =
        hooks.pause ? hooks.pause : [](UploadSignalReceiver& signal, std::chrono::seconds wait) {
            wait_for_signal(signal, wait);
        };
    auto stopped = [&] {
        log().info("Upload worker stopped");
        if (hooks.on_stopped) hooks.on_stopped();
    };
    log().info("Upload worker started");
    for (;;) {
        // Reads the signal and marks it seen; true asks the worker to stop once a pass finds
        // nothing left to do.
        const bool drain = signal.borrow_and_update();
        bool processed = false;
        bool waiting_for_token = false;
        auto due = queue->due_entries();
        if (!due) {
            // A failed listing leaves processed false, so a draining worker then asks has_due_work
            // whether to stop.
            log().error("Failed to get pending uploads: {}", due.error().display());
        } else {
            for (const auto& listed : *due) {
                // Only the job as listed: one changed since (taken, rescheduled, finished or
                // deleted by another worker or a command) is left alone.
                auto current = queue->get_entry(listed.id);
                if (!current) {
                    log().error("Failed to read upload job: {}", current.error().display());
                    // A read error counts as processed, so a draining worker does not stop on this
                    // pass.
                    processed = true;
                    continue;
                }
                // An entry that is gone or differs from the listed copy is skipped but still
                // counts as processed, so draining takes one more pass before it can end.
                if (!*current || **current != listed) {
                    processed = true;
                    continue;
                }
                if (hooks.fresh_token) {
                    // A fresh token is fetched before each job, and it may be empty.
                    client.set_access_token(hooks.fresh_token());
                }
                if (!client.access_token()) {
                    // Claiming it would only fail it; it stays pending for a signed-in worker.
                    waiting_for_token = true;
                    continue;
                }
                processed = true;
                upload_entry(*queue, client, listed, events, hooks);
            }
        }
        // The worker stops only when draining and no job was touched this pass: it stops at once
        // if some job lacked a token, and otherwise when the store reports nothing due or cannot
        // tell.
        if (drain && !processed) {
            if (waiting_for_token) {
                log().info("Upload worker shutting down (no access token, the jobs wait)");
                stopped();
                return;
            }
            auto work = queue->has_due_work();
            if (!work) {
                log().error("Failed to check for due uploads: {}", work.error().display());
            }
            if (!work || !*work) {
                log().info("Upload worker shutting down (all uploads drained)");
                stopped();
                return;
            }
        }
        // The pause also follows passes that did work, so passes run at most every kWorkerPause
        // unless the signal changes.
        pause(signal, kWorkerPause);
    }
}

}  // namespace ravlin::app
