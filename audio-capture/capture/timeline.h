// Which timeline mark a capture owes at each turn: Started before its first mixed block, Paused
// when a running segment is paused, Resumed before the first block after a resume, SourceLost when
// a source ends and SourceBack before the first block after one returns (both only while a
// segment runs), Stopped at the end of a capture that was started.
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
        BackPending,    // running, and a lost source came back; no block since
    };

    // A pause command: true when it ends a running segment (a Paused mark is due). A pause while
    // paused ends nothing.
    bool pause() {
        const bool ends = running();
        if (m_segment == Segment::BackPending) m_segment = Segment::Running;  // the resume marks
        m_paused = true;
        return ends;
    }
    void resume() {
        if (m_paused && m_segment == Segment::Running) m_segment = Segment::ResumePending;
        m_paused = false;
    }
    // A source ended: true when a SourceLost mark is due now (a segment runs, and no such mark was
    // made since its last block: two sources that end together make one mark).
    bool source_lost() {
        const bool due = running() && !m_lost_marked;
        if (due) m_lost_marked = true;
        return due;
    }
    // A lost source is open again: a running segment owes SourceBack before its next block.
    void source_back() {
        if (running()) m_segment = Segment::BackPending;
    }
    // A mixed block: the mark that opens its segment (Started, Resumed or SourceBack), none inside
    // a segment.
    std::optional<TimelineKind> block() {
        m_lost_marked = false;
        if (m_segment == Segment::Running) return std::nullopt;
        TimelineKind kind = TimelineKind::Started;
        if (m_segment == Segment::ResumePending) kind = TimelineKind::Resumed;
        if (m_segment == Segment::BackPending) kind = TimelineKind::SourceBack;
        m_segment = Segment::Running;
        return kind;
    }
    // At the end: true when a Stopped mark is due (a Started mark was sent).
    [[nodiscard]] bool stop_due() const { return m_segment != Segment::NotStarted; }

    [[nodiscard]] Segment segment() const { return m_segment; }

  private:
    [[nodiscard]] bool running() const {
        return !m_paused && (m_segment == Segment::Running || m_segment == Segment::BackPending);
    }

    Segment m_segment = Segment::NotStarted;
    bool m_paused = false;
    bool m_lost_marked = false;
};

}  // namespace ravlin::capture
