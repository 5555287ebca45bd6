#include "app/commands/backend.h"

#include "app/uploads.h"
#include "common/log.h"
#include "common/log_targets.h"

namespace ravlin::commands {

std::expected<std::unique_ptr<Backend>, app::StartupError> Backend::open(
    app::AppStateOptions options) {
    app::UploadWorkerHooks upload_hooks = options.upload_hooks;
    auto state = app::AppState::create(std::move(options));
    if (!state) return std::unexpected(std::move(state.error()));
    (*state)->finish_incomplete_sessions();
    return std::unique_ptr<Backend>(new Backend(std::move(*state), std::move(upload_hooks)));
}

Backend::Backend(std::shared_ptr<app::AppState> state, app::UploadWorkerHooks upload_hooks)
    : m_state(std::move(state)), m_upload_hooks(std::move(upload_hooks)) {}

Backend::~Backend() {
    // An upload worker may still hold the state: the recording's last chunk is written here, not
    // left to the state's destructor, while the runtime's event bridges still send its events.
    m_state->end_capture_at_exit();
    m_runtime.shutdown();
}

void Backend::resume_uploads() {
    if (auto resumed = app::resume_unfinished_uploads(m_state, m_upload_hooks); !resumed) {
        log::logger(log::target::kCommands)
            .warn("Upload resume not started: {}", resumed.error().display());
    }
}

bool Backend::dispatch(Invoke invoke, Responder responder) {
    return dispatch_command(m_state, std::move(invoke), std::move(responder), m_runtime);
}

}  // namespace ravlin::commands
