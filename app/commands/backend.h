// The back end as a program runs it: the core state, finished where an earlier run left sessions
// incomplete, the command runtime that serves its commands, and the exit that keeps a running
// recording's last chunk. The window and the headless driver each own one; what stays theirs is
// the transport in front of dispatch().
#pragma once

#include <expected>
#include <memory>

#include "app/commands/bridge.h"
#include "app/state.h"

namespace ravlin::commands {

class Backend {
  public:
    // AppState::create (blocks on disk), then AppState::finish_incomplete_sessions and the task
    // runtime's threads. The state's failure is returned as it came.
    static std::expected<std::unique_ptr<Backend>, app::StartupError> open(
        app::AppStateOptions options);

    Backend(const Backend&) = delete;
    Backend& operator=(const Backend&) = delete;
    // A running capture is ended without finishing its session (its last chunk is written; the
    // session stays for finish_incomplete_sessions of the next start), even while an upload worker
    // still holds the state; then the runtime is shut down. Blocks until both are done: call it on
    // the thread that opened the back end, never on one of the runtime's.
    ~Backend();

    // The start-up resume of unfinished uploads (app::resume_unfinished_uploads with the options'
    // upload hooks); a failure is logged at WARN and dropped. Does not wait for the uploads.
    void resume_uploads();

    // dispatch_command on this back end's state and runtime: any thread, never waits.
    bool dispatch(Invoke invoke, Responder responder);

    // The state the commands share (for the window's plugins).
    [[nodiscard]] const std::shared_ptr<app::AppState>& state() const { return m_state; }

  private:
    Backend(std::shared_ptr<app::AppState> state, app::UploadWorkerHooks upload_hooks);

    std::shared_ptr<app::AppState> m_state;
    app::UploadWorkerHooks m_upload_hooks;
    CommandRuntime m_runtime;
};

}  // namespace ravlin::commands
