// A fault at a precise file step of the program it is preloaded into (LD_PRELOAD), for tests
// that end a process in the middle of its stop, or whose disk fills or stalls for a while:
//
//   RAVLIN_KILL_AT=<op>:<name>:<n>[:after]   SIGKILL at the n-th <op> (open, write or rename) of a
//       file whose name contains <name>: before the call, or just after it returns with "after".
//       A write counts for a descriptor opened under such a name; a rename by its old name.
//   RAVLIN_KILL_ARM=<name>                   counting starts only once a file whose name contains
//       <name> has been opened (steps of the same name made earlier, e.g. by a thread that saves
//       the file as it goes, are not counted).
//   RAVLIN_FSIZE_AT=<name>:<bytes>           at the first open of such a file the process's
//       file-size limit (RLIMIT_FSIZE) drops to <bytes> and SIGXFSZ is ignored, so writes past
//       it fail with EFBIG: a disk that fills up just then.
//   RAVLIN_ENOSPC_AT=<name>:<from>:<for>     a disk full for a while: from <from> seconds after the
//       first open of a file whose name contains <name>, for <for> seconds, such files cannot be
//       created (open with O_CREAT fails with ENOSPC) and writes to them fail: the first write on
//       a descriptor in the window takes a few bytes (a short write), the next ones ENOSPC.
//   RAVLIN_SYNC_STALL_AT=<name>:<from>:<for> a disk that stalls: an fdatasync or fsync of such a
//       file called in that window (timed the same way) returns only at its end.
//   RAVLIN_LIST_EIO=<name>                   a folder that cannot be listed: fdopendir of a folder
//       whose name contains <name>, opened with O_DIRECTORY, fails with EIO (the folder can still
//       be opened and synced, and its files read and written).
//
// Built without sanitizers (a sanitized program is run with verify_asan_link_order=0). Plain C
// library calls only: it runs inside the program's own calls.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

enum class Op { None, Open, Write, Rename };

struct Rule {
    Op op = Op::None;
    char name[128] = {};
    long n = 0;
    bool after = false;
    char arm[128] = {};
    char fsize_name[128] = {};
    rlim_t fsize = 0;
};

// A window of time on the files of one name, from the first open of such a file.
struct Window {
    char name[128] = {};
    double from = 0;  // seconds
    double length = 0;
};

constexpr int kMaxFd = 4096;

Rule g_rule;
Window g_enospc;
Window g_stall;
std::atomic<bool> g_armed{true};
std::atomic<long> g_count{0};
std::atomic<bool> g_fsize_done{false};
std::atomic<bool> g_watched[kMaxFd];
std::atomic<bool> g_full_watched[kMaxFd];   // opened under g_enospc's name
std::atomic<bool> g_short_done[kMaxFd];     // its short write in the window is done
std::atomic<bool> g_stall_watched[kMaxFd];  // opened under g_stall's name
char g_list_eio[128] = {};
std::atomic<bool> g_list_watched[kMaxFd];   // a folder opened under g_list_eio's name
std::atomic<std::int64_t> g_epoch_ns{0};    // the first open of either window's name

// Copies the text up to the next ':' (or the end) into `out`; returns what follows it, or null.
const char* field(const char* text, char* out, std::size_t size) {
    const char* end = std::strchr(text, ':');
    const std::size_t length = end ? static_cast<std::size_t>(end - text) : std::strlen(text);
    std::snprintf(out, size, "%.*s", static_cast<int>(length), text);
    return end ? end + 1 : nullptr;
}

__attribute__((constructor)) void read_rules() {
    if (const char* at = std::getenv("RAVLIN_KILL_AT")) {
        char op[16];
        const char* rest = field(at, op, sizeof op);
        g_rule.op = std::strcmp(op, "open") == 0     ? Op::Open
                    : std::strcmp(op, "write") == 0  ? Op::Write
                    : std::strcmp(op, "rename") == 0 ? Op::Rename
                                                     : Op::None;
        if (rest) rest = field(rest, g_rule.name, sizeof g_rule.name);
        if (rest) {
            g_rule.n = std::strtol(rest, nullptr, 10);
            g_rule.after = std::strstr(rest, ":after") != nullptr;
        }
    }
    if (const char* arm = std::getenv("RAVLIN_KILL_ARM")) {
        std::snprintf(g_rule.arm, sizeof g_rule.arm, "%s", arm);
        g_armed = g_rule.arm[0] == '\0';
    }
    if (const char* fsize = std::getenv("RAVLIN_FSIZE_AT")) {
        const char* rest = field(fsize, g_rule.fsize_name, sizeof g_rule.fsize_name);
        if (rest) g_rule.fsize = std::strtoull(rest, nullptr, 10);
    }
    auto window = [](const char* variable, Window& out) {
        const char* text = std::getenv(variable);
        if (text == nullptr) return;
        const char* rest = field(text, out.name, sizeof out.name);
        char number[32];
        if (rest) rest = field(rest, number, sizeof number);
        out.from = std::strtod(number, nullptr);
        if (rest) out.length = std::strtod(rest, nullptr);
    };
    window("RAVLIN_ENOSPC_AT", g_enospc);
    window("RAVLIN_SYNC_STALL_AT", g_stall);
    if (const char* list = std::getenv("RAVLIN_LIST_EIO")) {
        std::snprintf(g_list_eio, sizeof g_list_eio, "%s", list);
    }
}

std::int64_t now_ns() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

// Nanoseconds from now to the end of the window when now is inside it, else 0.
std::int64_t left_in(const Window& window) {
    const std::int64_t epoch = g_epoch_ns.load();
    if (window.name[0] == '\0' || epoch == 0) return 0;
    const std::int64_t at = now_ns() - epoch;
    const auto from = static_cast<std::int64_t>(window.from * 1e9);
    const auto to = from + static_cast<std::int64_t>(window.length * 1e9);
    return at >= from && at < to ? to - at : 0;
}

bool names(const char* path, const char* name) {
    if (path == nullptr || name[0] == '\0') return false;
    const char* base = std::strrchr(path, '/');
    return std::strstr(base ? base + 1 : path, name) != nullptr;
}

// Counts a step of the rule's kind on a matching file; true when it is the one to die at.
bool is_the_step(Op op) { return g_rule.op == op && g_armed.load() && ++g_count == g_rule.n; }

void die() { ::kill(::getpid(), SIGKILL); }

template <typename F>
F next(const char* symbol) {
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, symbol));
}

enum class Opened { Other, Watched, DieAfter };

// Before the real open, for the windows: starts their clock; true when the open is to fail
// (a file made while the disk is full).
bool refuse_open(const char* path, int flags) {
    const bool full = names(path, g_enospc.name);
    if (full || names(path, g_stall.name)) {
        std::int64_t unset = 0;
        g_epoch_ns.compare_exchange_strong(unset, now_ns());
    }
    return full && (flags & O_CREAT) != 0 && left_in(g_enospc) > 0;
}

// After the real open: the descriptor is watched for the windows of its name, and for a listing.
void watch_for_windows(const char* path, int flags, int fd) {
    if (fd < 0 || fd >= kMaxFd) return;
    g_full_watched[fd] = names(path, g_enospc.name);
    g_short_done[fd] = false;
    g_stall_watched[fd] = names(path, g_stall.name);
    g_list_watched[fd] = (flags & O_DIRECTORY) != 0 && names(path, g_list_eio);
}

// Before the real open: arms the counting, applies the file-size limit, and dies at the step.
Opened before_open(const char* path) {
    if (!g_armed.load() && names(path, g_rule.arm)) g_armed = true;
    if (names(path, g_rule.fsize_name) && !g_fsize_done.exchange(true)) {
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{g_rule.fsize, g_rule.fsize};
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    if (!names(path, g_rule.name)) return Opened::Other;
    if (!is_the_step(Op::Open)) return Opened::Watched;
    if (!g_rule.after) die();
    return Opened::DieAfter;
}

int after_open(int fd, Opened opened) {
    if (opened != Opened::Other && fd >= 0 && fd < kMaxFd) g_watched[fd] = true;
    if (opened == Opened::DieAfter) die();
    return fd;
}

int mode_of(int flags, va_list args) {
    return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(args, int) : 0;
}

}  // namespace

extern "C" {

int open(const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const int mode = mode_of(flags, args);
    va_end(args);
    static auto real = next<int (*)(const char*, int, ...)>("open");
    if (refuse_open(path, flags)) {
        errno = ENOSPC;
        return -1;
    }
    const Opened opened = before_open(path);
    const int fd = after_open(real(path, flags, mode), opened);
    watch_for_windows(path, flags, fd);
    return fd;
}

int open64(const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const int mode = mode_of(flags, args);
    va_end(args);
    static auto real = next<int (*)(const char*, int, ...)>("open64");
    if (refuse_open(path, flags)) {
        errno = ENOSPC;
        return -1;
    }
    const Opened opened = before_open(path);
    const int fd = after_open(real(path, flags, mode), opened);
    watch_for_windows(path, flags, fd);
    return fd;
}

int openat(int dir, const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const int mode = mode_of(flags, args);
    va_end(args);
    static auto real = next<int (*)(int, const char*, int, ...)>("openat");
    if (refuse_open(path, flags)) {
        errno = ENOSPC;
        return -1;
    }
    const Opened opened = before_open(path);
    const int fd = after_open(real(dir, path, flags, mode), opened);
    watch_for_windows(path, flags, fd);
    return fd;
}

int close(int fd) {
    static auto real = next<int (*)(int)>("close");
    if (fd >= 0 && fd < kMaxFd) {
        g_watched[fd] = false;
        g_full_watched[fd] = false;
        g_stall_watched[fd] = false;
        g_list_watched[fd] = false;
    }
    return real(fd);
}

// A folder listing (std::filesystem opens the folder, then fdopendir).
DIR* fdopendir(int fd) {
    static auto real = next<DIR* (*)(int)>("fdopendir");
    if (fd >= 0 && fd < kMaxFd && g_list_watched[fd].load()) {
        errno = EIO;
        return nullptr;
    }
    return real(fd);
}

ssize_t write(int fd, const void* data, size_t size) {
    static auto real = next<ssize_t (*)(int, const void*, size_t)>("write");
    if (fd >= 0 && fd < kMaxFd && g_full_watched[fd].load() && size > 0 && left_in(g_enospc) > 0) {
        if (g_short_done[fd].exchange(true) || size < 2) {
            errno = ENOSPC;
            return -1;
        }
        return real(fd, data, size < 200 ? size / 2 : 100);  // the last blocks the disk had
    }
    const bool match = fd >= 0 && fd < kMaxFd && g_watched[fd].load();
    const bool step = match && is_the_step(Op::Write);
    if (step && !g_rule.after) die();
    const ssize_t written = real(fd, data, size);
    if (step) die();
    return written;
}

// A sync in the stall window waits for its end.
void stall(int fd) {
    if (fd < 0 || fd >= kMaxFd || !g_stall_watched[fd].load()) return;
    if (const std::int64_t left = left_in(g_stall); left > 0) {
        timespec wait{static_cast<time_t>(left / 1'000'000'000),
                      static_cast<long>(left % 1'000'000'000)};
        while (::nanosleep(&wait, &wait) != 0 && errno == EINTR) {
        }
    }
}

int fdatasync(int fd) {
    static auto real = next<int (*)(int)>("fdatasync");
    stall(fd);
    return real(fd);
}

int fsync(int fd) {
    static auto real = next<int (*)(int)>("fsync");
    stall(fd);
    return real(fd);
}

int rename(const char* from, const char* to) {
    static auto real = next<int (*)(const char*, const char*)>("rename");
    const bool step = names(from, g_rule.name) && is_the_step(Op::Rename);
    if (step && !g_rule.after) die();
    const int rc = real(from, to);
    if (step) die();
    return rc;
}

}  // extern "C"
