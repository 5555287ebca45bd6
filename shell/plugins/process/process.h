// The process plugin's "restart": the program starts anew by exec of the executable path saved at
// start-up, with the command line it was started with minus its deep links (a one-time code must
// not be handled twice). Every descriptor is made close-on-exec first, so the store and
// single-instance locks are released to the new image. Refused while a recording runs.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "shell/plugins/plugin.h"

namespace ravlin::fw::plugins {

// What start-up saves before anything can replace the executable file: /proc/self/exe and the
// command line.
struct StartupImage {
    std::filesystem::path executable{};
    std::vector<std::string> arguments{};  // argv[0] first

    static StartupImage capture(int argc, const char* const* argv);
};

inline constexpr std::string_view kRefusedWhileRecording =
    "Cannot restart while a recording is running";

class ProcessPlugin {
  public:
    struct Options {
        StartupImage image{};
        // True while a recording runs or is paused. Unset: never.
        std::function<bool()> is_recording{};
        // Replaces the process; returns only on failure, with the error text. Default:
        // exec_image. Tests record the call instead.
        std::function<std::string(const std::filesystem::path&, const std::vector<std::string>&)>
            exec{};
    };

    explicit ProcessPlugin(Options options);

    // "restart": refused while recording; otherwise does not return on success (no reply is
    // sent: the page goes with the process). "exit" and every other name: not found. Main thread.
    void handle(std::string_view command, const json::Value& args,
                const PluginResponder& responder);

    // The restart without the plugin command (after an update install). Returns the error text.
    std::expected<void, std::string> restart();

  private:
    Options m_options;
};

// Marks every descriptor above 2 close-on-exec and execs `executable` with `arguments`. Returns
// the error text when exec fails (the descriptors then stay close-on-exec).
std::string exec_image(const std::filesystem::path& executable,
                       const std::vector<std::string>& arguments);

}  // namespace ravlin::fw::plugins
