/*
 * Tests Chunker through its public calls, collecting pieces from push() and flush() and ChunkReady
 * events from an unbounded channel. The helpers build ascending sample values so that order and
 * content can be checked by value, and whole_chunks puts pieces back together into chunks. The
 * cases cover piece boundaries within a chunk, cuts at the chunk length, overlap seeding, empty
 * last pieces, lengths rounded down to whole frames with saturation, and the clamping of stored
 * durations.
 */
#include "audio-capture/capture/chunker.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <iterator>
#include <limits>
#include <numeric>
#include <utility>

namespace ravlin::capture {
namespace {

// Values from, from + 1, and so on, so a sample's value tells its position in the stream.
std::vector<float> counting(std::size_t n, float from = 0.0f) {
    std::vector<float> out(n);
    std::iota(out.begin(), out.end(), from);  // NOLINT(modernize-use-ranges): not in GCC 12
    return out;
}

// Reads every queued event without blocking; std::get throws when an event is not a ChunkReady,
// which fails the test.
std::vector<ChunkReady> drain_ready(ravlin::Receiver<CaptureEvent>& rx) {
    std::vector<ChunkReady> out;
    while (auto e = rx.try_recv()) out.push_back(std::get<ChunkReady>(*e));
    return out;
}

// Whole chunks put together from pieces: those whose last piece is among them.
struct Whole {
    uint32_t index;
    std::vector<float> samples;
};
// Pieces after the last one marked last form no entry, so a chunk that is still open is left out.
std::vector<Whole> whole_chunks(const std::vector<ChunkPiece>& pieces) {
    std::vector<Whole> out;
    std::vector<float> open;
    for (const auto& piece : pieces) {
        open.insert(open.end(), piece.samples.begin(), piece.samples.end());
        if (piece.last) out.push_back({piece.index, std::exchange(open, {})});
    }
    return out;
}

// Pieces are whole seconds of a chunk from its start; the piece at the cut takes what is left and
// comes with the chunk's ChunkReady; the pieces hold every sample once, in order.
TEST(Chunker, HandsChunksOnInPiecesOfASecond) {
    auto [tx, rx] = ravlin::unbounded_channel<CaptureEvent>();
    // At 48000 Hz stereo, 2.5 s is 120,000 frames.
    Chunker chunker(tx, 2.5, 0.0);  // 240,000 samples; pieces of 96,000
    std::vector<ChunkPiece> pieces;
    std::size_t pushed = 0;
    // Trace: 95999 then 1 complete the first second; 50000 plus 46000 of the next push complete
    // the second; its next 48000 end chunk 0, and its last 6000 open chunk 1; the last push adds
    // 90000, 96000 and 48000 to close chunk 1, leaving 66000 pending.
    for (const std::size_t n : {95999, 1, 50000, 100000, 300000}) {
        auto got = chunker.push(counting(n, static_cast<float>(pushed)));
        pushed += n;
        pieces.insert(pieces.end(), std::make_move_iterator(got.begin()),
                      std::make_move_iterator(got.end()));
    }
    struct Seen {
        uint32_t index;
        std::size_t size;
        bool last;
        bool operator==(const Seen&) const = default;
    };
    std::vector<Seen> seen;
    for (const auto& piece : pieces)
        seen.push_back({piece.index, piece.samples.size(), piece.last});
    EXPECT_EQ(seen, (std::vector<Seen>{{0, 96000, false},
                                       {0, 96000, false},
                                       {0, 48000, true},
                                       {1, 96000, false},
                                       {1, 96000, false},
                                       {1, 48000, true}}));
    // Both chunks hold 240,000 samples, which at 96,000 per second is 2.5 s.
    EXPECT_EQ(drain_ready(rx), (std::vector<ChunkReady>{{0, 2.5f}, {1, 2.5f}}));
    EXPECT_EQ(chunker.pending_samples(), 66000u);
    // The final chunk's last piece is what is pending.
    auto last = chunker.flush();
    ASSERT_TRUE(last);
    EXPECT_TRUE(last->last);
    EXPECT_EQ(last->index, 2u);
    EXPECT_EQ(last->samples.size(), 66000u);
    // 66000 / 96000 is 0.6875 s.
    EXPECT_EQ(drain_ready(rx), (std::vector<ChunkReady>{{2, 66000.0f / 96000.0f}}));
    pieces.push_back(std::move(*last));
    std::vector<float> all;
    for (const auto& piece : pieces)
        all.insert(all.end(), piece.samples.begin(), piece.samples.end());
    // No sample is lost or repeated across the pieces.
    EXPECT_EQ(all, counting(pushed));
    // flush() reset the total, so no chunk is left to end.
    EXPECT_FALSE(chunker.flush());
}

// A chunk whose pieces have all gone out still ends with a last piece (empty) and its ChunkReady.
TEST(Chunker, FlushAfterAWholeSecondGivesAnEmptyLastPiece) {
    auto [tx, rx] = ravlin::unbounded_channel<CaptureEvent>();
    // A 10 s chunk, so one second fills only a piece, not the chunk.
    Chunker chunker(tx, 10.0, 0.0);
    ASSERT_EQ(chunker.push(counting(96000)).size(), 1u);
    auto last = chunker.flush();
    ASSERT_TRUE(last);
    EXPECT_TRUE(last->last);
    EXPECT_EQ(last->index, 0u);
    // The chunk's total still counts the 96000 samples already handed out, so flush returns a
    // piece and reports 1.0 s.
    EXPECT_TRUE(last->samples.empty());
    EXPECT_EQ(drain_ready(rx), (std::vector<ChunkReady>{{0, 1.0f}}));
}

TEST(Chunker, CutsAtTheChunkLengthAndAnnouncesEachChunk) {
    auto [tx, rx] = ravlin::unbounded_channel<CaptureEvent>();
    Chunker chunker(tx, 1.0, 0.0);
    EXPECT_EQ(chunker.chunk_samples(), 96000u);
    // 95999 samples are below both the piece length and the chunk length.
    EXPECT_TRUE(chunker.push(counting(95999)).empty());
    auto pieces = chunker.push(counting(1, 95999.0f));
    ASSERT_EQ(pieces.size(), 1u);
    EXPECT_EQ(pieces[0].samples, counting(96000));
    EXPECT_EQ(pieces[0].index, 0u);
    // A chunk of exactly one second gives a single piece marked last, because the cut is checked
    // before the piece size.
    EXPECT_TRUE(pieces[0].last);
    EXPECT_EQ(drain_ready(rx), (std::vector<ChunkReady>{{0, 1.0f}}));

    // Values 96000 to 295999: chunks 1 and 2 take 96000 each, leaving 8000 pending that start at
    // 288000.
    auto chunks = whole_chunks(chunker.push(counting(200000, 96000.0f)));
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_EQ(chunks[0].index, 1u);
    EXPECT_EQ(chunks[1].index, 2u);
    EXPECT_EQ(chunks[1].samples.front(), 192000.0f);
    EXPECT_EQ(chunker.pending_samples(), 8000u);
    auto last = chunker.flush();
    ASSERT_TRUE(last);
    EXPECT_EQ(last->index, 3u);
    EXPECT_TRUE(last->last);
    EXPECT_EQ(last->samples.size(), 8000u);
    EXPECT_EQ(last->samples.front(), 288000.0f);
    const auto ready = drain_ready(rx);
    ASSERT_EQ(ready.size(), 3u);
    // ready holds chunks 1, 2 and 3, since the first event was drained above.
    EXPECT_FLOAT_EQ(ready[2].duration_secs, 8000.0f / 96000.0f);

    EXPECT_FALSE(chunker.flush());  // nothing left: no event, index unchanged
    EXPECT_TRUE(drain_ready(rx).empty());
    // The flushes and cuts ended chunks 0 to 3, bringing the index to 4.
    EXPECT_EQ(chunker.next_index(), 4u);
}

TEST(Chunker, DefaultLengthAndNoSender) {
    Chunker chunker(std::nullopt, 150.0, 0.0);
    // 150 s at 96000 samples per second.
    EXPECT_EQ(chunker.chunk_samples(), 14'400'000u);
    auto pieces = chunker.push(std::vector<float>(14'400'000 + 5));
    // 149 whole-second pieces plus the 150th, which ends the chunk and is marked last; the 5 extra
    // samples stay pending.
    ASSERT_EQ(pieces.size(), 150u);
    EXPECT_TRUE(pieces.back().last);
    EXPECT_EQ(whole_chunks(pieces).size(), 1u);
    EXPECT_EQ(chunker.next_index(), 1u);
    EXPECT_EQ(chunker.pending_samples(), 5u);
}

TEST(Chunker, OverlapRepeatsTheEndOfTheLastChunk) {
    auto [tx, rx] = ravlin::unbounded_channel<CaptureEvent>();
    // An overlap of 0.5 s is 48000 samples.
    Chunker chunker(tx, 1.0, 0.5);
    auto chunks = whole_chunks(chunker.push(counting(std::size_t{96000} * 2)));
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_EQ(chunks[0].samples.size(), 96000u);
    // 48000 overlap samples plus 96000 from the stream.
    ASSERT_EQ(chunks[1].samples.size(), 144000u);
    EXPECT_EQ(chunks[1].samples[0], 48000.0f);  // last 48,000 samples of chunk 0
    EXPECT_EQ(chunks[1].samples[48000], 96000.0f);
    auto tail = chunker.flush();
    ASSERT_TRUE(tail);
    EXPECT_EQ(tail->samples.size(), 48000u);
    EXPECT_EQ(tail->samples[0], 144000.0f);  // last 48,000 samples of chunk 1
    // The durations include the overlap: chunk 1 holds 144000 samples (1.5 s), and the flushed
    // chunk 2 holds only its 48000-sample overlap.
    EXPECT_EQ(drain_ready(rx), (std::vector<ChunkReady>{{0, 1.0f}, {1, 1.5f}, {2, 0.5f}}));

    Chunker wide(std::nullopt, 1.0, 2.0);  // overlap not smaller than the chunk: none
    chunks = whole_chunks(wide.push(counting(std::size_t{96000} * 2)));
    ASSERT_EQ(chunks.size(), 2u);
    // The 192000-sample overlap is not below chunk 0's 96000, so chunk 1 starts empty, and after
    // the second cut nothing is left to flush.
    EXPECT_EQ(chunks[1].samples.size(), 96000u);
    EXPECT_FALSE(wide.flush());
}

TEST(Chunker, LengthsAreWholeFramesAndNeverZeroLoops) {
    struct Case {
        double duration;
        double overlap;
        uint64_t chunk;
        uint64_t overlap_samples;
    };
    // The expected chunk values are in samples; 1e300 saturates to max - 1, the largest whole
    // number of stereo frames.
    const Case cases[] = {
        {0.00001, 0.0, 0, 0},        // 0.48 frames: nothing is ever cut before flush
        {1.0 / 96000.0, 0.0, 0, 0},  // half a frame
        {1.5 / 48000.0, 0.0, 2, 0},  // 1.5 frames: one whole frame, not 3 samples
        {-1.0, -1.0, 0, 0},
        {std::nan(""), std::nan(""), 0, 0},
        {1e300, 0.0, std::numeric_limits<uint64_t>::max() - 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.duration);
        Chunker chunker(std::nullopt, c.duration, c.overlap);
        EXPECT_EQ(chunker.chunk_samples(), c.chunk);
        EXPECT_EQ(chunker.overlap_samples(), c.overlap_samples);
        // Ten samples never fill a 96000-sample piece, so any piece here comes from a cut:
        // 1.5-frame chunks give five two-sample chunks, the other cases none.
        const auto pieces = chunker.push(counting(10));
        const auto chunks = whole_chunks(pieces);
        EXPECT_EQ(chunks.size(), pieces.size());  // one piece each: none is a second long
        for (const auto& chunk : chunks) EXPECT_EQ(chunk.samples.size(), c.chunk);
        if (c.chunk == 0) {
            EXPECT_TRUE(chunks.empty());
        }
    }
}

TEST(Chunker, EffectiveDurationKeepsSaneSettings) {
    const std::pair<double, double> cases[] = {
        {150.0, 150.0},       {300.0, 300.0},        {900.0, 900.0},
        {900.5, 900.0},       {3600.0, 900.0},       {1e9, 900.0},
        {0.5, 0.5},           {0.001, 0.001},        {1.0 / 48000, 1.0 / 48000},
        {0.5 / 48000, 150.0}, {1e-9, 150.0},         {0.0, 150.0},
        {-3.0, 150.0},        {std::nan(""), 150.0}, {INFINITY, 150.0},
        {-INFINITY, 150.0},
    };
    // The cases show the clamp at 900 s and the fallback to 150 s for values under one frame at
    // 48000 Hz, zero, negatives, NaN and infinities; exactly one frame is kept.
    for (auto [stored, used] : cases) EXPECT_EQ(effective_chunk_duration(stored), used) << stored;
}

}  // namespace
}  // namespace ravlin::capture
