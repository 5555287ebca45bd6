/*
 * Replaces fdatasync in the test program with a wrapper that checks one global rule under a mutex.
 * ScopedSyncFailure sets the rule when built, clears it when destroyed and reads its counters.
 * Unmatched files, or calls made with no rule active, go to the next fdatasync the dynamic linker
 * finds.
 */
#include "tests/support/sync_failure.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>

namespace ravlin::test {
namespace {

struct Rule {
    bool active = false;
    std::string name;
    int skip = 0;  // calls on such files still to let through
    int count = 0;
    int calls = 0;
    int failed = 0;
};

std::mutex g_lock;
Rule g_rule;

bool names(int fd, const std::string& name) {
    char link[64];
    char target[4096];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t length = ::readlink(link, target, sizeof target);
    if (length <= 0) return false;
    // Compares as a suffix of the descriptor's current path, so 'wal' also matches 'newal'.
    // readlink adds no terminator, hence the explicit length.
    return std::string_view(target, static_cast<std::size_t>(length)).ends_with(name);
}

}  // namespace

ScopedSyncFailure::ScopedSyncFailure(std::string name, int first, int count) {
    std::lock_guard lock(g_lock);
    // skip holds first - 1. For example, first = 3 and count = 2 let calls 1 and 2 through, fail
    // calls 3 and 4 with EIO, and pass call 5 onward.
    g_rule = Rule{true, std::move(name), first - 1, count, 0, 0};
}

ScopedSyncFailure::~ScopedSyncFailure() {
    std::lock_guard lock(g_lock);
    g_rule = Rule{};
}

int ScopedSyncFailure::calls() const {
    std::lock_guard lock(g_lock);
    return g_rule.calls;
}

int ScopedSyncFailure::failed() const {
    std::lock_guard lock(g_lock);
    return g_rule.failed;
}

}  // namespace ravlin::test

extern "C" int fdatasync(int fd) {
    using Real = int (*)(int);
    // Looked up once, on the first call; RTLD_NEXT skips this definition and finds the C
    // library's.
    static const auto real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "fdatasync"));
    std::lock_guard lock(ravlin::test::g_lock);
    auto& rule = ravlin::test::g_rule;
    if (!rule.active || !ravlin::test::names(fd, rule.name)) return real(fd);
    // Counted under the lock, which is held until the call returns: a test that sees the count
    // sees the call done.
    ++rule.calls;
    if (rule.skip > 0) {
        --rule.skip;
    } else if (rule.count > 0) {
        --rule.count;
        ++rule.failed;
        errno = EIO;
        return -1;
    }
    return real(fd);
}
