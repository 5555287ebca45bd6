// The opener plugin: "open_url" hands a URL of the opener scope (shell/permissions.h) to the
// desktop's default handler; "reveal_item_in_dir" shows files in the file manager over the
// org.freedesktop.FileManager1 D-Bus interface. No shell and no program named by the page runs.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "shell/plugins/plugin.h"

namespace ravlin::fw::plugins {

class OpenerPlugin {
  public:
    // The platform calls, injectable: tests record them. Each answers an error text on failure.
    struct Backend {
        // Default: g_app_info_launch_default_for_uri.
        std::function<std::expected<void, std::string>(const std::string& url)> launch_uri{};
        // Default: FileManager1.ShowItems on the session bus with file:// URIs.
        std::function<std::expected<void, std::string>(const std::vector<std::string>& uris)>
            show_items{};
    };

    OpenerPlugin();
    explicit OpenerPlugin(Backend backend);

    // "open_url" {url, with?}: refused unless the URL is in the opener scope; a `with` (a program
    // chosen by the page) is refused. "reveal_item_in_dir" {paths: [absolute paths]} (or {path}):
    // refused unless every path is absolute and exists. Main thread; the launch is brief.
    void handle(std::string_view command, const json::Value& args,
                const PluginResponder& responder);

    // Opens `url` in the desktop's default handler when it is in the opener scope; the error
    // text otherwise. What "open_url" does after its argument checks.
    std::expected<void, std::string> open_url(const std::string& url);

  private:
    Backend m_backend;
};

}  // namespace ravlin::fw::plugins
