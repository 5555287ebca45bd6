// Single instance: the first process owns a lock and a Unix socket in a private folder of the
// user; a later process hands its deep links (none: an empty list, which shows the running window)
// over the socket and exits 0, before it touches the store (whose lock the first process holds) or
// shows anything. A later process whose hand-over failed ends with an error.
//
// Folder: $XDG_RUNTIME_DIR/app.ravlin.recorder when XDG_RUNTIME_DIR is absolute, else
// /tmp/app.ravlin.recorder-<uid>. Where that is no private folder of this user (another user made
// it first, in a shared runtime folder or in /tmp; a symlink; open to others; not to be made):
// <data folder>/instance. Each is created 0700 and used only when the folder opened is a real
// folder owned by us with no access for others; every process chooses alike, so a later one finds
// the first. Files: "instance.lock" (flock), "instance.sock". The socket is addressed through the
// opened folder, as /proc/self/fd/<n>/instance.sock: the folder checked is the folder used, and a
// folder path of any length fits sun_path's 108 bytes. Without /proc (a chroot, a minimal
// sandbox) it is addressed by the folder's path, used only when that fits sun_path and still
// leads to the folder opened (same device and inode); a longer path leaves such a process unable
// to listen or to hand over.
//
// Wire: the sender writes one frame, a 4-byte big-endian length (at most kMaxFrameBytes) and the
// JSON text {"links":[...]}; the receiver answers one byte, 'A' when it took the links. Both ends
// check the peer's uid (SO_PEERCRED) against their own and drop any other peer unanswered. Every
// read and write is bounded by a time-out. All descriptors are close-on-exec, so a restart
// (process.h) releases the lock.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace ravlin::fw::plugins {

inline constexpr std::size_t kMaxFrameBytes = std::size_t{64} * 1024;

struct InstanceOptions {
    // Empty: the folders above, in their order. Else this folder alone.
    std::filesystem::path folder{};
    // The uid of the process at the other end of a connected socket; nullopt when it cannot be
    // read. Default: SO_PEERCRED. Tests inject another uid.
    std::function<std::optional<uid_t>(int fd)> peer_uid{};
    // Bound of each connect, read and write.
    std::chrono::milliseconds io_timeout{2000};
};

struct InstanceError {
    std::string message{};  // never holds a link
    // Another instance runs (it holds the lock) but did not take the hand-over: start-up must not
    // go on.
    bool another_instance = false;
};

// Owned by the first process: accepts hand-overs on a thread of its own.
class InstanceServer {
  public:
    using LinkHandler = std::function<void(std::vector<std::string> links)>;

    // Takes the descriptors of the folder (O_PATH), the held lock and the listening socket.
    InstanceServer(int folder_fd, int lock_fd, int listen_fd, InstanceOptions options);
    InstanceServer(const InstanceServer&) = delete;
    InstanceServer& operator=(const InstanceServer&) = delete;
    // Stops and joins the thread, closes the socket (removing its file) and releases the lock.
    ~InstanceServer();

    // Starts accepting. `handler` runs on the server's thread ("instance-srv") for each accepted
    // hand-over, with the links as sent (the deep-link plugin filters them; empty when a later
    // process had none); it must not block for long. Hand-overs that arrive before `start` wait in
    // the socket's backlog. Once only.
    void start(LinkHandler handler);

  private:
    void serve();
    // A whole frame's JSON text arrived on `fd`: answers and hands the links to the handler.
    void finish(int fd, std::string_view text);

    const int m_folder_fd;
    const int m_lock_fd;
    const int m_listen_fd;
    const int m_wake_fd;
    const InstanceOptions m_options;
    LinkHandler m_handler;
    std::thread m_thread;
};

enum class InstanceRole {
    // No other instance runs: `server` holds the lock and the socket.
    Primary,
    // Another instance runs and took our links (or, without links, the request to show its
    // window): exit 0 now.
    HandedOver,
};

struct Acquired {
    InstanceRole role = InstanceRole::Primary;
    std::unique_ptr<InstanceServer> server;  // set for Primary only
};

// Start-up, main thread, before the store is opened. `links`: the deep links of our command line.
// An error carries no link: with `another_instance` the running instance did not take the
// hand-over; otherwise the folder, lock or socket is unusable and the caller may run alone.
std::expected<Acquired, InstanceError> acquire_instance(const std::vector<std::string>& links,
                                                        InstanceOptions options = {});

}  // namespace ravlin::fw::plugins
