// Which timeline mark a capture owes at each turn: Started before its first mixed block, Paused
// when a running segment is paused, Resumed before the first block after a resume, Stopped at the
// end of a capture that was started.
#pragma once

#include <optional>

#include "audio-capture/types.h"

namespace ravlin::capture {

class TimelineMarker {
  public:
    enum class Segment {
        NotStarted,     // no mixed block yet
        ResumePending,  // paused after a segment ran, then resumed; no block since
        Running,        // a block went to the mix since the last start or resume
    };

    // A pause command: true when it ends a running segment (a Paused mark is due). A pause while
    // paused ends nothing.
    bool pause() {
        const bool ends = !m_paused && m_segment == Segment::Running;
        m_paused = true;
        return ends;
    }
    void resume() {
        if (m_paused && m_segment == Segment::Running) m_segment = Segment::ResumePending;
        m_paused = false;
    }
    // A mixed block: the mark that opens its segment (Started or Resumed), none inside a segment.
    std::optional<TimelineKind> block() {
        if (m_segment == Segment::Running) return std::nullopt;
        const TimelineKind kind =
            m_segment == Segment::NotStarted ? TimelineKind::Started : TimelineKind::Resumed;
        m_segment = Segment::Running;
        return kind;
    }
    // At the end: true when a Stopped mark is due (a Started mark was sent).
    [[nodiscard]] bool stop_due() const { return m_segment != Segment::NotStarted; }

    [[nodiscard]] Segment segment() const { return m_segment; }

  private:
    Segment m_segment = Segment::NotStarted;
    bool m_paused = false;
};

}  // namespace ravlin::capture
