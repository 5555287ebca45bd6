/*
 * Checks CaptureNotebook's acceptance rules for marks and chunks case by case, the exact JSON text
 * of a fresh notebook, and the writer thread end to end. The writer tests send events on an input
 * channel and drain the forward channel until the writer drops its sender. They then join to get
 * the final notebook. The drain ending shows the thread ran until every input sender was gone.
 */
#include "app/records/capture_notebook.h"

#include <gtest/gtest.h>

#include <thread>

#include "app/records/testing/scripted_capture.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace ravlin::app {
namespace {

namespace fs = std::filesystem;
using namespace capture;
using test::read_file;
using test::TempDir;

// Uses the scripted ids, so a notebook built here matches the ids written literally in
// kScriptedNotebookJson.
CaptureNotebook fresh() {
    return CaptureNotebook(testing::kCaptureId, testing::kCampaignId, testing::kUserId);
}

// The wall time defaults to 5 because the rules compare only mono_ms and frames; the table's last
// case passes -99 to show that a wall clock going back is still accepted.
TimelineMark mark(TimelineKind kind, std::uint64_t mono, std::uint64_t frames,
                  std::int64_t wall = 5) {
    return TimelineMark{kind, wall, mono, frames};
}

// The exact text fixes two-space indentation, key order, version 1 and empty arrays for marks and
// chunks.
TEST(CaptureNotebook, FreshNotebookFile) {
    EXPECT_EQ(fresh().to_json_text(), std::string(R"({
  "version": 1,
  "capture_id": ")") + testing::kCaptureId +
                                          R"(",
  "campaign_id": ")" + testing::kCampaignId +
                                          R"(",
  "actor_user_id": ")" + testing::kUserId +
                                          R"(",
  "marks": [],
  "chunks": []
})");
}

// Each case runs on its own fresh notebook; accepted[i] is apply's expected return for marks[i],
// and marks() must equal exactly the accepted marks in order, so a refused mark leaves no trace.
TEST(CaptureNotebook, MarkRulesTable) {
    using K = TimelineKind;
    struct Case {
        const char* name;
        std::vector<TimelineMark> marks;
        std::vector<bool> accepted;
    };
    // Traced from the last case: Paused at (mono 10, frames 10) after Started at (10, 10) is kept
    // because equal clocks pass. Resumed at (9, 10) is refused because mono_ms goes back, and (10,
    // 9) is refused because frames go back. (11, 10) is kept. In the source case, a duplicate
    // SourceLost is kept, but one while paused or after stopped is refused.
    const Case cases[] = {
        {"before started, then started",
         {mark(K::Paused, 1, 0), mark(K::Resumed, 1, 0), mark(K::Stopped, 1, 0),
          mark(K::Started, 2, 0)},
         {false, false, false, true}},
        {"second started", {mark(K::Started, 1, 0), mark(K::Started, 9, 9)}, {true, false}},
        {"pause pairs and stop",
         {mark(K::Started, 1, 0), mark(K::Paused, 2, 5), mark(K::Paused, 3, 5),
          mark(K::Resumed, 4, 5), mark(K::Resumed, 5, 5), mark(K::Stopped, 6, 9)},
         {true, true, false, true, false, true}},
        {"resume without pause", {mark(K::Started, 1, 0), mark(K::Resumed, 2, 0)}, {true, false}},
        {"stopped while paused",
         {mark(K::Started, 1, 0), mark(K::Paused, 2, 1), mark(K::Stopped, 3, 1)},
         {true, true, true}},
        {"nothing after stopped",
         {mark(K::Started, 1, 0), mark(K::Stopped, 2, 1), mark(K::Stopped, 3, 1),
          mark(K::Paused, 4, 1)},
         {true, true, false, false}},
        {"source marks inside running stretches only",
         {mark(K::Started, 1, 0), mark(K::SourceLost, 2, 1), mark(K::SourceLost, 2, 1),
          mark(K::SourceBack, 3, 1), mark(K::Paused, 4, 2), mark(K::SourceLost, 5, 2),
          mark(K::Resumed, 6, 2), mark(K::SourceBack, 7, 3), mark(K::Stopped, 8, 4),
          mark(K::SourceLost, 9, 4)},
         {true, true, true, true, true, false, true, true, true, false}},
        {"equal clocks accepted, going back refused",
         {mark(K::Started, 10, 10), mark(K::Paused, 10, 10), mark(K::Resumed, 9, 10),
          mark(K::Resumed, 10, 9), mark(K::Resumed, 11, 10, -99)},
         {true, true, false, false, true}},
    };
    for (const Case& c : cases) {
        CaptureNotebook notebook = fresh();
        std::vector<TimelineMark> kept;
        for (std::size_t i = 0; i < c.marks.size(); ++i) {
            EXPECT_EQ(notebook.apply(c.marks[i]), c.accepted[i]) << c.name << " #" << i;
            if (c.accepted[i]) kept.push_back(c.marks[i]);
        }
        EXPECT_EQ(notebook.marks(), kept) << c.name;
    }
}

// One notebook runs across all steps, so their order matters: chunks arrive as index 2, 0, 1 and
// chunks() still ends ascending. Lost chunk 0 of 100 frames is refused by an encode of 99 frames
// and turns written only with 100. Events other than marks and chunk records never change the
// notebook.
TEST(CaptureNotebook, ChunkRulesTable) {
    CaptureNotebook notebook = fresh();
    struct Step {
        CaptureEvent event;
        bool changed;
    };
    const Step steps[] = {
        {ChunkEncoded{"p2", 1, 300, 2}, true},
        {ChunkLost{100, 0, ChunkLostReason::EncodeFailed}, true},
        {ChunkEncoded{"p1", 1, 200, 1}, true},
        {ChunkLost{200, 1, ChunkLostReason::ChunkDropped}, false},  // already written
        {ChunkLost{100, 0, ChunkLostReason::ChunkDropped}, false},  // already lost
        {ChunkEncoded{"p0", 1, 99, 0}, false},                      // lost, other frame count
        {ChunkEncoded{"p0", 1, 100, 0}, true},                      // lost, same frames: written
        {ChunkEncoded{"p0", 1, 100, 0}, false},                     // already written
        {AudioLevel{1, 1}, false},
        {StateChanged{CaptureState::Paused}, false},
        {ChunkReady{5, 1}, false},
        {SystemAudioSilent{"silent_data"}, false},
        {Error{"x"}, false},
    };
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        EXPECT_EQ(notebook.apply(steps[i].event), steps[i].changed) << "step " << i;
    }
    const std::vector<NotebookChunk> expected = {
        {0, 100, std::nullopt}, {1, 200, std::nullopt}, {2, 300, std::nullopt}};
    EXPECT_EQ(notebook.chunks(), expected);
}

// The capture folder does not exist beforehand, so the first save must create it with its parents.
TEST(CaptureNotebook, WriterRecordsSavesAndForwardsEveryEvent) {
    TempDir dir;
    const fs::path capture_dir = dir.path() / "captures" / testing::kCaptureId;
    auto [input_tx, input_rx] = unbounded_channel<CaptureEvent>();
    auto [forward_tx, forward_rx] = unbounded_channel<CaptureEvent>();
    auto writer = NotebookWriterThread::spawn(fresh(), std::move(input_rx), std::move(forward_tx),
                                              capture_dir);
    ASSERT_TRUE(writer);
    const auto events = testing::scripted_events();
    {
        // Two producers, as with the capture and encoding threads.
        EventSender second = input_tx;
        // Odd events go through the copy and even ones through the original; the writer's receive
        // ends only when both are destroyed.
        for (std::size_t i = 0; i < events.size(); ++i) {
            (i % 2 ? second : input_tx).send(events[i]);
        }
        // Moving the last sender into a block local destroys it at the block's end; without this
        // the writer would keep waiting and the drain below would never end.
        auto gone = std::move(input_tx);
    }
    std::vector<CaptureEvent> forwarded;
    while (auto event = forward_rx.recv()) {
        forwarded.push_back(std::move(*event));  // ends: writer dropped it
    }
    // One test thread sends alternately, so the forwarded order must equal the sent order exactly.
    EXPECT_EQ(forwarded, events);
    auto notebook = writer->join();
    ASSERT_TRUE(notebook);
    EXPECT_EQ(notebook->to_json_text(), testing::kScriptedNotebookJson);
    // The file matches the joined notebook, so the save after the last change holds the final
    // state.
    EXPECT_EQ(read_file(capture_dir / "notebook.json"), testing::kScriptedNotebookJson);
    // The save goes through the .tmp file and a rename, so no .tmp is left behind.
    EXPECT_FALSE(fs::exists(capture_dir / "notebook.json.tmp"));
}

TEST(CaptureNotebook, AFailedSaveIsLoggedAndTheWriterGoesOn) {
    TempDir dir;
    const fs::path blocked = dir.path() / "file";
    test::write_file(blocked, "x");  // the capture folder cannot be made below a file
    test::LogCapture logs;
    auto [input_tx, input_rx] = unbounded_channel<CaptureEvent>();
    auto [forward_tx, forward_rx] = unbounded_channel<CaptureEvent>();
    auto writer = NotebookWriterThread::spawn(fresh(), std::move(input_rx), std::move(forward_tx),
                                              blocked / "c");
    ASSERT_TRUE(writer);
    // Only Started changes the notebook, so exactly one save is tried and fails; AudioLevel
    // changes nothing, so it triggers no second save and the count of WARN lines stays at one.
    input_tx.send(mark(TimelineKind::Started, 1, 0));
    input_tx.send(AudioLevel{});
    { auto gone = std::move(input_tx); }
    { auto dropped = std::move(forward_rx); }  // nobody listens: forwarding fails quietly
    auto notebook = writer->join();
    ASSERT_TRUE(notebook);
    // The mark stays in memory even though it was never saved.
    EXPECT_EQ(notebook->marks().size(), 1U);
    EXPECT_EQ(logs.count("WARN quillbox_lib::capture_ledger: Capture notebook not saved: "), 1)
        << logs.text();
}

}  // namespace
}  // namespace ravlin::app
