// Lowers the descriptor limit (RLIMIT_NOFILE) of the whole process for one scope to the lowest
// free descriptor, so that every open, folder listing or socket made meanwhile fails with EMFILE
// (a process out of descriptors), while the descriptors already open keep working. The previous
// limit comes back in the destructor, also when an ASSERT left the scope. Keep the scope short:
// every thread of the process is limited.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace ravlin::test {

class ScopedDescriptorLimit {
  public:
    ScopedDescriptorLimit() : m_ok(::getrlimit(RLIMIT_NOFILE, &m_previous) == 0) {
        const int lowest_free = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        m_ok = m_ok && lowest_free >= 0;
        if (lowest_free >= 0) ::close(lowest_free);
        rlimit lowered = m_previous;
        lowered.rlim_cur = static_cast<rlim_t>(lowest_free);
        m_ok = m_ok && ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
    }
    ~ScopedDescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &m_previous); }
    ScopedDescriptorLimit(const ScopedDescriptorLimit&) = delete;
    ScopedDescriptorLimit& operator=(const ScopedDescriptorLimit&) = delete;

    // False when the limit could not be set (the test should fail or skip).
    [[nodiscard]] bool active() const { return m_ok; }

  private:
    rlimit m_previous{};  // first: m_ok's initialiser fills it
    bool m_ok = false;
};

}  // namespace ravlin::test
