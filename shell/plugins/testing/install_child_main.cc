// Test program: installs <payload> over <executable> and kills itself (SIGKILL) just before
// install step <step> (install.h's InstallStep as a number; -1: never).
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "shell/plugins/testing/child_logs.h"
#include "shell/plugins/updater/install.h"

using namespace ravlin::fw::plugins;

int main(int argc, char** argv) {
    ravlin::fw::plugins::testing::logs_to_stderr();
    if (argc != 4) {
        return 64;
    }
    const int kill_at = std::atoi(argv[3]);
    InstallHooks hooks;
    hooks.before = [kill_at](InstallStep step) {
        if (static_cast<int>(step) == kill_at) {
            std::raise(SIGKILL);
        }
    };
    auto installed = replace_executable(argv[1], argv[2], hooks);
    if (!installed) {
        std::fprintf(stderr, "%s\n", installed.error().c_str());
        return 1;
    }
    return 0;
}
