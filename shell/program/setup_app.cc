/*
 * Runs the set-up steps in a fixed order (tray menu, AppState, deep-link registration, upload
 * resume) and builds the SetupParts that carry them out through a commands::Backend. setup_app
 * reports a tray or deep-link failure only in the log. A failed AppState either asks the app to
 * exit with 1, when the store is held elsewhere, or becomes the returned error, and in both cases
 * the later steps are skipped. backend_setup_parts ties the state and resume closures to the
 * caller's `backend` pointer: create_state fills it and resume_uploads dereferences it, so resume
 * may only run after a successful create_state, which setup_app keeps.
 */
#include "shell/program/setup_app.h"

#include <cstdio>

#include "app/commands/backend.h"
#include "common/log.h"
#include "common/log_targets.h"
#include "shell/program/platform_plugins.h"

namespace ravlin::fw {
namespace {

// Every message of this file goes to the app log target.
spdlog::logger& logger() { return log::logger(log::target::kApp); }

}  // namespace

std::expected<void, std::string> setup_app(App& app, const SetupParts& parts,
                                           std::shared_ptr<app::AppState>& state) {
    // The handlers capture `app` by reference, so `app` must outlive any later call of the menu or
    // activate callback.
    auto tray = app.tray().set_menu(
        {{"show", "Show"}, {"toggle_recording", "Start Recording"}, {"quit", "Quit"}},
        [&app](std::string_view id) {
            if (id == "show") {
                app.show_main_window();
            } else if (id == "toggle_recording") {
                logger().info("Toggle recording from tray");
            } else if (id == "quit") {
                app.exit(0);
            }
        },
        [&app] { app.show_main_window(); });
    // A tray failure is not fatal; set-up goes on to the state.
    if (!tray) logger().error("Failed to setup tray: {}", tray.error());

    auto created = parts.create_state();
    if (!created) {
        // The hook asks for exit 1 and still reports success, so its caller adds no fatal line of
        // its own; `state` stays unset and the deep-link and resume steps are skipped.
        if (created.error().store_held) {
            // A running instance owns the store, yet this process came this far: its links were
            // not handed over (that instance listens in another folder, or there was no folder to
            // meet in). An exit 0 would tell whoever opened the link that it was taken.
            const std::string text =
                "Another instance is running and holds the store, but this one could not hand "
                "over to it";
            std::fprintf(stderr, "%s\n", text.c_str());
            logger().error("{}", text);
            app.exit(1);
            return {};
        }
        const std::string text =
            "FATAL: Failed to initialize app state: " + created.error().display;
        std::fprintf(stderr, "%s\n", text.c_str());
        logger().error("{}", text);
        // Written to standard error and the log here, and also returned, so the caller may report
        // it a second time.
        return std::unexpected(created.error().display);
    }
    // Stored before resume so that resume_uploads gets the same pointer.
    state = std::move(*created);

    // An empty function means there is nothing to register; a failed registration is only a
    // warning.
    if (parts.register_deep_link) {
        if (auto registered = parts.register_deep_link(); !registered) {
            logger().warn("Deep link registration failed (non-fatal): {}", registered.error());
        }
    }

    if (parts.resume_uploads) parts.resume_uploads(state);
    return {};
}

SetupParts backend_setup_parts(const std::filesystem::path& executable,
                               const app::AppStateOptions& options,
                               std::unique_ptr<commands::Backend>& backend) {
    SetupParts parts;
    // `options` is copied into the closure while `backend` is captured by reference, so the
    // caller's pointer must outlive the returned parts.
    parts.create_state =
        [options, &backend]() -> std::expected<std::shared_ptr<app::AppState>, StateFailure> {
        auto opened = commands::Backend::open(options);
        if (!opened) {
            // Only the StoreHeld kind sets store_held; every other kind takes the fatal path with
            // the error's display text.
            return std::unexpected(
                StateFailure{opened.error().kind == app::StartupError::Kind::StoreHeld,
                             opened.error().error.display()});
        }
        backend = std::move(*opened);
        // The returned state is the backend's own, so the `state` filled in by setup_app shares
        // it.
        return backend->state();
    };
    parts.register_deep_link = [executable] { return register_deep_link_scheme(executable); };
    // Ignores its argument and uses `backend`, which stays null unless create_state succeeded
    // first.
    parts.resume_uploads = [&backend](const std::shared_ptr<app::AppState>&) {
        backend->resume_uploads();
    };
    return parts;
}

}  // namespace ravlin::fw
