#include "audio-capture/capture/chunker.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <limits>
#include <numeric>

namespace ravlin::capture {
namespace {

std::vector<float> counting(std::size_t n, float from = 0.0f) {
    std::vector<float> out(n);
    std::iota(out.begin(), out.end(), from);  // NOLINT(modernize-use-ranges): not in GCC 12
    return out;
}

std::vector<ChunkReady> drain_ready(ravlin::Receiver<CaptureEvent>& rx) {
    std::vector<ChunkReady> out;
    while (auto e = rx.try_recv()) out.push_back(std::get<ChunkReady>(*e));
    return out;
}

TEST(Chunker, CutsAtTheChunkLengthAndAnnouncesEachChunk) {
    auto [tx, rx] = ravlin::unbounded_channel<CaptureEvent>();
    Chunker chunker(tx, 1.0, 0.0);
    EXPECT_EQ(chunker.chunk_samples(), 96000u);
    EXPECT_TRUE(chunker.push(counting(95999)).empty());
    auto chunks = chunker.push(counting(1, 95999.0f));
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_EQ(chunks[0].samples, counting(96000));
    EXPECT_EQ(chunks[0].index, 0u);
    EXPECT_DOUBLE_EQ(chunks[0].duration_secs, 1.0);
    EXPECT_EQ(drain_ready(rx), (std::vector<ChunkReady>{{0, 1.0f}}));

    chunks = chunker.push(counting(200000, 96000.0f));
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_EQ(chunks[0].index, 1u);
    EXPECT_EQ(chunks[1].index, 2u);
    EXPECT_EQ(chunks[1].samples.front(), 192000.0f);
    EXPECT_EQ(chunker.pending_samples(), 8000u);
    auto last = chunker.flush();
    ASSERT_TRUE(last);
    EXPECT_EQ(last->index, 3u);
    EXPECT_EQ(last->samples.size(), 8000u);
    EXPECT_EQ(last->samples.front(), 288000.0f);
    EXPECT_NEAR(last->duration_secs, 8000.0 / 96000.0, 1e-12);
    EXPECT_EQ(drain_ready(rx).size(), 3u);

    EXPECT_FALSE(chunker.flush());  // nothing left: no event, index unchanged
    EXPECT_TRUE(drain_ready(rx).empty());
    EXPECT_EQ(chunker.next_index(), 4u);
}

TEST(Chunker, DefaultLengthAndNoSender) {
    Chunker chunker(std::nullopt, 150.0, 0.0);
    EXPECT_EQ(chunker.chunk_samples(), 14'400'000u);
    auto chunks = chunker.push(std::vector<float>(14'400'000 + 5));
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_DOUBLE_EQ(chunks[0].duration_secs, 150.0);
    EXPECT_EQ(chunker.next_index(), 1u);
}

TEST(Chunker, OverlapRepeatsTheEndOfTheLastChunk) {
    Chunker chunker(std::nullopt, 1.0, 0.5);
    auto chunks = chunker.push(counting(std::size_t{96000} * 2));
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_EQ(chunks[0].samples.size(), 96000u);
    ASSERT_EQ(chunks[1].samples.size(), 144000u);
    EXPECT_DOUBLE_EQ(chunks[1].duration_secs, 1.5);
    EXPECT_EQ(chunks[1].samples[0], 48000.0f);  // last 48,000 samples of chunk 0
    EXPECT_EQ(chunks[1].samples[48000], 96000.0f);
    auto tail = chunker.flush();
    ASSERT_TRUE(tail);
    EXPECT_EQ(tail->samples.size(), 48000u);
    EXPECT_DOUBLE_EQ(tail->duration_secs, 0.5);

    Chunker wide(std::nullopt, 1.0, 2.0);  // overlap not smaller than the chunk: none
    chunks = wide.push(counting(std::size_t{96000} * 2));
    ASSERT_EQ(chunks.size(), 2u);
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
        auto chunks = chunker.push(counting(10));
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
    for (auto [stored, used] : cases) EXPECT_EQ(effective_chunk_duration(stored), used) << stored;
}

}  // namespace
}  // namespace ravlin::capture
