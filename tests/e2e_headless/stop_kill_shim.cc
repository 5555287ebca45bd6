// A fault at a precise file step of the program it is preloaded into (LD_PRELOAD), for tests
// that end a process in the middle of its stop:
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
//
// Built without sanitizers (a sanitized program is run with verify_asan_link_order=0). Plain C
// library calls only: it runs inside the program's own calls.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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

constexpr int kMaxFd = 4096;

Rule g_rule;
std::atomic<bool> g_armed{true};
std::atomic<long> g_count{0};
std::atomic<bool> g_fsize_done{false};
std::atomic<bool> g_watched[kMaxFd];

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
    const Opened opened = before_open(path);
    return after_open(real(path, flags, mode), opened);
}

int open64(const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const int mode = mode_of(flags, args);
    va_end(args);
    static auto real = next<int (*)(const char*, int, ...)>("open64");
    const Opened opened = before_open(path);
    return after_open(real(path, flags, mode), opened);
}

int openat(int dir, const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const int mode = mode_of(flags, args);
    va_end(args);
    static auto real = next<int (*)(int, const char*, int, ...)>("openat");
    const Opened opened = before_open(path);
    return after_open(real(dir, path, flags, mode), opened);
}

int close(int fd) {
    static auto real = next<int (*)(int)>("close");
    if (fd >= 0 && fd < kMaxFd) g_watched[fd] = false;
    return real(fd);
}

ssize_t write(int fd, const void* data, size_t size) {
    static auto real = next<ssize_t (*)(int, const void*, size_t)>("write");
    const bool match = fd >= 0 && fd < kMaxFd && g_watched[fd].load();
    const bool step = match && is_the_step(Op::Write);
    if (step && !g_rule.after) die();
    const ssize_t written = real(fd, data, size);
    if (step) die();
    return written;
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
