// Chunk files of the encoding thread joined into the session file: one seamless stream, checked
// with independent decoders (ffmpeg, mpg123, ffprobe).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <thread>

#include "app/upload/concat.h"
#include "audio-capture/encoding/encoder_thread.h"
#include "audio-capture/encoding/testing/mp3_test_tools.h"
#include "common/channel.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tone.h"

namespace ravlin::app {
namespace {

namespace fs = std::filesystem;
namespace tools = capture::testing;

constexpr unsigned kRate = 48000;
constexpr std::size_t kFrame = 1152;  // samples per channel of one MPEG-1 Layer III frame
constexpr double kAmplitude = 0.5;

// Frames [from, from + count) of one continuous stereo tone whose frequency is `frequency` in
// every chunk (its phase runs on across chunks).
std::vector<float> tone_frames(std::size_t from, std::size_t count, double frequency) {
    return test::tone(count, {frequency, frequency}, kAmplitude, kRate, from);
}

// Runs the encoding thread over the chunks (index, samples), in order, each in pieces of a
// second as the capture hands them on, and waits for it to end.
std::vector<capture::CaptureEvent> encode_chunks(
    const fs::path& folder, std::vector<std::pair<std::uint32_t, std::vector<float>>> chunks) {
    auto [events_tx, events_rx] = unbounded_channel<capture::CaptureEvent>();
    auto [chunks_tx, chunks_rx] = bounded_channel<capture::ChunkPiece>(4);
    std::thread encoder(capture::run_encoder_thread, std::move(events_tx), std::move(chunks_rx),
                        folder, 128u, capture::ChunkFormat::Mp3);
    constexpr std::size_t kPiece = std::size_t{2} * kRate;
    for (auto& [index, samples] : chunks) {
        for (std::size_t from = 0;; from += kPiece) {
            capture::ChunkPiece piece;
            const std::size_t to = std::min(samples.size(), from + kPiece);
            piece.samples.assign(samples.begin() + static_cast<std::ptrdiff_t>(from),
                                 samples.begin() + static_cast<std::ptrdiff_t>(to));
            piece.index = index;
            const bool last = to == samples.size();
            piece.last = last;
            EXPECT_TRUE(chunks_tx.send(std::move(piece)).has_value());
            if (last) break;
        }
    }
    { auto closing = std::move(chunks_tx); }
    encoder.join();
    std::vector<capture::CaptureEvent> events;
    while (auto event = events_rx.try_recv()) events.push_back(std::move(*event));
    return events;
}

std::string seconds_list(const std::vector<std::size_t>& positions) {
    std::string text;
    std::size_t last = 0;
    for (const std::size_t p : positions) {
        if (!text.empty() && p - last <= 240) {
            last = p;
            continue;  // the same quiet stretch
        }
        char buffer[32];
        std::snprintf(buffer, sizeof buffer, "%s%.3f s", text.empty() ? "" : ", ",
                      double(p) / kRate);
        text += buffer;
        last = p;
    }
    return text;
}

// Every chunk decodes alone without a complaint from either decoder.
void expect_each_chunk_decodes_alone(const fs::path& folder) {
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (!entry.is_regular_file()) continue;
        EXPECT_EQ(tools::mpg123_complaints(entry.path()), std::string()) << entry.path();
        EXPECT_EQ(tools::ffmpeg_complaints(entry.path()), std::string()) << entry.path();
    }
}

// A continuous 440 Hz tone cut into chunks (four whole ones, so four boundaries, and a shorter
// final one) decodes from the joined file with both decoders as one tone: the encoder delay
// once at the start, no quiet 5 ms anywhere, no phase jump, and a length within one frame of
// what was recorded; ffprobe's duration is that length.
TEST(SeamlessJoin, ToneAcrossChunkBoundariesDecodesAsOneTone) {
    // 3 s is a whole number of MP3 frames, 1 s and 100,000 frames are not.
    for (const std::size_t chunk_frames :
         {std::size_t{144000}, std::size_t{48000}, std::size_t{100000}}) {
        SCOPED_TRACE(chunk_frames);
        test::TempDir dir;
        const fs::path folder = dir / "chunks";
        std::vector<std::pair<std::uint32_t, std::vector<float>>> chunks;
        std::size_t recorded = 0;
        for (std::uint32_t index = 0; index < 5; ++index) {
            const std::size_t count = index < 4 ? chunk_frames : 30000;
            chunks.emplace_back(index, tone_frames(recorded, count, 440));
            recorded += count;
        }
        const auto events = encode_chunks(folder, std::move(chunks));
        ASSERT_EQ(events.size(), 5U);
        for (const auto& event : events) {
            EXPECT_TRUE(std::holds_alternative<capture::ChunkEncoded>(event));
        }
        expect_each_chunk_decodes_alone(folder);

        const fs::path session = dir / "session.mp3";
        auto joined = concat_chunk_files(folder, session);
        ASSERT_TRUE(joined) << joined.error().display();
        ASSERT_EQ(joined->included.size(), 5U);
        std::uint64_t included = 0;
        for (const auto& [index, frames] : joined->included) included += frames;
        EXPECT_EQ(tools::mpg123_complaints(session), std::string());
        EXPECT_EQ(tools::ffmpeg_complaints(session), std::string());

        const auto ffmpeg = tools::ffmpeg_decode_mono(session);
        const auto mpg123 = tools::mpg123_decode_mono(session);
        ASSERT_TRUE(ffmpeg && mpg123);
        for (const auto* decoded : {&*ffmpeg, &*mpg123}) {
            const std::size_t length = decoded->size();
            EXPECT_EQ(length, included);
            // The decoded length: what was recorded, the encoder delay once, and less than one
            // frame to fill the last one.
            EXPECT_GE(length, recorded + tools::kLameStartDelay);
            EXPECT_LT(length, recorded + tools::kLameStartDelay + kFrame)
                << length - recorded << " samples more than recorded";

            const std::size_t start = tools::kLameStartDelay;
            const std::size_t end = start + recorded;
            const auto quiet = tools::quiet_windows(*decoded, start + 240, end - 240, 240,
                                                    kAmplitude / std::numbers::sqrt2 / 10);
            EXPECT_TRUE(quiet.empty()) << "quiet 5 ms windows at " << seconds_list(quiet);
            std::printf("[figure] chunks of %zu frames: %zu quiet 5 ms windows (at %s)\n",
                        chunk_frames, quiet.size(), seconds_list(quiet).c_str());

            double worst = 0;
            std::size_t worst_at = 0;
            for (std::size_t from = start + 480; from + 960 < end; from += 480) {
                const double phase = tools::tone_phase(*decoded, kRate, 440, start, from, 480);
                if (std::abs(phase) > worst) {
                    worst = std::abs(phase);
                    worst_at = from;
                }
            }
            EXPECT_LT(worst, 0.1) << "phase off by " << worst << " rad at "
                                  << double(worst_at) / kRate << " s";
        }
        const auto duration = tools::ffprobe_duration(session);
        ASSERT_TRUE(duration);
        EXPECT_NEAR(*duration * kRate, double(ffmpeg->size()), 1.0);
    }
}

// A chunk that never reached the encoder (queue full) and one whose file could not be written
// are left out; the rest still joins into a stream both decoders read without a complaint, each
// chunk still decodes alone, and each chunk's tone lies where the included list puts it.
TEST(SeamlessJoin, LostChunksKeepTheJoinAndItsAccounting) {
    test::TempDir dir;
    const fs::path folder = dir / "chunks";
    fs::create_directories(folder / "chunk_0003.mp3");  // the write of chunk 3 fails
    constexpr std::size_t kChunk = 48000;
    const std::vector<double> frequencies = {440, 550, 660, 770, 880, 990};
    std::vector<std::pair<std::uint32_t, std::vector<float>>> chunks;
    for (std::uint32_t index = 0; index < 6; ++index) {
        if (index == 2) continue;  // dropped before the encoder
        chunks.emplace_back(index, tone_frames(index * kChunk, kChunk, frequencies[index]));
    }
    const auto events = encode_chunks(folder, std::move(chunks));
    ASSERT_EQ(events.size(), 6U);  // four encoded, ChunkLost and Error for chunk 3
    EXPECT_EQ(events[2], capture::CaptureEvent(capture::ChunkLost{
                             kChunk, 3, capture::ChunkLostReason::EncodeFailed}));
    fs::remove(folder / "chunk_0003.mp3");
    expect_each_chunk_decodes_alone(folder);

    const fs::path session = dir / "session.mp3";
    auto joined = concat_chunk_files(folder, session);
    ASSERT_TRUE(joined) << joined.error().display();
    std::vector<std::uint32_t> indexes;
    for (const auto& [index, frames] : joined->included) indexes.push_back(index);
    EXPECT_EQ(indexes, (std::vector<std::uint32_t>{0, 1, 4, 5}));
    EXPECT_EQ(tools::mpg123_complaints(session), std::string());
    EXPECT_EQ(tools::ffmpeg_complaints(session), std::string());

    const auto decoded = tools::ffmpeg_decode_mono(session);
    ASSERT_TRUE(decoded);
    std::size_t position = 0;
    for (const auto& [index, frames] : joined->included) {
        // Inside the chunk's place (its edges can hold up to half a frame of a neighbour).
        const std::size_t from = position + (index == 0 ? tools::kLameStartDelay : 0) + kFrame;
        const std::size_t to = position + frames - kFrame;
        EXPECT_NEAR(tools::crossing_frequency(*decoded, kRate, from, to), frequencies[index], 2.0)
            << "chunk " << index;
        position += frames;
    }
    EXPECT_EQ(position, decoded->size());
}

}  // namespace
}  // namespace ravlin::app
