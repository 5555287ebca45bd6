// The set-up hook: runs once on the main thread when the event loop is ready, after the window
// "main" exists and before the page's first command is read. In order: the tray menu and its
// handlers, AppState, the deep-link scheme, and the resume of unfinished uploads.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "shell/framework.h"

namespace ravlin::app {
class AppState;
struct AppStateOptions;
}  // namespace ravlin::app

namespace ravlin::commands {
class Backend;
}

namespace ravlin::fw {

// Why AppState could not be built.
struct StateFailure {
    bool store_held = false;  // another running instance holds the store (nothing was touched)
    std::string display;      // the AppError's display text
};

struct SetupParts {
    // AppState::create (blocks on disk).
    std::function<std::expected<std::shared_ptr<app::AppState>, StateFailure>()> create_state;
    // The deep-link plugin's scheme registration; empty: nothing to register.
    std::function<std::expected<void, std::string>()> register_deep_link;
    // When the store holds unfinished jobs and the user is signed in: logs it and starts their
    // resume on a thread of its own (not awaited). An error is dropped without a message.
    std::function<void(const std::shared_ptr<app::AppState>&)> resume_uploads;
};

// The hook. `state` receives the new AppState (the commands' shared state). A store held by a
// running instance that this process could not hand over to ends it with 1 after one line on
// standard error (it touches nothing); any other failure is the hook's error, after "FATAL: Failed
// to initialize app state: {}" on standard error and in the log.
std::expected<void, std::string> setup_app(App& app, const SetupParts& parts,
                                           std::shared_ptr<app::AppState>& state);

// The window's parts: create_state opens the back end with `options` into `backend` (which
// outlives the parts), register_deep_link registers the scheme for `executable`, resume_uploads
// is the back end's.
SetupParts backend_setup_parts(const std::filesystem::path& executable,
                               const app::AppStateOptions& options,
                               std::unique_ptr<commands::Backend>& backend);

}  // namespace ravlin::fw
