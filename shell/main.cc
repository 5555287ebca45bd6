// ravlin-recorder: the desktop application.
#include <cstring>
#include <string>

#include "app/commands/bridge.h"
#include "app/state.h"
#include "app/uploads.h"
#include "common/data_dirs.h"
#include "common/log.h"
#include "shell/assets/asset_table.h"
#include "shell/config.h"
#include "shell/gtk/gtk_framework.h"
#include "shell/setup_app.h"
#include "shell/transport/outbox.h"

namespace {

using namespace ravlin;

fw::SetupParts setup_parts() {
    fw::SetupParts parts;
    // Turns a failed AppState::create into a StateFailure whose flag is true only for a StoreHeld
    // error, together with the error's display text.
    parts.create_state = []() -> std::expected<std::shared_ptr<app::AppState>, fw::StateFailure> {
        auto state = app::AppState::create();
        if (!state) {
            return std::unexpected(
                fw::StateFailure{state.error().kind == app::StartupError::Kind::StoreHeld,
                                 state.error().error.display()});
        }
        return std::move(*state);
    };
    // The result of resuming is discarded, so a failure there does not make setup fail.
    parts.resume_uploads = [](const std::shared_ptr<app::AppState>& state) {
        (void)app::resume_unfinished_uploads(state);
    };
    return parts;
}

// The command layer's channel packets go to the page through the framework's outbox.
class OutboxChannels : public commands::ChannelSink {
  public:
    explicit OutboxChannels(fw::Framework& framework) : m_framework(framework) {}
    // Passes the outbox's result back to the command layer unchanged.
    bool deliver(std::uint32_t callback_id, std::string payload_json) override {
        return m_framework.app().outbox().deliver(callback_id, std::move(payload_json));
    }

  private:
    fw::Framework& m_framework;
};

}  // namespace

int main(int argc, char** argv) {
    log::install_or_die(log::Filter::from_environment(), log::colour_from_environment());

    fw::GtkOptions options;
    // Only the exact argument --automation is recognised, at any position; every other argument is
    // ignored.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--automation") == 0) options.automation = true;
    }
    // Both folders must resolve. If either is missing, the options keep their default scope and
    // web view data folder.
    if (auto data = data_dirs::data_folder(), app_data = data_dirs::app_data_folder();
        data && app_data) {
        options.scope = fw::AssetScope::for_data_folders(*data, *app_data);
        options.website_data_dir = (*app_data / "webview").string();
    }
    auto framework = fw::make_gtk_framework(std::move(options));

    // Filled in by the set-up hook, which receives it by reference; until then every command is
    // refused below.
    std::shared_ptr<app::AppState> state;
    commands::CommandRuntime runtime;
    const auto parts = setup_parts();
    auto channels = std::make_shared<OutboxChannels>(*framework);
    fw::StartParts start;
    start.setup = [&](fw::App& app) { return fw::setup_app(app, parts, state); };
    // Main loop: the set-up hook has made the state before the page's first invoke is read.
    start.commands = [&state, &runtime, channels](std::string name, std::string args_json,
                                                  fw::ReplyFn reply) {
        if (!state) {
            reply(false, fw::refusal_json("the application is not ready"));
            return;
        }
        // The name is copied here because the next statement moves it into the responder.
        commands::Invoke invoke{name, std::move(args_json), {"main window", channels}};
        // Adapts the command layer's Reply to the transport's answer function, passing its ok flag
        // and JSON through.
        commands::Responder responder(std::move(name),
                                      [reply = std::move(reply)](commands::Reply answer) {
                                          reply(answer.ok, std::move(answer.json));
                                      });
        commands::dispatch_command(state, std::move(invoke), std::move(responder), runtime);
    };
    start.build_context = [] {
        return fw::Context{std::string(fw::config::kIdentifier), fw::embedded_assets().size()};
    };
    // Blocks until the application quits. The command runtime is shut down only after that, while
    // the state and channels captured above still exist.
    const int code = fw::start_app(*framework, std::move(start));
    runtime.shutdown();
    return code;
}
