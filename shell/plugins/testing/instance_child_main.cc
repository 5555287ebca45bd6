// Test program: one process of the single-instance hand-over.
//   plugins_instance_child <folder> <links-to-wait-for> [link...]
// <folder> "-": the folder acquire_instance chooses itself (from the environment).
// Prints "primary" (then "link <url>" per received link and "activated" per hand-over without
// links, exiting 0 after that count), or "handed-over" (exit 0), "error" (exit 2, with
// "another-instance" when one runs).
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "shell/plugins/deep_link/deep_link.h"
#include "shell/plugins/deep_link/single_instance.h"
#include "shell/plugins/testing/child_logs.h"

using namespace ravlin::fw::plugins;

int main(int argc, char** argv) {
    ravlin::fw::plugins::testing::logs_to_stderr();
    if (argc < 3) {
        return 64;
    }
    InstanceOptions options;
    if (std::string(argv[1]) != "-") options.folder = argv[1];
    const int wanted = std::atoi(argv[2]);
    std::vector<std::string> links(argv + 3, argv + argc);
    hide_link_arguments(argc, argv);  // as the program does once it has its links
    auto acquired = acquire_instance(links, options);
    if (!acquired) {
        std::printf("error%s %s\n", acquired.error().another_instance ? " another-instance" : "",
                    acquired.error().message.c_str());
        return 2;
    }
    if (acquired->role == InstanceRole::HandedOver) {
        std::printf("handed-over\n");
        return 0;
    }
    std::mutex mutex;
    std::condition_variable done;
    int received = 0;
    acquired->server->start([&](const std::vector<std::string>& got) {
        std::lock_guard lock(mutex);
        for (const std::string& link : got) {
            std::printf("link %s\n", link.c_str());
            ++received;
        }
        if (got.empty()) {
            std::printf("activated\n");
            ++received;
        }
        std::fflush(stdout);
        done.notify_all();
    });
    std::printf("primary\n");
    std::fflush(stdout);
    std::unique_lock lock(mutex);
    done.wait(lock, [&] { return received >= wanted; });
    return 0;
}
