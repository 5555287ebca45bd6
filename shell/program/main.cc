// ravlin-recorder: the desktop application.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include "app/commands/backend.h"
#include "common/data_dirs.h"
#include "common/log.h"
#include "common/log_targets.h"
#include "shell/assets/asset_table.h"
#include "shell/config.h"
#include "shell/gtk/gtk_framework.h"
#include "shell/media/asset_scope.h"
#include "shell/plugins/config.h"
#include "shell/plugins/deep_link/deep_link.h"
#include "shell/plugins/deep_link/single_instance.h"
#include "shell/plugins/opener/opener.h"
#include "shell/program/platform_plugins.h"
#include "shell/program/setup_app.h"
#include "shell/transport/outbox.h"

namespace {

using namespace ravlin;

spdlog::logger& logger() { return log::logger(log::target::kApp); }

// --service-origin URL: an http origin on a loopback address (the tests' fake web service) in
// place of the built-in account and upload services, as the headless driver takes it.
app::AppStateOptions state_options(const std::vector<std::string>& arguments) {
    app::AppStateOptions options;
    for (std::size_t i = 0; i + 1 < arguments.size(); ++i) {
        if (arguments[i] != "--service-origin") continue;
        auto used = options.use_service_origin(arguments[i + 1]);
        if (used) break;
        logger().error("{}", used.error());
    }
    return options;
}

// The command layer's channel packets go to the page through the framework's outbox.
class OutboxChannels : public commands::ChannelSink {
  public:
    explicit OutboxChannels(fw::Framework& framework) : m_framework(framework) {}
    bool deliver(std::uint32_t callback_id, std::string payload_json) override {
        return m_framework.app().outbox().deliver(callback_id, payload_json);
    }

  private:
    fw::Framework& m_framework;
};

}  // namespace

int main(int argc, char** argv) {
    // Before anything can replace the executable file (an update, a restart).
    const auto image = fw::plugins::StartupImage::capture(argc, argv);
    log::install_or_die(log::Filter::from_environment(), log::colour_from_environment());

    // Copied above: a sign-in code or session id does not stay in /proc/<pid>/cmdline.
    fw::plugins::hide_link_arguments(argc, argv);

    // Before the store is opened and before any window: a later process hands its links (none:
    // the running one shows its window) to the running one and ends.
    const std::vector<std::string> arguments(image.arguments.begin() + (argc > 0 ? 1 : 0),
                                             image.arguments.end());
    std::unique_ptr<fw::plugins::InstanceServer> instance;
    if (auto acquired =
            fw::plugins::acquire_instance(fw::plugins::links_from_arguments(arguments))) {
        if (acquired->role == fw::plugins::InstanceRole::HandedOver) {
            logger().info("Handed over to the running instance");
            return 0;
        }
        instance = std::move(acquired->server);
    } else if (acquired.error().another_instance) {
        const std::string text =
            fmt::format("Another instance is running but did not take the hand-over: {}",
                        acquired.error().message);
        std::fprintf(stderr, "%s\n", text.c_str());
        logger().error("{}", text);
        return 1;
    } else {
        logger().warn("Single instance unavailable: {}", acquired.error().message);
    }

    const app::AppStateOptions app_options = state_options(arguments);
    fw::GtkOptions options;
    // The page's own account requests go where the back end's go.
    if (app_options.auth_endpoints) {
        options.service_origin = app_options.auth_endpoints->workers_url;
    }
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--automation") == 0) options.automation = true;
    }
    if (auto data = data_dirs::data_folder(), app_data = data_dirs::app_data_folder();
        data && app_data) {
        options.scope = fw::AssetScope::for_data_folders(*data, *app_data);
        options.website_data_dir = fw::web_view_data_folder(*app_data).string();
    }
    // Links the page opens in a new window (or with Ctrl or Shift) go to the system browser.
    options.open_external =
        [opener = std::make_shared<fw::plugins::OpenerPlugin>()](const std::string& url) {
            if (auto opened = opener->open_url(url); !opened) logger().warn("{}", opened.error());
        };
    auto framework = fw::make_gtk_framework(std::move(options));

    // Set on the main thread by the set-up hook; read by the plugins from any thread.
    fw::SharedAppState shared_state;
    fw::plugins::PluginsOptions plugin_options;
    plugin_options.image = image;
    fw::connect_app_state(plugin_options, shared_state);
    plugin_options.updater_endpoint = std::string(fw::plugins::kUpdaterEndpoint);
    plugin_options.updater_pubkey = std::string(fw::plugins::kUpdaterPubkey);
    fw::PlatformPlugins plugins(std::move(plugin_options));
    if (instance) instance->start(plugins.link_handler());

    std::unique_ptr<commands::Backend> backend;
    const auto parts = fw::backend_setup_parts(image.executable, app_options, backend);
    auto channels = std::make_shared<OutboxChannels>(*framework);
    fw::StartParts start;
    start.plugins = plugins.framework_plugins();
    start.setup = [&](fw::App& app) {
        std::shared_ptr<app::AppState> state;
        auto done = fw::setup_app(app, parts, state);
        shared_state.store(state);
        return done;
    };
    // Main loop: the set-up hook has opened the back end before the page's first invoke is read.
    start.commands = [&backend, channels](std::string name, std::string args_json,
                                          fw::ReplyFn reply) {
        if (!backend) {
            reply(false, fw::refusal_json("the application is not ready"));
            return;
        }
        commands::Invoke invoke{name, std::move(args_json), {"main window", channels}};
        commands::Responder responder(std::move(name),
                                      [reply = std::move(reply)](commands::Reply answer) {
                                          reply(answer.ok, std::move(answer.json));
                                      });
        backend->dispatch(std::move(invoke), std::move(responder));
    };
    start.build_context = [] {
        return fw::Context{std::string(fw::config::kIdentifier), fw::embedded_assets().size()};
    };
    const int code = fw::start_app(*framework, std::move(start));
    // The hand-over thread calls into the plugins and the framework: it goes first.
    instance.reset();
    // A running capture's last chunk is written; then the runtime ends.
    backend.reset();
    return code;
}
