// Test program: one process of the single-instance hand-over.
//   plugins_instance_child [--without-proc] <folder> <links-to-wait-for> [link...]
// <folder> "-": the folder acquire_instance chooses itself (from the environment).
// --without-proc: runs in a mount namespace of its own in which /proc is not mounted; prints
// "no-namespace <why>" (exit 3) where that cannot be made.
// Prints "primary" (then "link <url>" per received link and "activated" per hand-over without
// links, exiting 0 after that count), or "handed-over" (exit 0), "error" (exit 2, with
// "another-instance" when one runs).
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shell/plugins/deep_link/deep_link.h"
#include "shell/plugins/deep_link/single_instance.h"
#include "shell/plugins/testing/child_logs.h"

using namespace ravlin::fw::plugins;

namespace {

// Takes /proc away from this process alone (a chroot or a minimal sandbox without it): a private
// mount namespace, /proc detached in it, else covered by an empty tmpfs. Needs a process that is
// still single-threaded. The destructor brings /proc back: the leak check at exit reads
// /proc/<pid>/task.
class ProcHidden {
  public:
    ProcHidden() : m_refused(hide()) {}
    ProcHidden(const ProcHidden&) = delete;
    ProcHidden& operator=(const ProcHidden&) = delete;
    // Only what was done in the private namespace is undone.
    ~ProcHidden() {
        const bool back =
            m_hidden == Hidden::Not ||
            (m_hidden == Hidden::Detached
                 ? ::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) == 0
                 : ::umount2("/proc", MNT_DETACH) == 0);
        if (!back) std::fprintf(stderr, "cannot bring /proc back: %s\n", std::strerror(errno));
    }

    // Why /proc could not be hidden; nullopt when it is.
    [[nodiscard]] const std::optional<std::string>& refused() const { return m_refused; }

  private:
    std::optional<std::string> hide() {
        auto failed = [](const char* step) {
            return std::string(step) + ": " + std::strerror(errno);
        };
        if (::unshare(CLONE_NEWNS) != 0) return failed("unshare");
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            return failed("private mounts");
        }
        if (::umount2("/proc", MNT_DETACH) == 0) {
            m_hidden = Hidden::Detached;
        } else if (::mount("none", "/proc", "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC,
                           "size=16k") == 0) {
            m_hidden = Hidden::Covered;
        } else {
            return failed("hiding /proc");
        }
        if (::access("/proc/self", F_OK) == 0) return "/proc/self is still there";
        return std::nullopt;
    }

    enum class Hidden { Not, Detached, Covered };
    Hidden m_hidden = Hidden::Not;  // before m_refused: set while m_refused is made
    std::optional<std::string> m_refused;
};

}  // namespace

int main(int argc, char** argv) {
    ravlin::fw::plugins::testing::logs_to_stderr();
    std::optional<ProcHidden> hidden;
    if (argc > 1 && std::string(argv[1]) == "--without-proc") {
        hidden.emplace();
        if (hidden->refused()) {
            std::printf("no-namespace %s\n", hidden->refused()->c_str());
            return 3;
        }
        --argc;
        ++argv;
    }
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
