// Chunk files of the encoding thread joined into the session file: one seamless stream, checked
// with independent decoders (ffmpeg, mpg123, ffprobe).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <thread>
#include <tuple>

#include "app/records/capture_ledger.h"
#include "app/upload/concat.h"
#include "audio-capture/encoding/encoder_thread.h"
#include "audio-capture/encoding/testing/mp3_test_tools.h"
#include "common/channel.h"
#include "tests/support/file_size_limit.h"
#include "tests/support/sync_failure.h"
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
// second as the capture hands them on, and waits for it to end. `dropped_before`: frames the
// capture dropped just before a chunk (by index), carried by its first piece.
std::vector<capture::CaptureEvent> encode_chunks(
    const fs::path& folder, std::vector<std::pair<std::uint32_t, std::vector<float>>> chunks,
    const std::map<std::uint32_t, std::uint64_t>& dropped_before = {}) {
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
            if (const auto dropped = dropped_before.find(index);
                from == 0 && dropped != dropped_before.end()) {
                piece.dropped_frames = dropped->second;
            }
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

// A chunk that never reached the encoder (queue full: its frames come with the next piece) and one
// whose file could not be written are left out; the rest still joins into a stream both decoders
// read without a complaint, each chunk still decodes alone, and each chunk's tone lies where the
// included list puts it.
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
    const auto events = encode_chunks(folder, std::move(chunks), {{3, kChunk}});
    // Four encoded, ChunkLost for chunk 2, and for chunk 3 the Error when it is refused and its
    // ChunkLost in its turn.
    ASSERT_EQ(events.size(), 7U);
    EXPECT_EQ(events[1], capture::CaptureEvent(capture::Error{
                             "Failed to encode chunk: File I/O error: Is a directory"}));
    EXPECT_EQ(events[3], capture::CaptureEvent(capture::ChunkLost{
                             kChunk, 2, capture::ChunkLostReason::ChunkDropped}));
    EXPECT_EQ(events[4], capture::CaptureEvent(capture::ChunkLost{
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

// A disk that refuses writes in the middle of a chunk and a full queue that drops pieces lose only
// what was not written, and the ledger marks exactly that lost. One continuous tone in 1-s pieces
// (15 s): with a file-size limit just above three seconds of MP3, chunk 0's fourth piece is
// refused half-way and the next one (5 s, more than a file may hold) cannot begin a file; writing
// goes on with the piece after them. In the capture's chunk 1, two seconds are dropped before its
// last piece. The records: file 0 (3 s), lost 1 (6 s, encode_failed), file 2 (2 s), file 3 (1 s),
// lost 4 (2 s, chunk_dropped), file 5 (1 s). The notebook of those events and the join of the
// files give a ledger with a declared clock whose lost segments are the two stretches to the
// millisecond, between recorded segments that hold the files' audio in order.
TEST(SeamlessJoin, AFailedWriteAndADropAreExactlyTheLostStretchesOfTheLedger) {
    test::TempDir dir;
    const fs::path folder = dir / "chunks";
    const std::vector<float> audio = tone_frames(0, 15 * std::size_t{kRate}, 440);
    std::size_t at = 0;  // frames of the tone handed on so far
    auto next = [&](std::uint32_t index, std::size_t seconds, bool last = false) {
        capture::ChunkPiece piece;
        const auto from = audio.begin() + static_cast<std::ptrdiff_t>(at * 2);
        at += seconds * kRate;
        piece.samples.assign(from, audio.begin() + static_cast<std::ptrdiff_t>(at * 2));
        piece.index = index;
        piece.last = last;
        return piece;
    };
    std::vector<capture::ChunkPiece> pieces;
    for (int i = 0; i < 4; ++i) pieces.push_back(next(0, 1));  // the fourth is refused
    pieces.push_back(next(0, 5));                              // refused too
    pieces.push_back(next(0, 1));
    pieces.push_back(next(0, 1, true));
    pieces.push_back(next(1, 1));
    at += 2 * kRate;  // dropped by the capture
    pieces.push_back(next(1, 1, true));
    pieces.back().dropped_frames = 2 * kRate;

    std::vector<capture::CaptureEvent> events;
    {
        // 124 frames of 384 bytes are on disk after three seconds; the fourth second's do not fit.
        test::ScopedFileSizeLimit limit(124 * 384 + 1000);
        ASSERT_TRUE(limit.active());
        auto [events_tx, events_rx] = unbounded_channel<capture::CaptureEvent>();
        auto [chunks_tx, chunks_rx] = bounded_channel<capture::ChunkPiece>(4);
        std::thread encoder(capture::run_encoder_thread, std::move(events_tx), std::move(chunks_rx),
                            folder, 128u, capture::ChunkFormat::Mp3);
        for (auto& piece : pieces) EXPECT_TRUE(chunks_tx.send(std::move(piece)).has_value());
        { auto closing = std::move(chunks_tx); }
        encoder.join();
        while (auto event = events_rx.try_recv()) events.push_back(std::move(*event));
    }
    using capture::ChunkLostReason;
    std::vector<std::tuple<std::uint32_t, std::uint64_t, std::optional<ChunkLostReason>>> records;
    for (const auto& event : events) {
        if (const auto* encoded = std::get_if<capture::ChunkEncoded>(&event)) {
            records.emplace_back(encoded->index, encoded->frames, std::nullopt);
        } else if (const auto* lost = std::get_if<capture::ChunkLost>(&event)) {
            records.emplace_back(lost->index, lost->frames, lost->reason);
        }
    }
    const std::vector<std::tuple<std::uint32_t, std::uint64_t, std::optional<ChunkLostReason>>>
        expected = {{0, 3 * kRate, std::nullopt},
                    {1, 6 * kRate, ChunkLostReason::EncodeFailed},
                    {2, 2 * kRate, std::nullopt},
                    {3, 1 * kRate, std::nullopt},
                    {4, 2 * kRate, ChunkLostReason::ChunkDropped},
                    {5, 1 * kRate, std::nullopt}};
    EXPECT_EQ(records, expected);  // in index order
    expect_each_chunk_decodes_alone(folder);

    const fs::path session = dir / "session.mp3";
    auto joined = concat_chunk_files(folder, session);
    ASSERT_TRUE(joined) << joined.error().display();
    EXPECT_EQ(tools::mpg123_complaints(session), std::string());
    EXPECT_EQ(tools::ffmpeg_complaints(session), std::string());
    std::uint64_t included_frames = 0;
    std::vector<std::uint32_t> indexes;
    for (const auto& [index, frames] : joined->included) {
        indexes.push_back(index);
        included_frames += frames;
    }
    EXPECT_EQ(indexes, (std::vector<std::uint32_t>{0, 2, 3, 5}));
    // Seven seconds recorded, give or take LAME's look-ahead held by a refused piece and a frame
    // at each end.
    EXPECT_NEAR(double(included_frames) / kRate, 7.0, 0.1);

    constexpr std::int64_t kWall = 1'765'000'000'000;
    CaptureNotebook notebook("capture", "campaign", "user");
    EXPECT_TRUE(notebook.apply(capture::TimelineMark{capture::TimelineKind::Started, kWall, 0, 0}));
    for (const auto& event : events) notebook.apply(event);
    EXPECT_TRUE(notebook.apply(
        capture::TimelineMark{capture::TimelineKind::Stopped, kWall + 15000, 15000, 15 * kRate}));
    const RecorderLedger ledger = RecorderLedger::build(notebook, joined->included);
    EXPECT_EQ(ledger.clock, LedgerClock::Declared) << ledger.to_json_text();
    auto time = [&](std::int64_t ms) { return *format_epoch_ms(kWall + ms); };
    ASSERT_EQ(ledger.segments.size(), 5u) << ledger.to_json_text();
    EXPECT_EQ(
        std::get<LostSegment>(ledger.segments[1]),
        (LostSegment{time(3000), time(9000), Quality::Declared, ChunkLostReason::EncodeFailed}));
    EXPECT_EQ(
        std::get<LostSegment>(ledger.segments[3]),
        (LostSegment{time(12000), time(14000), Quality::Declared, ChunkLostReason::ChunkDropped}));
    // The recorded stretches, each with its files' audio, one after the other in the session file.
    const std::vector<std::pair<std::int64_t, std::int64_t>> recorded = {
        {0, 3000}, {9000, 12000}, {14000, 15000}};
    std::uint64_t audio_at = 0;
    for (std::size_t i = 0; i < recorded.size(); ++i) {
        const auto& segment = std::get<RecordedSegment>(ledger.segments[2 * i]);
        EXPECT_EQ(segment.started_at, time(recorded[i].first)) << i;
        EXPECT_EQ(segment.ended_at, time(recorded[i].second)) << i;
        EXPECT_EQ(segment.quality, Quality::Declared) << i;
        // Where the one before ends, to within half a frame (a file holds its chunk's audio to
        // that).
        EXPECT_NEAR(double(segment.audio_start_ms), double(audio_at), 13.0) << i;
        EXPECT_NEAR(double(segment.audio_end_ms - segment.audio_start_ms),
                    double(recorded[i].second - recorded[i].first), 60.0)
            << i;
        audio_at = segment.audio_end_ms;
    }
    EXPECT_EQ(ledger.audio_duration_ms, included_frames / 48);
}

// One piece the capture hands on in a script: `frames` of the tone, after `dropped` frames of it
// that the capture dropped from its full queue.
struct ScriptPiece {
    std::uint32_t index = 0;
    std::size_t frames = 0;
    bool last = false;
    std::size_t dropped = 0;
};

// A record of the encoding thread as its events tell it: index, frames, and the reason when lost.
using Record = std::tuple<std::uint32_t, std::uint64_t, std::optional<capture::ChunkLostReason>>;

// Chunks of 2 s in pieces of 1 s (the last piece of each carries the cut), with whole chunks
// dropped: `drop` pieces from piece 2 on.
std::vector<ScriptPiece> chunks_with_a_drop(std::size_t chunks, std::size_t drop) {
    std::vector<ScriptPiece> script;
    std::size_t dropped = 0;
    for (std::size_t n = 0; n < chunks * 2; ++n) {
        const ScriptPiece piece{static_cast<std::uint32_t>(n / 2), kRate, n % 2 == 1, dropped};
        if (n >= 2 && n < 2 + drop) {
            dropped += kRate;
            continue;
        }
        dropped = 0;
        script.push_back(piece);
    }
    return script;
}

// Whatever a failed write, a failed sync or a drop costs, the records stay numbered 0..n-1, every
// frame handed on or dropped is in exactly one of them, the chunk files on disk are exactly the
// files reported (each with its size, holding at least one frame, decoding alone), and the ledger
// built from the events and the join keeps its clock: its segments are the records' stretches in
// order, each recorded one holding as much audio of the session file as it lasts.
TEST(SeamlessJoin, EveryRecordIsInStepWithTheFilesAndTheLedger) {
    using capture::ChunkLostReason;
    constexpr std::uint64_t kSecond = kRate;
    struct SyncFault {
        const char* file;  // from its `first`-th fdatasync, `count` fail
        int first;
        int count;
    };
    struct Row {
        const char* name;
        std::vector<ScriptPiece> script;
        std::optional<SyncFault> sync_fault;
        std::optional<std::vector<Record>> records;  // when the timing of the syncs cannot matter
    };
    const std::vector<Row> rows = {
        {"a drop of one whole chunk", chunks_with_a_drop(4, 2), std::nullopt,
         std::vector<Record>{{0, 2 * kSecond, std::nullopt},
                             {1, 2 * kSecond, ChunkLostReason::ChunkDropped},
                             {2, 2 * kSecond, std::nullopt},
                             {3, 2 * kSecond, std::nullopt}}},
        {"a drop of two whole chunks", chunks_with_a_drop(5, 4), std::nullopt,
         std::vector<Record>{{0, 2 * kSecond, std::nullopt},
                             {1, 4 * kSecond, ChunkLostReason::ChunkDropped},
                             {2, 2 * kSecond, std::nullopt},
                             {3, 2 * kSecond, std::nullopt}}},
        {"a drop of three whole chunks and a half", chunks_with_a_drop(6, 7), std::nullopt,
         std::vector<Record>{{0, 2 * kSecond, std::nullopt},
                             {1, 7 * kSecond, ChunkLostReason::ChunkDropped},
                             {2, 1 * kSecond, std::nullopt},
                             {3, 2 * kSecond, std::nullopt}}},
        // The sync may come with each piece or be put off while pieces wait: what the file got
        // since its last good sync is lost, however much that is.
        {"a failed sync after a good write", chunks_with_a_drop(3, 0),
         SyncFault{"chunk_0001.mp3", 2, 1}, std::nullopt},
        // The stop finds the chunker empty just after a drop: the frames come on an empty last
        // piece, which begins no file.
        {"an empty last piece after a drop",
         {{0, kRate}, {0, kRate, true}, {1, kRate}, {2, 0, true, kRate}},
         std::nullopt,
         std::vector<Record>{{0, 2 * kSecond, std::nullopt},
                             {1, 1 * kSecond, std::nullopt},
                             {2, 1 * kSecond, ChunkLostReason::ChunkDropped}}},
        // A last chunk of 10 ms: all of its frames come with the stream's end, and cannot get down.
        {"a file that got no frame",
         {{0, kRate}, {0, kRate, true}, {1, 480, true}},
         SyncFault{"chunk_0001.mp3", 1, 1000},
         std::vector<Record>{{0, 2 * kSecond, std::nullopt},
                             {1, 480, ChunkLostReason::EncodeFailed}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        test::TempDir dir;
        const fs::path folder = dir / "chunks";
        std::size_t total = 0;
        for (const ScriptPiece& piece : row.script) total += piece.dropped + piece.frames;
        const std::vector<float> audio = tone_frames(0, total, 440);

        std::vector<capture::CaptureEvent> events;
        {
            std::optional<test::ScopedSyncFailure> failing;
            if (row.sync_fault) {
                failing.emplace(row.sync_fault->file, row.sync_fault->first, row.sync_fault->count);
            }
            auto [events_tx, events_rx] = unbounded_channel<capture::CaptureEvent>();
            auto [chunks_tx, chunks_rx] = bounded_channel<capture::ChunkPiece>(4);
            std::thread encoder(capture::run_encoder_thread, std::move(events_tx),
                                std::move(chunks_rx), folder, 128u, capture::ChunkFormat::Mp3);
            std::size_t at = 0;
            for (const ScriptPiece& script : row.script) {
                at += script.dropped;
                capture::ChunkPiece piece;
                piece.samples.assign(
                    audio.begin() + static_cast<std::ptrdiff_t>(at * 2),
                    audio.begin() + static_cast<std::ptrdiff_t>((at + script.frames) * 2));
                at += script.frames;
                piece.index = script.index;
                piece.last = script.last;
                piece.dropped_frames = script.dropped;
                EXPECT_TRUE(chunks_tx.send(std::move(piece)).has_value());
            }
            { auto closing = std::move(chunks_tx); }
            encoder.join();
            while (auto event = events_rx.try_recv()) events.push_back(std::move(*event));
            if (failing) {
                EXPECT_GT(failing->failed(), 0);
            }
        }

        std::vector<Record> records;
        std::set<fs::path> reported;
        for (const auto& event : events) {
            if (const auto* encoded = std::get_if<capture::ChunkEncoded>(&event)) {
                records.emplace_back(encoded->index, encoded->frames, std::nullopt);
                reported.insert(encoded->path);
                EXPECT_EQ(encoded->size_bytes, fs::file_size(encoded->path)) << encoded->path;
                EXPECT_GT(encoded->size_bytes, 0u) << encoded->path;
            } else if (const auto* lost = std::get_if<capture::ChunkLost>(&event)) {
                records.emplace_back(lost->index, lost->frames, lost->reason);
            }
        }
        if (row.records) {
            EXPECT_EQ(records, *row.records);
        }
        std::uint64_t frames = 0;
        for (std::size_t i = 0; i < records.size(); ++i) {
            EXPECT_EQ(std::get<0>(records[i]), i);  // 0..n-1, in order
            frames += std::get<1>(records[i]);
        }
        EXPECT_EQ(frames, total);
        std::set<fs::path> on_disk;
        for (const auto& entry : fs::directory_iterator(folder)) on_disk.insert(entry.path());
        EXPECT_EQ(on_disk, reported);
        expect_each_chunk_decodes_alone(folder);

        auto joined = concat_chunk_files(folder, dir / "session.mp3");
        ASSERT_TRUE(joined) << joined.error().display();
        constexpr std::int64_t kWall = 1'765'000'000'000;
        const std::int64_t total_ms = static_cast<std::int64_t>(total * 1000 / kRate);
        CaptureNotebook notebook("capture", "campaign", "user");
        EXPECT_TRUE(
            notebook.apply(capture::TimelineMark{capture::TimelineKind::Started, kWall, 0, 0}));
        for (const auto& event : events) notebook.apply(event);
        EXPECT_TRUE(
            notebook.apply(capture::TimelineMark{capture::TimelineKind::Stopped, kWall + total_ms,
                                                 static_cast<std::uint64_t>(total_ms), total}));
        const RecorderLedger ledger = RecorderLedger::build(notebook, joined->included);
        EXPECT_NE(ledger.clock, LedgerClock::Unknown) << ledger.to_json_text();

        // The stretches the records make: runs of files are one recorded stretch.
        struct Stretch {
            std::int64_t from_ms;
            std::int64_t to_ms;
            std::optional<ChunkLostReason> lost;
        };
        std::vector<Stretch> stretches;
        std::uint64_t at = 0;
        for (const auto& [index, count, lost] : records) {
            const auto from = static_cast<std::int64_t>(at * 1000 / kRate);
            at += count;
            const auto to = static_cast<std::int64_t>(at * 1000 / kRate);
            if (!lost && !stretches.empty() && !stretches.back().lost) {
                stretches.back().to_ms = to;
            } else {
                stretches.push_back({from, to, lost});
            }
        }
        ASSERT_EQ(ledger.segments.size(), stretches.size()) << ledger.to_json_text();
        auto time = [&](std::int64_t ms) { return *format_epoch_ms(kWall + ms); };
        std::uint64_t audio_at = 0;
        for (std::size_t i = 0; i < stretches.size(); ++i) {
            const Stretch& stretch = stretches[i];
            if (stretch.lost) {
                const auto* segment = std::get_if<LostSegment>(&ledger.segments[i]);
                ASSERT_NE(segment, nullptr) << i;
                EXPECT_EQ(segment->started_at, time(stretch.from_ms)) << i;
                EXPECT_EQ(segment->ended_at, time(stretch.to_ms)) << i;
                EXPECT_EQ(segment->reason, *stretch.lost) << i;
                continue;
            }
            const auto* segment = std::get_if<RecordedSegment>(&ledger.segments[i]);
            ASSERT_NE(segment, nullptr) << i;
            EXPECT_EQ(segment->started_at, time(stretch.from_ms)) << i;
            EXPECT_EQ(segment->ended_at, time(stretch.to_ms)) << i;
            // Where the one before ends, to within a frame (the first file also holds the
            // encoder's delay).
            EXPECT_NEAR(double(segment->audio_start_ms), double(audio_at), 25.0) << i;
            EXPECT_NEAR(double(segment->audio_end_ms - segment->audio_start_ms),
                        double(stretch.to_ms - stretch.from_ms), 60.0)
                << i;
            audio_at = segment->audio_end_ms;
        }
        ASSERT_TRUE(ledger.audio_duration_ms.has_value());
        EXPECT_NEAR(double(*ledger.audio_duration_ms), double(audio_at), 25.0);  // a frame
    }
}

}  // namespace
}  // namespace ravlin::app
