// Lowers the file-size limit (RLIMIT_FSIZE) of the whole process for one scope, so writes beyond
// it fail with EFBIG instead of killing the process (SIGXFSZ is ignored meanwhile). The previous
// limit and signal disposition come back in the destructor, also when an ASSERT left the scope.
#pragma once

#include <sys/resource.h>

#include <csignal>
#include <cstdint>

namespace ravlin::test {

class ScopedFileSizeLimit {
  public:
    explicit ScopedFileSizeLimit(std::uint64_t bytes)
        : m_ok(::getrlimit(RLIMIT_FSIZE, &m_previous) == 0),
          m_previous_handler(std::signal(SIGXFSZ, SIG_IGN)) {
        rlimit lowered = m_previous;
        lowered.rlim_cur = static_cast<rlim_t>(bytes);
        m_ok = m_ok && ::setrlimit(RLIMIT_FSIZE, &lowered) == 0;
    }
    ~ScopedFileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &m_previous);
        std::signal(SIGXFSZ, m_previous_handler);
    }
    ScopedFileSizeLimit(const ScopedFileSizeLimit&) = delete;
    ScopedFileSizeLimit& operator=(const ScopedFileSizeLimit&) = delete;

    // False when the limit could not be set (the test should fail or skip).
    [[nodiscard]] bool active() const { return m_ok; }

  private:
    rlimit m_previous{};  // first: m_ok's initialiser fills it
    bool m_ok = false;
    void (*m_previous_handler)(int) = SIG_DFL;
};

}  // namespace ravlin::test
