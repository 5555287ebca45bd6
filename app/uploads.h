// Starting upload workers from the core: the worker a stop starts, the start-up task that resumes
// unfinished uploads, and the set-up hook's step that launches it. The worker itself
// (app/upload/worker.h) knows only the store and its token; these give it the token upkeep of
// AppState.
//
// Thread: any; none blocks on the network except auto_resume_uploads, which runs a worker to its
// end on the calling thread.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "app/app_error.h"
#include "app/upload/worker.h"

namespace ravlin::app {

class AppState;

enum class WorkerStart {
    Started,  // the worker runs on its own detached thread
    NoToken,  // no access token: nothing started (WARN), the jobs wait for a sign-in
};

// Starts run_upload_worker on a detached thread named "upload-worker" (with a catch-all), making
// the token of `state` valid before each job. A thread that cannot be created is an error
// (Recording, logged), and nothing runs.
std::expected<WorkerStart, AppError> start_upload_worker(const std::shared_ptr<AppState>& state,
                                                         std::optional<std::string> access_token,
                                                         UploadEventSender events,
                                                         UploadSignalReceiver signal,
                                                         UploadWorkerHooks hooks = {});

// The start-up task (blocks for the worker's whole life): makes the token valid, then runs the
// worker with it. Without a token after that (signed out, or a failed renewal) no worker runs:
// the jobs wait for the next sign-in.
// `state` is let go before the worker runs (the worker reaches it only through a weak handle).
void auto_resume_uploads(std::shared_ptr<AppState> state, const UploadEventSender& events,
                         UploadSignalReceiver signal, UploadWorkerHooks hooks = {});

// The set-up hook's resume step: when the store holds an unfinished job and the user is signed
// in, INFO "Found pending uploads from previous session, starting upload worker", a new signal in
// the slot (never set true) and auto_resume_uploads on a detached thread "upload-resume". True
// when it was started; an error when the store cannot be read or the thread cannot be created.
std::expected<bool, AppError> resume_unfinished_uploads(const std::shared_ptr<AppState>& state,
                                                        UploadWorkerHooks hooks = {});

}  // namespace ravlin::app
