// A source's meter level held over the drain passes in which it delivers nothing: sources deliver
// in packets of their own, and a pass often drains only one of them.
#pragma once

#include <cstdint>
#include <optional>

namespace ravlin::capture {

// How long a source's last level stands in for it while it delivers nothing.
inline constexpr uint64_t kLevelHoldMs = 250;

class LevelHold {
  public:
    // The level for a pass: `fresh` when the source delivered in it; otherwise its last level
    // while that is at most kLevelHoldMs old, then 0.
    float take(std::optional<float> fresh, uint64_t now_ms) {
        if (fresh) {
            m_level = *fresh;
            m_at_ms = now_ms;
            return m_level;
        }
        if (now_ms - m_at_ms > kLevelHoldMs) m_level = 0.0f;
        return m_level;
    }

    // The source is lost or the capture paused: its level is 0 at once.
    void clear() { m_level = 0.0f; }

  private:
    float m_level = 0.0f;
    uint64_t m_at_ms = 0;
};

}  // namespace ravlin::capture
