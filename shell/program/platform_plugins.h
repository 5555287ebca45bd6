// The platform plugins (shell/plugins) in the window: their "plugin:…|…" commands behind the
// permission tables (shell/permissions.h), their replies and channel messages through the page
// transport, and the deep-link event while the page listens to it.
//
// Thread: built and installed on the main thread before the window exists; `link_handler` runs on
// the single-instance server's thread.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "app/state.h"
#include "shell/framework.h"
#include "shell/plugins/deep_link/registration.h"
#include "shell/plugins/plugins.h"

namespace ravlin::fw {

class PlatformPlugins {
  public:
    // `options.channels` is replaced: channels go to the page through the framework's outbox.
    explicit PlatformPlugins(plugins::PluginsOptions options);
    PlatformPlugins(const PlatformPlugins&) = delete;
    PlatformPlugins& operator=(const PlatformPlugins&) = delete;
    ~PlatformPlugins() = default;

    // The framework's plugins, in start-up order: deep link, opener, process, updater. Each
    // installs the commands of its plugin that the permission table (shell/permissions.h) allows
    // and the plugins implement; the deep-link one also attaches the plugin's
    // new-URL event while the page has a listener of it.
    std::vector<Plugin> framework_plugins();

    // For InstanceServer::start: links handed over by a later process (none when it had none).
    // Each hand-over also shows the window "main". Any thread.
    std::function<void(std::vector<std::string>)> link_handler() {
        return [this, deliver = m_plugins.link_handler()](std::vector<std::string> links) {
            deliver(std::move(links));
            if (App* app = m_app.load()) app->show_main_window();
        };
    }

  private:
    void install(std::string_view plugin, InvokeRouter& router, App& app);
    void follow_new_url_listeners(App& app);

    std::atomic<App*> m_app{nullptr};
    bool m_attached = false;  // main thread
    plugins::Plugins m_plugins;
};

// The core state as the plugins read it: stored by the set-up hook once the state exists, read
// from any thread.
using SharedAppState = std::atomic<std::shared_ptr<app::AppState>>;

// Points the plugins' questions at the core state: "recording" while a capture runs or a stop is
// still finishing (joining, ledger, job), so that restart and install wait for both; "signed in"
// while a sign-in is stored; "sign-in pending" while AppState::sign_in_pending. All are false
// before the state exists. `state` outlives the plugins.
void connect_app_state(plugins::PluginsOptions& options, const SharedAppState& state);

// The set-up hook's deep-link step (SetupParts::register_deep_link): the scheme registered for
// `executable` with the window and tray icons; the failure's text.
std::expected<void, std::string> register_deep_link_scheme(const std::filesystem::path& executable);

// The window and tray icons as PNG files, for the deep-link scheme's registration.
struct SchemeIconFiles {
    std::vector<std::string> png;  // 32 and 512 pixels
    [[nodiscard]] std::vector<plugins::SchemeIcon> icons() const;
};
SchemeIconFiles scheme_icon_files();

}  // namespace ravlin::fw
