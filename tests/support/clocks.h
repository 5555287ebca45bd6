// Clocks for tests: a Unix clock the test sets and advances (for token upkeep, expiry checks).
#pragma once

#include <atomic>
#include <cstdint>

#include "common/clock.h"

namespace ravlin::test {

// Starts at `start`; reads are safe from any thread. The UnixClock given out refers to this
// object, which must outlive every user of it.
class FakeUnixClock {
  public:
    explicit FakeUnixClock(std::int64_t start) : m_now(start) {}
    [[nodiscard]] std::int64_t now() const { return m_now.load(); }
    void set(std::int64_t seconds) { m_now.store(seconds); }
    void advance(std::int64_t seconds) { m_now.fetch_add(seconds); }
    UnixClock clock() {
        return [this] { return m_now.load(); };
    }

  private:
    std::atomic<std::int64_t> m_now;
};

}  // namespace ravlin::test
