#include "audio-capture/capture/timeline.h"

#include <gtest/gtest.h>

#include <string>

namespace ravlin::capture {
namespace {

// Steps: 'b' a mixed block, 'p' pause, 'r' resume. The marks they give, as letters: S(tarted),
// P(aused), R(esumed); then T when a Stopped mark is due at the end.
std::string marks_of(std::string_view steps) {
    TimelineMarker marker;
    std::string out;
    for (char step : steps) {
        switch (step) {
            case 'b':
                if (auto kind = marker.block()) out += *kind == TimelineKind::Started ? 'S' : 'R';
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

}  // namespace
}  // namespace ravlin::capture
