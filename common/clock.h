// Unix seconds, injectable so tests need no wall clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace ravlin {

using UnixClock = std::function<std::int64_t()>;

inline std::int64_t system_unix_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace ravlin
