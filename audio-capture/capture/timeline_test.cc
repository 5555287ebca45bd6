#include "audio-capture/capture/timeline.h"

#include <gtest/gtest.h>

#include <string>

namespace ravlin::capture {
namespace {

// Steps: 'b' a mixed block, 'p' pause, 'r' resume, 'l' a source lost, 'k' a source back. The marks
// they give, as letters: S(tarted), P(aused), R(esumed), L(ost), B(ack); then T when a Stopped
// mark is due at the end.
std::string marks_of(std::string_view steps) {
    TimelineMarker marker;
    std::string out;
    for (char step : steps) {
        switch (step) {
            case 'b':
                if (auto kind = marker.block()) {
                    out += *kind == TimelineKind::Started   ? 'S'
                           : *kind == TimelineKind::Resumed ? 'R'
                                                            : 'B';
                }
                break;
            case 'l':
                if (marker.source_lost()) out += 'L';
                break;
            case 'k':
                marker.source_back();
                break;
            case 'p':
                if (marker.pause()) out += 'P';
                break;
            case 'r':
                marker.resume();
                break;
            default:
                ADD_FAILURE() << "unknown step " << step;
                break;
        }
    }
    if (marker.stop_due()) out += 'T';
    return out;
}

TEST(TimelineMarker, MarksEachSegmentOnce) {
    const std::pair<const char*, const char*> cases[] = {
        {"", ""},               // no audio: no mark at all, not even Stopped
        {"bbb", "ST"},          // one segment
        {"bpbrbb", "SPRT"},     // a block while paused (not mixed in practice) opens nothing
        {"bprb", "SPRT"},       // pause, resume, block
        {"bpprb", "SPRT"},      // a second pause while paused: no second Paused
        {"bprprb", "SPRT"},     // paused again before any block: no second Paused
        {"prb", "ST"},          // pause before any audio: the first block still starts
        {"pr", ""},             // pause and resume without audio
        {"brb", "ST"},          // resume without pause changes nothing
        {"bprbprb", "SPRPRT"},  // two pauses
    };
    for (auto [steps, expected] : cases) EXPECT_EQ(marks_of(steps), expected) << steps;
}

TEST(TimelineMarker, MarksSourceChangesInsideRunningSegments) {
    const std::pair<const char*, const char*> cases[] = {
        {"blbkbb", "SLBT"},   // lost, the other source goes on, back before the next block
        {"bllkb", "SLBT"},    // both sources end together: one mark; back at the first block
        {"blbl", "SLLT"},     // lost again after a block: a second mark
        {"lkb", "ST"},        // before any audio: nothing to mark
        {"bplkrb", "SPRT"},   // lost and back while paused: the resume opens the next segment
        {"blpkrb", "SLPRT"},  // back while paused
        {"bkpb", "SPT"},      // paused before the block that was to carry SourceBack
    };
    for (auto [steps, expected] : cases) EXPECT_EQ(marks_of(steps), expected) << steps;
}

}  // namespace
}  // namespace ravlin::capture
