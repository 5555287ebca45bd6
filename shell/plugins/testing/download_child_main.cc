// Test program: checks and downloads an update from a loopback server and reports its peak
// resident memory around the download.
//   plugins_download_child <manifest-url> <pubkey-base64> <download-folder>
// Prints "before <VmHWM kB>", "after <VmHWM kB>" and "bytes-rid <n>"; exit 1 on a failure.
#include <cstdio>
#include <fstream>
#include <future>
#include <string>

#include "shell/plugins/testing/child_logs.h"
#include "shell/plugins/updater/updater.h"

using namespace ravlin::fw::plugins;

namespace {

long peak_kb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmHWM:")) {
            return std::stol(line.substr(6));
        }
    }
    return -1;
}

PluginReply call(UpdaterPlugin& plugin, std::string_view command, const ravlin::json::Value& args) {
    std::promise<PluginReply> promise;
    plugin.handle(command, args, [&](PluginReply reply) { promise.set_value(std::move(reply)); });
    return promise.get_future().get();
}

}  // namespace

int main(int argc, char** argv) {
    ravlin::fw::plugins::testing::logs_to_stderr();
    if (argc != 4) {
        return 64;
    }
    UpdaterPlugin plugin({.endpoint = argv[1],
                          .pubkey = argv[2],
                          .current_version = "0.2.0",
                          .download_folder = argv[3],
                          .allow_loopback_http = true});
    PluginReply update = call(plugin, "check", ravlin::json::Value::object());
    if (!update || update->is_null()) {
        std::fprintf(stderr, "check failed\n");
        return 1;
    }
    std::printf("before %ld\n", peak_kb());
    PluginReply bytes = call(plugin, "download", {{"rid", (*update)["rid"]}});
    if (!bytes) {
        std::fprintf(stderr, "download failed: %s\n", bytes.error().dump().c_str());
        return 1;
    }
    std::printf("after %ld\n", peak_kb());
    std::printf("bytes-rid %lld\n", static_cast<long long>(bytes->get<std::int64_t>()));
    return 0;
}
