/*
 * Tests for the capture ledger, which is built from a notebook of timeline marks and chunk events
 * plus the chunks the join kept. The helpers turn a millisecond offset into a mark whose monotonic
 * time is that offset and whose wall time is kWall plus the offset and an optional skew, so at(ms)
 * gives the wall text a segment should carry. The tables pin the builder's verdicts (declared,
 * uncertain or fallback), the segment cap, the duration of fallback ledgers, the epoch formatter's
 * range and which JSON texts the reader accepts.
 */
#include "app/records/capture_ledger.h"

#include <gtest/gtest.h>

#include <cstddef>

#include "app/records/testing/scripted_capture.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace ravlin::app {
namespace {

using namespace capture;
using testing::kWall;

// Every frame count below is seconds times this rate, so 48 frames make one millisecond and 96000
// frames are 2000 ms of audio.
constexpr std::uint64_t kFramesPerSecond = 48000;

// Events that apply refuses, such as a first mark other than Started, are dropped silently here,
// and several fallback cases rely on that.
CaptureNotebook notebook_of(const std::vector<CaptureEvent>& events) {
    CaptureNotebook notebook(testing::kCaptureId, testing::kCampaignId, testing::kUserId);
    for (const auto& event : events) notebook.apply(event);
    return notebook;
}

// wall_skew moves only the wall time and leaves mono_ms at at_ms; the table shows that a skew of
// 1000 ms on the stop stays declared, while 1001 ms does not.
CaptureEvent mark(TimelineKind kind, std::int64_t at_ms, std::uint64_t frames,
                  std::int64_t wall_skew = 0) {
    return TimelineMark{kind, kWall + at_ms + wall_skew, static_cast<std::uint64_t>(at_ms), frames};
}
// The notebook keeps only the index and frame count of an encoded chunk, so the other two values
// are arbitrary here.
CaptureEvent written(std::uint32_t index, std::uint64_t frames) {
    return ChunkEncoded{"p", 1, frames, index};
}

// Dereferenced without a check, since kWall plus offsets of about a day stays well inside the
// formatter's year range.
std::string at(std::int64_t ms) { return *format_epoch_ms(kWall + ms); }

// The build must match the stored text exactly, and the saved file must hold the same bytes and
// load back as an equal ledger.
TEST(CaptureLedger, ScriptedCaptureGivesTheLedgerFile) {
    const RecorderLedger ledger = RecorderLedger::build(notebook_of(testing::scripted_events()),
                                                        testing::scripted_included());
    EXPECT_EQ(ledger.to_json_text(), testing::kScriptedLedgerJson);

    test::TempDir dir;
    ASSERT_TRUE(RecorderLedger::save(dir.path() / "c", ledger));
    EXPECT_EQ(test::read_file(dir.path() / "c" / "ledger.json"), testing::kScriptedLedgerJson);
    EXPECT_EQ(RecorderLedger::load(dir.path() / "c").value(), ledger);
}

// Unlike the file, the upload value orders keys by byte, so actorUserId comes first, version last,
// and kind sits between endedAt and quality inside segments.
TEST(CaptureLedger, CompactValueHasItsKeysInByteOrder) {
    const RecorderLedger ledger = RecorderLedger::build(notebook_of(testing::scripted_events()),
                                                        testing::scripted_included());
    const std::string text = json::compact(ledger.to_json_value());
    EXPECT_TRUE(text.starts_with(R"({"actorUserId":)")) << text;
    EXPECT_TRUE(text.ends_with(R"("startedAt":"2025-12-06T05:46:40.000Z","version":1})")) << text;
    EXPECT_NE(
        text.find(
            R"({"audioEndMs":2000,"audioStartMs":0,"endedAt":"2025-12-06T05:46:42.000Z","kind":"recorded",)"
            R"("quality":"declared","startedAt":"2025-12-06T05:46:40.000Z"})"),
        std::string::npos);
    EXPECT_NE(
        text.find(R"({"endedAt":"2025-12-06T05:46:44.000Z","kind":"lost","quality":"declared",)"
                  R"("reason":"chunk_dropped","startedAt":"2025-12-06T05:46:42.000Z"})"),
        std::string::npos);
}

// One minute recorded as one chunk, with the given stopped mark.
std::vector<CaptureEvent> one_minute(std::int64_t stop_skew, bool with_stop = true) {
    std::vector<CaptureEvent> events = {mark(TimelineKind::Started, 0, 0),
                                        written(0, 60 * kFramesPerSecond)};
    if (with_stop) {
        events.push_back(mark(TimelineKind::Stopped, 60000, 60 * kFramesPerSecond, stop_skew));
    }
    return events;
}

TEST(CaptureLedger, BuilderTable) {
    const std::vector<IncludedChunk> minute = {{0, 60 * kFramesPerSecond}};
    const RecordedSegment declared_minute{at(0), at(60000), 0, 60000, Quality::Declared};
    RecordedSegment uncertain_minute = declared_minute;
    uncertain_minute.quality = Quality::Uncertain;

    struct Case {
        const char* name;
        std::vector<CaptureEvent> events;
        std::vector<IncludedChunk> included;
        LedgerClock clock;
        std::vector<LedgerSegment> segments;  // ignored for the fallback
    };
    // A stop skew over 1000 ms or a missing stop makes the minute uncertain. A chunk that was
    // written but is absent from included becomes a lost segment with EncodeFailed. Source marks
    // split a stretch without a gap, and frames that stay put from 1000 to 5000 ms leave no
    // segment there. The fallback comes from: a first mark other than Started, no marks, an index
    // gap, an included index the notebook lacks, a stop whose frames fall short of the chunks, or
    // a span over 86,400,000 ms.
    const std::vector<Case> cases = {
        {"one minute", one_minute(0), minute, LedgerClock::Declared, {declared_minute}},
        {"stop 1000 ms ahead", one_minute(1000), minute, LedgerClock::Declared, {declared_minute}},
        {"stop 1001 ms ahead",
         one_minute(1001),
         minute,
         LedgerClock::Uncertain,
         {uncertain_minute}},
        {"no stopped mark: synthesized end",
         one_minute(0, false),
         minute,
         LedgerClock::Uncertain,
         {uncertain_minute}},
        {"pause between two stretches",
         {mark(TimelineKind::Started, 0, 0), written(0, 48000),
          mark(TimelineKind::Paused, 1000, 48000), mark(TimelineKind::Resumed, 5000, 48000),
          written(1, 48000), mark(TimelineKind::Stopped, 6000, 96000)},
         {{0, 48000}, {1, 48000}},
         LedgerClock::Declared,
         {RecordedSegment{at(0), at(1000), 0, 1000, Quality::Declared},
          PausedSegment{at(1000), at(5000), Quality::Declared},
          RecordedSegment{at(5000), at(6000), 1000, 2000, Quality::Declared}}},
        {"written chunk missing from the session file",
         {mark(TimelineKind::Started, 0, 0), written(0, 48000), written(1, 48000),
          written(2, 48000), mark(TimelineKind::Stopped, 3000, 144000)},
         {{0, 48000}, {2, 48000}},
         LedgerClock::Declared,
         {RecordedSegment{at(0), at(1000), 0, 1000, Quality::Declared},
          LostSegment{at(1000), at(2000), Quality::Declared, ChunkLostReason::EncodeFailed},
          RecordedSegment{at(2000), at(3000), 1000, 2000, Quality::Declared}}},
        {"microphone lost, system audio alone, microphone back: three stretches",
         {mark(TimelineKind::Started, 0, 0), written(0, 144000),
          mark(TimelineKind::SourceLost, 1000, 48000), mark(TimelineKind::SourceBack, 2000, 96000),
          mark(TimelineKind::Stopped, 3000, 144000)},
         {{0, 144000}},
         LedgerClock::Declared,
         {RecordedSegment{at(0), at(1000), 0, 1000, Quality::Declared},
          RecordedSegment{at(1000), at(2000), 1000, 2000, Quality::Declared},
          RecordedSegment{at(2000), at(3000), 2000, 3000, Quality::Declared}}},
        {"no source for 4 s: no segment there, the audio after it at its own time",
         {mark(TimelineKind::Started, 0, 0), written(0, 96000),
          mark(TimelineKind::SourceLost, 1000, 48000), mark(TimelineKind::SourceLost, 1000, 48000),
          mark(TimelineKind::SourceBack, 5000, 48000), mark(TimelineKind::Stopped, 6000, 96000)},
         {{0, 96000}},
         LedgerClock::Declared,
         {RecordedSegment{at(0), at(1000), 0, 1000, Quality::Declared},
          RecordedSegment{at(5000), at(6000), 1000, 2000, Quality::Declared}}},
        {"first mark paused", {mark(TimelineKind::Paused, 0, 0)}, {}, LedgerClock::Unknown, {}},
        {"no marks", {written(0, 10)}, {{0, 10}}, LedgerClock::Unknown, {}},
        {"chunk gap",
         {mark(TimelineKind::Started, 0, 0), written(0, 48000), written(2, 48000)},
         {},
         LedgerClock::Unknown,
         {}},
        {"included index unknown to the notebook",
         one_minute(0),
         {{0, 60 * kFramesPerSecond}, {1, 5}},
         LedgerClock::Unknown,
         {}},
        {"stopped, one frame short",
         {mark(TimelineKind::Started, 0, 0), written(0, 48000),
          mark(TimelineKind::Stopped, 1000, 47999)},
         {{0, 48000}},
         LedgerClock::Unknown,
         {}},
        {"not stopped, one frame short is accepted",
         {mark(TimelineKind::Started, 0, 0), written(0, 48000),
          mark(TimelineKind::Paused, 1000, 47999)},
         {{0, 48000}},
         LedgerClock::Declared,
         {RecordedSegment{at(0), at(1000), 0, 999, Quality::Declared}}},
        {"span of exactly 24 hours",
         {mark(TimelineKind::Started, 0, 0), mark(TimelineKind::Paused, 0, 0),
          mark(TimelineKind::Resumed, 86'400'000, 0), mark(TimelineKind::Stopped, 86'400'000, 0)},
         {},
         LedgerClock::Declared,
         {PausedSegment{at(0), at(86'400'000), Quality::Declared}}},
        {"span of 24 hours and 1 ms",
         {mark(TimelineKind::Started, 0, 0), mark(TimelineKind::Paused, 0, 0),
          mark(TimelineKind::Resumed, 86'400'001, 0), mark(TimelineKind::Stopped, 86'400'001, 0)},
         {},
         LedgerClock::Unknown,
         {}},
    };
    // In the accepted "one frame short" case, 47999 frames at 48 per millisecond end the audio at
    // 999, so audio milliseconds round down.
    for (const Case& c : cases) {
        const RecorderLedger ledger = RecorderLedger::build(notebook_of(c.events), c.included);
        EXPECT_EQ(ledger.clock, c.clock) << c.name;
        EXPECT_EQ(ledger.capture_id, testing::kCaptureId) << c.name;
        // For the fallback, the table only checks that there is no start time and no segments.
        if (c.clock == LedgerClock::Unknown) {
            EXPECT_EQ(ledger.started_at, std::nullopt) << c.name;
            EXPECT_TRUE(ledger.segments.empty()) << c.name;
        } else {
            EXPECT_EQ(ledger.segments, c.segments) << c.name << "\n" << ledger.to_json_text();
        }
    }
}

// Each case pauses after one chunk at span_ms holding audio_ms of audio. The limit on extra audio
// is 1000 ms over a 100 s span and 500 ms over a 20 s span; past it, the single recorded segment
// turns uncertain.
TEST(CaptureLedger, MismatchLimitAndJoinTolerance) {
    struct Case {
        const char* name;
        std::int64_t span_ms;
        std::uint64_t audio_ms;
        Quality quality;
    };
    const Case cases[] = {
        {"100 s span, 100.999 s audio", 100'000, 100'999, Quality::Declared},
        {"100 s span, 101.001 s audio", 100'000, 101'001, Quality::Uncertain},
        {"20 s span, 20.5 s audio", 20'000, 20'500, Quality::Declared},
        {"20 s span, 20.501 s audio", 20'000, 20'501, Quality::Uncertain},
    };
    for (const Case& c : cases) {
        // For example, 100'999 ms times 48 is 4'847'952 frames.
        const std::uint64_t frames = c.audio_ms * 48;
        const auto ledger = RecorderLedger::build(
            notebook_of({mark(TimelineKind::Started, 0, 0), written(0, frames),
                         mark(TimelineKind::Paused, c.span_ms, frames)}),
            std::vector<IncludedChunk>{{0, frames}});
        ASSERT_EQ(ledger.segments.size(), 1U) << c.name;
        EXPECT_EQ(std::get<RecordedSegment>(ledger.segments[0]).quality, c.quality) << c.name;
    }

    // Two 1 s chunks whose second one holds less audio than time: 250 ms apart joins, 251 splits.
    for (const auto& [short_by, pieces] :
         {std::pair<std::uint64_t, std::size_t>{250, 1}, {251, 2}}) {
        // The notebook still records 48000 frames for chunk 1, and only the size reported by the
        // join is cut, by 48 frames per millisecond.
        const auto ledger = RecorderLedger::build(
            notebook_of({mark(TimelineKind::Started, 0, 0), written(0, 48000), written(1, 48000),
                         mark(TimelineKind::Stopped, 2000, 96000)}),
            std::vector<IncludedChunk>{{0, 48000}, {1, 48000 - short_by * 48}});
        EXPECT_EQ(ledger.segments.size(), pieces) << short_by;
    }
}

// Stretch i runs from i*2000 to i*2000 + 1000 and is paused until the next one starts. The stop at
// n*2000 - 1000 ms carries n*48000 frames, which matches the chunk total.
TEST(CaptureLedger, SegmentCap) {
    // n recording stretches of 1 s with pauses between them give 2n - 1 segments.
    auto build = [](std::size_t stretches) {
        std::vector<CaptureEvent> events = {mark(TimelineKind::Started, 0, 0)};
        std::vector<IncludedChunk> included;
        for (std::size_t i = 0; i < stretches; ++i) {
            const auto t = static_cast<std::int64_t>(i) * 2000;
            events.push_back(written(static_cast<std::uint32_t>(i), 48000));
            included.emplace_back(static_cast<std::uint32_t>(i), 48000);
            if (i + 1 < stretches) {
                events.push_back(mark(TimelineKind::Paused, t + 1000, (i + 1) * 48000));
                events.push_back(mark(TimelineKind::Resumed, t + 2000, (i + 1) * 48000));
            }
        }
        events.push_back(mark(TimelineKind::Stopped,
                              static_cast<std::int64_t>(stretches) * 2000 - 1000,
                              stretches * 48000));
        return RecorderLedger::build(notebook_of(events), included);
    };
    // 400 segments need an even count: 200 stretches give 399, plus a lost tail makes 400.
    EXPECT_EQ(build(200).segments.size(), 399U);
    // One segment over the cap gives the fallback as a whole, not a shortened list.
    EXPECT_EQ(build(201).clock, LedgerClock::Unknown);  // 401
    // Only even chunks are in included, so recorded and lost segments alternate and the list ends
    // on a lost one, which reaches exactly 400 while the clock stays declared.
    auto four_hundred = [] {
        std::vector<CaptureEvent> events = {mark(TimelineKind::Started, 0, 0)};
        std::vector<IncludedChunk> included;
        for (std::uint32_t i = 0; i < 400; ++i) {
            events.push_back(written(i, 48000));
            if (i % 2 == 0) {
                included.emplace_back(i, 48000);  // odd chunks are lost: 400 alternating segments
            }
        }
        events.push_back(mark(TimelineKind::Stopped, 400'000, std::uint64_t{400} * 48000));
        return RecorderLedger::build(notebook_of(events), included);
    }();
    EXPECT_EQ(four_hundred.segments.size(), 400U);
    EXPECT_EQ(four_hundred.clock, LedgerClock::Declared);
}

// A fallback ledger keeps the ids and the position tolerance and writes null for times and
// duration.
TEST(CaptureLedger, FallbackDuration) {
    const auto empty = RecorderLedger::build(notebook_of({}), {});
    EXPECT_EQ(empty.audio_duration_ms, std::nullopt);
    EXPECT_EQ(empty.to_json_text(), std::string(R"({
  "version": 1,
  "captureId": ")") + testing::kCaptureId +
                                        R"(",
  "campaignId": ")" + testing::kCampaignId +
                                        R"(",
  "actorUserId": ")" + testing::kUserId +
                                        R"(",
  "startedAt": null,
  "endedAt": null,
  "clock": "unknown",
  "segments": [],
  "audioDurationMs": null,
  "positionToleranceMs": 300
})");
    // There are no marks, so the clock is unknown, yet the included 96000 frames still give a
    // duration of 2000 ms.
    const std::vector<IncludedChunk> one = {{0, 96000}};
    EXPECT_EQ(RecorderLedger::build(notebook_of({written(0, 96000)}), one).audio_duration_ms,
              2000U);
    // A regular ledger with nothing in the session file says 0.
    const auto paused_only = RecorderLedger::build(
        notebook_of({mark(TimelineKind::Started, 0, 0), mark(TimelineKind::Paused, 0, 0),
                     mark(TimelineKind::Stopped, 10, 0)}),
        {});
    EXPECT_EQ(paused_only.clock, LedgerClock::Declared);
    EXPECT_EQ(paused_only.audio_duration_ms, 0U);
}

// -1 ms falls into the previous day rather than rounding towards zero. The first millisecond of
// year 1 and the last of year 9999 format, while one millisecond beyond either end, like the int64
// extremes, gives none.
TEST(CaptureLedger, EpochTimeTexts) {
    const std::pair<std::int64_t, std::optional<std::string>> cases[] = {
        {0, "1970-01-01T00:00:00.000Z"},
        {-1, "1969-12-31T23:59:59.999Z"},
        {1'740'855'845'007, "2025-03-01T19:04:05.007Z"},
        {951'782'400'000, "2000-02-29T00:00:00.000Z"},
        {253'402'300'799'999, "9999-12-31T23:59:59.999Z"},
        {253'402'300'800'000, std::nullopt},
        {-62'135'596'800'000, "0001-01-01T00:00:00.000Z"},
        {-62'135'596'800'001, std::nullopt},
        {INT64_MIN, std::nullopt},
        {INT64_MAX, std::nullopt},
    };
    for (const auto& [ms, text] : cases) EXPECT_EQ(format_epoch_ms(ms), text) << ms;
}

// positionToleranceMs is required, but audioDurationMs and the times may be absent. Quality is
// only declared or uncertain, paused segments ignore audio keys, and kind and a lost segment's
// reason are required. Enums may come as one-key objects, and the whole ledger may come as a
// ten-element array in field order. version must fit a byte. Trailing whitespace passes, but a
// second value, a repeated key or cut-off text do not.
TEST(CaptureLedger, ReaderTable) {
    const std::string head =
        R"("version": 1, "captureId": "c", "campaignId": "k", "actorUserId": "u", )";
    struct Case {
        const char* name;
        std::string text;
        bool readable;
    };
    const Case cases[] = {
        {"minimal",
         "{" + head + R"("clock": "unknown", "segments": [], "positionToleranceMs": 300})", true},
        {"no audioDurationMs",
         "{" + head + R"("clock": "declared", "segments": [], "positionToleranceMs": 3})", true},
        {"no positionToleranceMs", "{" + head + R"("clock": "unknown", "segments": []})", false},
        {"segment quality unknown",
         "{" + head +
             R"("clock": "unknown", "positionToleranceMs": 3, "segments": [{"kind": "paused",)"
             R"( "startedAt": "a", "endedAt": "b", "quality": "unknown"}]})",
         false},
        {"paused segment with extra audio keys",
         "{" + head +
             R"("clock": "uncertain", "positionToleranceMs": 3, "segments": [{"kind": "paused",)"
             R"( "startedAt": "a", "endedAt": "b", "quality": "declared", "audioStartMs": 1, "audioEndMs": 2}]})",
         true},
        {"segment without kind",
         "{" + head +
             R"("clock": "unknown", "positionToleranceMs": 3, "segments": [{"startedAt": "a",)"
             R"( "endedAt": "b", "quality": "declared"}]})",
         false},
        {"lost segment without reason",
         "{" + head +
             R"("clock": "unknown", "positionToleranceMs": 3, "segments": [{"kind": "lost",)"
             R"( "startedAt": "a", "endedAt": "b", "quality": "declared"}]})",
         false},
        {"enumeration as an object",
         "{" + head + R"("clock": {"declared": null}, "segments": [], "positionToleranceMs": 3})",
         true},
        {"array form", R"([1, "c", "k", "u", null, null, "unknown", [], null, 300])", true},
        {"array form too short", R"([1, "c", "k", "u", null, null, "unknown", [], null])", false},
        {"version beyond a byte",
         R"({"version": 256, "captureId": "c", "campaignId": "k", "actorUserId": "u",)"
         R"( "clock": "unknown", "segments": [], "positionToleranceMs": 3})",
         false},
        {"second value after it",
         "{" + head + R"("clock": "unknown", "segments": [], "positionToleranceMs": 3} {})", false},
        {"blank lines after it",
         "{" + head +
             "\"clock\": \"unknown\", \"segments\": [], \"positionToleranceMs\": 3}\n\n\r\n",
         true},
        {"key twice",
         "{" + head +
             R"("clock": "unknown", "clock": "unknown", "segments": [], "positionToleranceMs": 3})",
         false},
        {"cut off", "{" + head, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(RecorderLedger::from_json_text(c.text).has_value(), c.readable) << c.name;
    }
    test::TempDir dir;
    // load fails when the folder has no ledger.json.
    EXPECT_FALSE(RecorderLedger::load(dir.path()));  // no file
}

}  // namespace
}  // namespace ravlin::app
