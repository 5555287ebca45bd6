// Test program: restarts itself once through the process plugin with a descriptor left open
// without close-on-exec, then reports what the new image got.
//   plugins_restart_child <marker-file> [args...]
// First run: creates the marker and restarts. Second run: prints "args <n>" and one line per
// argument, then "fds" and the descriptors above 2 it inherited.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "shell/plugins/process/process.h"
#include "shell/plugins/testing/child_logs.h"

using namespace ravlin::fw::plugins;

int main(int argc, char** argv) {
    ravlin::fw::plugins::testing::logs_to_stderr();
    if (argc < 2) {
        return 64;
    }
    if (::access(argv[1], F_OK) != 0) {
        const int marker = ::open(argv[1], O_CREAT | O_WRONLY, 0600);  // deliberately inheritable
        const int leaked = ::open("/dev/null", O_RDONLY);
        if (marker < 0 || leaked < 0) {
            return 65;
        }
        ProcessPlugin plugin({.image = StartupImage::capture(argc, argv)});
        auto restarted = plugin.restart();
        std::fprintf(stderr, "restart failed: %s\n", restarted.error().c_str());
        return 66;
    }
    std::printf("args %d\n", argc);
    for (int i = 1; i < argc; ++i) {
        std::printf("%s\n", argv[i]);
    }
    std::printf("fds\n");
    DIR* folder = ::opendir("/proc/self/fd");
    const int own = ::dirfd(folder);
    while (dirent* entry = ::readdir(folder)) {
        const int fd = std::atoi(entry->d_name);
        if (entry->d_name[0] != '.' && fd > 2 && fd != own) {
            std::printf("%d\n", fd);
        }
    }
    ::closedir(folder);
    return 0;
}
