/*
 * Decides at start-up whether this process is the one running instance or must pass its deep links
 * to one that already runs. acquire_instance opens a private per-user folder and tries a
 * non-blocking flock on its lock file. If it gets the lock, it binds a Unix socket in that folder
 * and hands the descriptors to an InstanceServer. If not, it connects to that socket, sends one
 * length-prefixed JSON frame and waits for a one-byte answer. InstanceServer::start runs serve on
 * its own thread: a poll loop that accepts same-uid peers, gathers each peer's frame until it is
 * whole or its deadline passes, and passes the parsed links to finish. The destructor wakes that
 * loop through an eventfd, joins the thread and then closes everything.
 */
#include "shell/plugins/deep_link/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <list>

#include "common/data_dirs.h"
#include "common/files.h"
#include "common/json.h"
#include "common/log.h"
#include "common/log_targets.h"
#include "shell/plugins/config.h"

namespace ravlin::fw::plugins {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

spdlog::logger& instance_log() { return log::logger(log::target::kSingleInstance); }

// The one byte the receiver writes back once a frame's links parsed; the sender treats any other
// byte, or none before its deadline, as a refusal.
constexpr char kAccepted = 'A';
constexpr const char* kLockName = "instance.lock";
constexpr const char* kSocketName = "instance.sock";
// With hand_over's 50 ms pause after each refused connect, 40 attempts give the first instance
// about 2 s to start listening.
constexpr int kConnectAttempts = 40;  // the first instance binds right after taking its lock

// Owns one descriptor and closes it on destruction. Moving leaves the source at -1, so only one
// owner closes it. release hands the number out unclosed, as acquire_instance does when it passes
// descriptors to InstanceServer.
class Fd {
  public:
    explicit Fd(int fd = -1) : m_fd(fd) {}
    Fd(Fd&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    Fd& operator=(Fd&&) = delete;
    ~Fd() {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    [[nodiscard]] int get() const { return m_fd; }
    int release() { return std::exchange(m_fd, -1); }

  private:
    int m_fd;
};

// Asks the kernel for the connected peer's credentials; a failed call or a short struct gives
// nullopt, which peer_is_us treats as a foreign peer.
std::optional<uid_t> so_peercred_uid(int fd) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 ||
        length != sizeof credentials) {
        return std::nullopt;
    }
    return credentials.uid;
}

// True only when a uid was read and it equals our effective uid; options.peer_uid, when set,
// replaces the SO_PEERCRED lookup.
bool peer_is_us(const InstanceOptions& options, int fd) {
    std::optional<uid_t> uid = options.peer_uid ? options.peer_uid(fd) : so_peercred_uid(fd);
    return uid && *uid == ::geteuid();
}

// Waits until `fd` is ready for `events` or the deadline passes.
bool wait_for(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        // Recomputed on each turn, so a poll cut short by EINTR retries with only the time still
        // left. duration_cast truncates, so a remainder under 1 ms counts as expired.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            return false;
        }
        pollfd entry{fd, events, 0};
        int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
        if (ready > 0) {
            return true;
        }
        // A poll that returns 0 loops back, and the deadline check above then gives false.
        if (ready < 0 && errno != EINTR) {
            return false;
        }
    }
}

// Reads exactly size bytes or returns false on end of stream, a hard error or the deadline; in
// those cases part of the data may already be consumed. MSG_DONTWAIT keeps a wake-up that finds no
// data (EAGAIN) from blocking past the deadline.
bool read_exact(int fd, char* data, std::size_t size, Clock::time_point deadline) {
    while (size > 0) {
        if (!wait_for(fd, POLLIN, deadline)) {
            return false;
        }
        ssize_t got = ::recv(fd, data, size, MSG_DONTWAIT);
        if (got == 0) {
            return false;
        }
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN) {
                continue;
            }
            return false;
        }
        data += got;
        size -= static_cast<std::size_t>(got);
    }
    return true;
}

// The sending twin of read_exact; MSG_NOSIGNAL makes a peer that already closed yield an error
// instead of SIGPIPE ending the process.
bool write_exact(int fd, const char* data, std::size_t size, Clock::time_point deadline) {
    while (size > 0) {
        if (!wait_for(fd, POLLOUT, deadline)) {
            return false;
        }
        ssize_t sent = ::send(fd, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR || errno == EAGAIN) {
                continue;
            }
            return false;
        }
        data += sent;
        size -= static_cast<std::size_t>(sent);
    }
    return true;
}

// The instance folder opened and checked, and the path it was opened by.
struct OpenedFolder {
    Fd fd;
    // Used only when /proc cannot address the socket through fd.
    fs::path path;
};

// Through the folder's descriptor, /proc/self/fd/<n>/instance.sock: short whatever the folder's
// path, and the very folder checked. Where /proc is not there (a chroot, a minimal sandbox): the
// folder's own path, when it fits sun_path and still names the folder checked. Called right
// before the bind or connect it is for.
std::expected<sockaddr_un, InstanceError> socket_address(const OpenedFolder& folder) {
    // The device and inode of the folder actually opened; every path resolved below must match
    // them.
    struct stat opened {};
    if (::fstat(folder.fd.get(), &opened) != 0) {
        return std::unexpected(InstanceError{
            fmt::format("cannot read the instance folder: {}", std::strerror(errno))});
    }
    auto is_opened = [&](const struct stat& info) {
        return info.st_dev == opened.st_dev && info.st_ino == opened.st_ino;
    };
    auto address_of = [](const std::string& path) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // Copies the terminating null too. Callers keep the path below sun_path's size: the /proc
        // form is short by construction, and the plain form is checked first.
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        return address;
    };
    const std::string through_fd = fmt::format("/proc/self/fd/{}", folder.fd.get());
    struct stat info {};
    // stat follows the /proc link, and that form is used only when it reaches the very folder
    // opened.
    if (::stat(through_fd.c_str(), &info) == 0 && is_opened(info)) {
        return address_of(through_fd + "/" + kSocketName);
    }
    const std::string plain = (folder.path / kSocketName).string();
    // >= because the terminating null also needs a byte: with a 108-byte sun_path, a 107-character
    // path fits and a 108-character one does not.
    if (plain.size() >= sizeof(sockaddr_un::sun_path)) {
        return std::unexpected(InstanceError{
            "without /proc, the instance folder's path is too long for a socket address"});
    }
    // The path, not the descriptor, is used now: it must lead to the folder checked.
    if (::lstat(folder.path.c_str(), &info) != 0 || !is_opened(info)) {
        return std::unexpected(
            InstanceError{"the instance folder's path no longer names the folder checked"});
    }
    return address_of(plain);
}

// Makes `folder` (0700) when missing and opens it; refused unless the folder opened is a real
// folder (not a symlink) owned by us that no one else may enter.
std::expected<OpenedFolder, InstanceError> open_private_folder(const fs::path& folder) {
    // EEXIST is accepted because the checks after open decide whether an existing folder may be
    // used; umask can only narrow 0700.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        return std::unexpected(InstanceError{
            fmt::format("cannot create the instance folder: {}", std::strerror(errno))});
    }
    // O_NOFOLLOW refuses a symlink as the last component and O_DIRECTORY anything that is not a
    // folder. O_PATH is enough, since the descriptor only anchors fstat, openat and the /proc
    // address.
    Fd fd(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat info {};
    // Any group or other permission bit refuses the folder, e.g. 0755 gives 055 after masking with
    // 077.
    if (fd.get() < 0 || ::fstat(fd.get(), &info) != 0 || !S_ISDIR(info.st_mode) ||
        info.st_uid != ::geteuid() || (info.st_mode & 077) != 0) {
        return std::unexpected(
            InstanceError{"the instance folder is not a private folder of this user"});
    }
    return OpenedFolder{std::move(fd), folder};
}

// A missing or relative XDG_RUNTIME_DIR falls back to /tmp, with the euid in the folder name, so
// different users pick different folders there.
fs::path runtime_instance_folder() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && fs::path(runtime).is_absolute()) {
        return fs::path(runtime) / std::string(kIdentifier);
    }
    return fs::path("/tmp") / fmt::format("{}-{}", kIdentifier, ::geteuid());
}

// The runtime folder's instance folder, else <data folder>/instance: another local user can make
// the first before us, never the second.
std::expected<OpenedFolder, InstanceError> open_instance_folder() {
    const fs::path runtime = runtime_instance_folder();
    auto first = open_private_folder(runtime);
    if (first) {
        return first;
    }
    // Keeps the first refusal and its path, so the final error, or the warning when the fallback
    // works, says why the runtime folder was skipped.
    const std::string refused = fmt::format("{} ({})", first.error().message, runtime.string());
    auto data = data_dirs::data_folder();
    if (!data) {
        return std::unexpected(InstanceError{
            fmt::format("{}, and there is no data folder: {}", refused, data.error())});
    }
    const fs::path fallback = *data / "instance";
    // The data folder is created first, because open_private_folder's mkdir only makes the last
    // component.
    auto second = [&]() -> std::expected<OpenedFolder, InstanceError> {
        if (auto made = files::create_private_dirs(*data); !made) {
            return std::unexpected(InstanceError{
                fmt::format("cannot create the data folder: {}", made.error().message())});
        }
        return open_private_folder(fallback);
    }();
    if (!second) {
        return std::unexpected(InstanceError{fmt::format(
            "{}, nor is {} usable: {}", refused, fallback.string(), second.error().message)});
    }
    instance_log().warn("{}: using {}", refused, fallback.string());
    return second;
}

// Builds the wire frame: the compact JSON's length as 4 big-endian bytes, then the JSON. E.g. a
// 300-byte text gives the head 0,0,1,44.
std::string links_frame(const std::vector<std::string>& links) {
    json::Value list = json::Value::array();
    for (const std::string& link : links) {
        list.push_back(link);
    }
    json::Value body = json::Value::object();
    body["links"] = std::move(list);
    std::string text = json::compact(body);
    const auto size = static_cast<std::uint32_t>(text.size());
    std::string frame{static_cast<char>(size >> 24), static_cast<char>(size >> 16),
                      static_cast<char>(size >> 8), static_cast<char>(size)};
    return frame + text;
}

std::expected<void, InstanceError> hand_over(const OpenedFolder& folder,
                                             const std::vector<std::string>& links,
                                             const InstanceOptions& options) {
    std::string frame = links_frame(links);
    // The 4-byte head is subtracted so the JSON text alone is compared with kMaxFrameBytes, the
    // bound read_available applies when receiving.
    if (frame.size() - 4 > kMaxFrameBytes) {
        return std::unexpected(InstanceError{"the links are too long to hand over"});
    }
    // Resolved once and reused by every connect attempt.
    auto found = socket_address(folder);
    if (!found) {
        return std::unexpected(InstanceError{
            fmt::format("cannot reach the running instance: {}", found.error().message)});
    }
    const sockaddr_un& address = *found;
    for (int attempt = 0;; ++attempt) {
        // Each attempt gets a fresh socket; the Fd closes the failed one when the iteration ends.
        Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (fd.get() < 0) {
            return std::unexpected(InstanceError{"cannot create a socket"});
        }
        if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            // The running instance takes its lock a moment before it listens.
            if ((errno == ECONNREFUSED || errno == ENOENT) && attempt + 1 < kConnectAttempts) {
                ::usleep(50'000);
                continue;
            }
            return std::unexpected(InstanceError{
                fmt::format("cannot reach the running instance: {}", std::strerror(errno))});
        }
        // The uid check comes before any byte is written, so links never reach a listener of
        // another user.
        if (!peer_is_us(options, fd.get())) {
            return std::unexpected(InstanceError{"the running instance belongs to another user"});
        }
        // One deadline covers both writing the frame and reading the answer, so the exchange after
        // connecting takes at most io_timeout.
        const auto deadline = Clock::now() + options.io_timeout;
        char answer = 0;
        if (!write_exact(fd.get(), frame.data(), frame.size(), deadline) ||
            !read_exact(fd.get(), &answer, 1, deadline) || answer != kAccepted) {
            return std::unexpected(InstanceError{"the running instance did not take the links"});
        }
        return {};
    }
}

}  // namespace

std::expected<Acquired, InstanceError> acquire_instance(const std::vector<std::string>& links,
                                                        InstanceOptions options) {
    // An explicit options.folder skips the runtime and data-folder fallback entirely.
    auto folder =
        options.folder.empty() ? open_instance_folder() : open_private_folder(options.folder);
    if (!folder) {
        return std::unexpected(folder.error());
    }
    // openat relative to the checked folder's descriptor, so the lock lives in the folder verified
    // and not wherever its path points now. O_NOFOLLOW refuses a symlink planted under the lock's
    // name.
    Fd lock(::openat(folder->fd.get(), kLockName, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (lock.get() < 0) {
        return std::unexpected(
            InstanceError{fmt::format("cannot open the instance lock: {}", std::strerror(errno))});
    }
    // With LOCK_NB, EWOULDBLOCK means another open descriptor holds the lock; any other failure is
    // reported, not treated as a running instance.
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK) {
            return std::unexpected(InstanceError{
                fmt::format("cannot take the instance lock: {}", std::strerror(errno))});
        }
        // No links: an empty hand-over, for which the running instance shows its window.
        if (auto sent = hand_over(*folder, links, options); !sent) {
            // Flagged so the caller stops start-up instead of running beside the instance that
            // holds the lock.
            InstanceError error = sent.error();
            error.another_instance = true;
            return std::unexpected(std::move(error));
        }
        instance_log().info("Handed {} deep link(s) to the running instance", links.size());
        return Acquired{InstanceRole::HandedOver, nullptr};
    }

    // We hold the lock: a socket file left by an instance that died is stale.
    ::unlinkat(folder->fd.get(), kSocketName, 0);
    auto found = socket_address(*folder);
    if (!found) {
        return std::unexpected(
            InstanceError{fmt::format("cannot listen for hand-overs: {}", found.error().message)});
    }
    const sockaddr_un& address = *found;
    // Non-blocking so that serve's accept loop can drain pending connections until accept fails,
    // without blocking.
    Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    // Linux gives the socket file the mode of the socket's inode: 0600 from the start.
    if (listener.get() < 0 || ::fchmod(listener.get(), 0600) != 0 ||
        ::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener.get(), 8) != 0) {
        // Reached when socket, fchmod, bind or listen fails; errno is the one the failing step
        // set.
        return std::unexpected(
            InstanceError{fmt::format("cannot listen for hand-overs: {}", std::strerror(errno))});
    }
    // Each release hands a descriptor to the server, whose destructor closes it; until then the Fd
    // guards close them on every early return above.
    auto server = std::make_unique<InstanceServer>(folder->fd.release(), lock.release(),
                                                   listener.release(), std::move(options));
    return Acquired{InstanceRole::Primary, std::move(server)};
}

// The eventfd is serve's wake-up channel. If eventfd fails, m_wake_fd is -1, which the destructor
// checks before closing it.
InstanceServer::InstanceServer(int folder_fd, int lock_fd, int listen_fd, InstanceOptions options)
    : m_folder_fd(folder_fd),
      m_lock_fd(lock_fd),
      m_listen_fd(listen_fd),
      m_wake_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      m_options(std::move(options)) {}

// Writing to the eventfd makes entries[1] readable, so serve returns and join can finish. The
// socket file is unlinked and the listener closed before the lock is released last.
InstanceServer::~InstanceServer() {
    if (m_thread.joinable()) {
        std::uint64_t one = 1;
        [[maybe_unused]] ssize_t written = ::write(m_wake_fd, &one, sizeof one);
        m_thread.join();
    }
    ::unlinkat(m_folder_fd, kSocketName, 0);
    ::close(m_listen_fd);
    if (m_wake_fd >= 0) {
        ::close(m_wake_fd);
    }
    ::close(m_lock_fd);
    ::close(m_folder_fd);
}

// A second call while the thread runs returns at once, keeping the first handler. m_handler is set
// before the thread exists, so serve reads it without locking.
void InstanceServer::start(LinkHandler handler) {
    if (m_thread.joinable()) {
        return;
    }
    m_handler = std::move(handler);
    // The thread uses this, and the destructor joins it before any member is destroyed.
    m_thread = std::thread([this] {
        ::pthread_setname_np(::pthread_self(), "instance-srv");
        // An exception ends only this thread, with a log line, instead of reaching std::terminate.
        try {
            serve();
        } catch (const std::exception& error) {
            instance_log().error("Single-instance server ended: {}", error.what());
        } catch (...) {
            instance_log().error("Single-instance server ended by an unknown exception");
        }
    });
}

namespace {

// A hand-over being read: the peer's socket, the bytes it has sent and when it must be done.
struct Peer {
    Fd fd;
    std::string received;
    // Set at accept to now plus io_timeout; a peer whose frame is not whole by then is dropped.
    Clock::time_point deadline;
};

// Peers read at once; a new one beyond this replaces the one waiting longest.
constexpr std::size_t kMaxPeers = 16;

// Waiting: more bytes are needed. Complete: head and body are in. Dropped: closed, failed, or a
// length out of range.
enum class Progress { Waiting, Complete, Dropped };

// Reads what the peer has sent so far (without waiting): Complete once a whole frame is there.
Progress read_available(Peer& peer) {
    // Each recv asks for no more than the current frame still needs, first the 4-byte head, then
    // the length it announces, so bytes past the frame stay unread. E.g. head 0,0,0,13 gives
    // wanted 17, and Complete after 17 bytes.
    for (;;) {
        std::size_t wanted = 4;
        if (peer.received.size() >= 4) {
            const auto* head = reinterpret_cast<const unsigned char*>(peer.received.data());
            const std::uint32_t size = (std::uint32_t{head[0]} << 24) |
                                       (std::uint32_t{head[1]} << 16) |
                                       (std::uint32_t{head[2]} << 8) | std::uint32_t{head[3]};
            // Zero is refused as well; links_frame always produces at least {"links":[]}.
            if (size == 0 || size > kMaxFrameBytes) {
                instance_log().warn("Refused a hand-over frame of {} bytes", size);
                return Progress::Dropped;
            }
            wanted = 4 + std::size_t{size};
        }
        if (peer.received.size() == wanted) {
            return Progress::Complete;  // wanted > 4 here: the head is read first
        }
        char buffer[4096];
        const std::size_t want = std::min(sizeof buffer, wanted - peer.received.size());
        // MSG_DONTWAIT keeps the one server thread from blocking on a single peer; EAGAIN returns
        // Waiting, and poll reports the next bytes.
        const ssize_t got = ::recv(peer.fd.get(), buffer, want, MSG_DONTWAIT);
        if (got == 0) return Progress::Dropped;
        if (got < 0) {
            if (errno == EINTR) continue;
            return errno == EAGAIN ? Progress::Waiting : Progress::Dropped;
        }
        peer.received.append(buffer, static_cast<std::size_t>(got));
    }
}

// The links of a frame's JSON text; nullopt (with a WARN that quotes nothing) for anything else.
std::optional<std::vector<std::string>> links_of(std::string_view text) {
    auto body = json::parse(text);
    // Each check must pass before the next indexing is valid: a parse failure, a non-object body,
    // or links missing or not an array is refused.
    if (!body || !body->is_object() || !body->contains("links") || !(*body)["links"].is_array()) {
        instance_log().warn("Refused a hand-over that is not a list of links");
        return std::nullopt;
    }
    std::vector<std::string> links;
    // One non-string element refuses the whole frame; none of the valid links in it are kept.
    for (const json::Value& item : (*body)["links"]) {
        if (!item.is_string()) {
            instance_log().warn("Refused a hand-over that is not a list of links");
            return std::nullopt;
        }
        links.push_back(item.get<std::string>());
    }
    return links;
}

}  // namespace

// One thread serves every peer at once (poll), so a peer that sends nothing delays no other;
// each peer has io_timeout from its accept to send its frame.
void InstanceServer::serve() {
    // A list, so erasing during the walk keeps the other iterators valid, and pop_front removes
    // the oldest peer cheaply.
    std::list<Peer> peers;
    std::vector<pollfd> entries;
    for (;;) {
        // Entries 0 and 1 are always the listener and the eventfd, and entry 2+i is the i-th peer
        // in list order; the walk below relies on this mapping.
        entries.assign({{m_listen_fd, POLLIN, 0}, {m_wake_fd, POLLIN, 0}});
        int timeout = -1;
        for (const Peer& peer : peers) {
            entries.push_back({peer.fd.get(), POLLIN, 0});
            // Rounded up so poll does not wake just before a deadline and spin. The least
            // remainder over all peers becomes the timeout, -1 when there are none. E.g. 1500 ms
            // and 300 ms left give 300, and an expired peer gives 0.
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(peer.deadline - Clock::now());
            timeout = std::clamp(static_cast<int>(left.count()), 0,
                                 timeout < 0 ? std::numeric_limits<int>::max() : timeout);
        }
        if (::poll(entries.data(), entries.size(), timeout) < 0) {
            if (errno == EINTR) {
                continue;
            }
            instance_log().error("Single-instance server: poll failed: {}", std::strerror(errno));
            return;
        }
        // The destructor's wake-up ends the loop at once; the Fd of each peer still listed closes
        // it as the list is destroyed.
        if (entries[1].revents != 0) {
            return;
        }
        const auto now = Clock::now();
        std::size_t index = 2;
        for (auto it = peers.begin(); it != peers.end(); ++index) {
            Progress progress =
                entries[index].revents != 0 ? read_available(*it) : Progress::Waiting;
            if (progress == Progress::Complete) {
                // substr(4) drops the length head, leaving the JSON text. finish answers on the
                // socket before the erase below closes it.
                finish(it->fd.get(), std::string_view(it->received).substr(4));
            }
            // Both Complete and Dropped peers are erased, which closes them; a Waiting peer is
            // removed only once now reaches its deadline.
            if (progress != Progress::Waiting || now >= it->deadline) {
                it = peers.erase(it);
            } else {
                ++it;
            }
        }
        // New peers are accepted after the walk, so they are not in entries this turn and the
        // index mapping holds.
        if (entries[0].revents == 0) {
            continue;
        }
        // Drains every pending connection, stopping at the first accept4 failure, normally EAGAIN
        // on the non-blocking listener.
        for (;;) {
            Fd connection(::accept4(m_listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
            if (connection.get() < 0) {
                break;
            }
            if (!peer_is_us(m_options, connection.get())) {
                instance_log().warn("Refused a hand-over from a process of another user");
                // The Fd closes the refused connection without an answer.
                continue;
            }
            // List order is accept order, so at the cap the front peer is the one waiting longest,
            // and it is closed to make room.
            if (peers.size() == kMaxPeers) {
                peers.pop_front();
            }
            peers.push_back(Peer{std::move(connection), {}, Clock::now() + m_options.io_timeout});
        }
    }
}

// An invalid frame gets no answer, and its sender sees the socket close and fails. The answer is
// written before the handler runs, with its result unchecked, so the handler gets the links even
// if that write fails.
void InstanceServer::finish(int fd, std::string_view text) {
    std::optional<std::vector<std::string>> links = links_of(text);
    if (!links) {
        return;
    }
    const char answer = kAccepted;
    write_exact(fd, &answer, 1, Clock::now() + m_options.io_timeout);
    instance_log().info("Received {} deep link(s) from another instance", links->size());
    if (m_handler) {
        m_handler(std::move(*links));
    }
}

}  // namespace ravlin::fw::plugins
