// The plugins the page reaches through "plugin:<plugin>|<command>" invokes, as one object the
// shell owns: deep-link, opener, process and updater. ("plugin:event|..." is the shell's own.)
//
// Start-up order in the main program:
//   1. StartupImage::capture(argc, argv) first thing (before anything can replace the file).
//   2. acquire_instance(links_from_arguments(args)) (single_instance.h) before the store is
//      opened: HandedOver → exit 0; Primary → keep the server.
//   3. Build Plugins with the callbacks below; server->start(plugins.link_handler()).
//   4. In the set-up hook: register_scheme(executable, icons) (registration.h); on failure log
//      WARN "Deep link registration failed (non-fatal): {}" (target quillbox_lib).
//   5. When the page's first "plugin:event|listen" for "deep-link://new-url" arrives:
//      plugins.deep_link().attach(emitter) (it emits that event,
//      "deep-link://sign-in-while-signed-in" and "deep-link://unsolicited-sign-in"); after its
//      last unlisten: detach().
//
// Thread: `handle` on the main thread; replies may come from a plugin's worker thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "shell/plugins/deep_link/deep_link.h"
#include "shell/plugins/opener/opener.h"
#include "shell/plugins/plugin.h"
#include "shell/plugins/process/process.h"
#include "shell/plugins/updater/updater.h"

namespace ravlin::fw::plugins {

struct PluginsOptions {
    StartupImage image{};
    // True while a recording runs or is paused: restart and install are refused then.
    std::function<bool()> is_recording{};
    // True while a sign-in is stored: sign-in links are then ignored.
    std::function<bool()> is_signed_in{};
    // True while a sign-in the user started in this application is pending: only then are
    // sign-in links taken (DeepLinkPlugin::Options).
    std::function<bool()> is_sign_in_pending{};
    // Resolves "__CHANNEL__:<id>" arguments (the updater's download progress).
    PluginChannelResolver channels{};
    // Defaults: the configuration (config.h). Tests replace them.
    std::string updater_endpoint{};
    std::string updater_pubkey{};
    bool updater_allow_loopback_http = false;  // test seam only
    std::filesystem::path updater_download_folder{};
    OpenerPlugin::Backend opener{};
    // Default: exec_image (process.h).
    std::function<std::string(const std::filesystem::path&, const std::vector<std::string>&)>
        exec{};
};

class Plugins {
  public:
    explicit Plugins(const PluginsOptions& options);

    // True for the names handled here: "plugin:deep-link|…", "plugin:opener|…",
    // "plugin:process|…", "plugin:updater|…". The shell checks shell/permissions.h first.
    static bool handles(std::string_view command);

    // Runs one plugin invoke. `args` is the invoke's argument object. Every invoke gets exactly
    // one reply, except a successful restart (the process is replaced).
    void handle(std::string_view command, const json::Value& args, PluginResponder responder);

    DeepLinkPlugin& deep_link() { return m_deep_link; }

    // For InstanceServer::start: hands the links to the deep-link plugin. Any thread.
    std::function<void(std::vector<std::string>)> link_handler();

  private:
    DeepLinkPlugin m_deep_link;
    OpenerPlugin m_opener;
    ProcessPlugin m_process;
    UpdaterPlugin m_updater;
};

}  // namespace ravlin::fw::plugins
