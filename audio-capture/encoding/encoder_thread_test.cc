#include "audio-capture/encoding/encoder_thread.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <sys/stat.h>

#include <optional>
#include <sstream>
#include <thread>

#include "audio-capture/encoding/mp3_probe.h"
#include "audio-capture/encoding/testing/mp3_test_tools.h"
#include "common/log.h"
#include "tests/support/file_size_limit.h"
#include "tests/support/sync_failure.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tone.h"

namespace ravlin::capture {
namespace {

using test::TempDir;

// A whole chunk as one piece.
ChunkPiece chunk(std::uint32_t index, std::vector<float> samples, std::uint16_t channels = 2) {
    ChunkPiece c;
    c.samples = std::move(samples);
    c.index = index;
    c.last = true;
    c.channels = channels;
    return c;
}

// A piece of a chunk that is not its last.
ChunkPiece piece(std::uint32_t index, std::vector<float> samples) {
    ChunkPiece c = chunk(index, std::move(samples));
    c.last = false;
    return c;
}

// The encoding thread with its two channels; the test feeds chunks and reads events.
class EncoderThreadTest : public ::testing::Test {
  protected:
    void SetUp() override {
        m_log_sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(m_log);
        ravlin::log::set_sink_for_tests(m_log_sink, ravlin::log::Filter::defaults(), false);
    }
    void TearDown() override { finish(); }

    void start(std::filesystem::path folder, ChunkFormat format = ChunkFormat::Mp3,
               std::uint32_t kbps = 128) {
        auto [events_tx, events_rx] = ravlin::unbounded_channel<CaptureEvent>();
        auto [chunks_tx, chunks_rx] = ravlin::bounded_channel<ChunkPiece>(4);
        m_events.emplace(std::move(events_rx));
        m_chunks.emplace(std::move(chunks_tx));
        m_thread = std::thread(run_encoder_thread, std::move(events_tx), std::move(chunks_rx),
                               std::move(folder), kbps, format);
    }
    void send(ChunkPiece c) { ASSERT_TRUE(m_chunks->send(std::move(c)).has_value()); }
    // The next event, waiting at most 30 s for it.
    CaptureEvent next_event() {
        auto event = m_events->recv_for(std::chrono::seconds(30));
        EXPECT_TRUE(event.has_value());
        return event ? *event : CaptureEvent{Error{"<no event>"}};
    }
    // Closes the chunk queue and waits for the thread to end.
    void finish() {
        m_chunks.reset();
        if (m_thread.joinable()) m_thread.join();
    }
    std::string log_text() {
        m_log_sink->flush();
        return m_log.str();
    }

    TempDir m_dir;
    std::ostringstream m_log;
    std::shared_ptr<spdlog::sinks::ostream_sink_mt> m_log_sink;
    std::optional<ravlin::Receiver<CaptureEvent>> m_events;
    std::optional<ravlin::BoundedSender<ChunkPiece>> m_chunks;
    std::thread m_thread;
};

TEST(ChunkFileName, Numbering) {
    EXPECT_EQ(chunk_file_name(0, ChunkFormat::Mp3), "chunk_0000.mp3");
    EXPECT_EQ(chunk_file_name(7, ChunkFormat::Mp3), "chunk_0007.mp3");
    EXPECT_EQ(chunk_file_name(9999, ChunkFormat::Wav), "chunk_9999.wav");
    EXPECT_EQ(chunk_file_name(12345, ChunkFormat::Mp3), "chunk_12345.mp3");
}

// Chunk files are written under their own index, reported with their final size and frames,
// decode with mpg123 and ffmpeg, and the probe counts what mpg123 decodes. The files are one
// stream: a file's last frames come with the next chunk, and together they hold every recorded
// sample. An empty chunk makes no file and takes no index.
TEST_F(EncoderThreadTest, WritesReportsAndDecodes) {
    const auto folder = m_dir / "captures" / "id" / "chunks";  // missing parents are created
    start(folder);
    const std::vector<std::pair<std::uint32_t, std::size_t>> chunks = {{0, 10000}, {1, 96000}};
    for (const auto& [index, samples] : chunks) {
        send(chunk(index, test::tone(samples / 2, {440, 660}, 0.5)));
    }
    send(chunk(2, {}));
    finish();  // the last file is complete when the queue closes
    std::vector<std::uint64_t> reported_sizes;
    for (const auto& [index, samples] : chunks) {
        const auto event = next_event();
        ASSERT_TRUE(std::holds_alternative<ChunkEncoded>(event)) << index;
        const auto& encoded = std::get<ChunkEncoded>(event);
        const auto path = folder / chunk_file_name(index, ChunkFormat::Mp3);
        EXPECT_EQ(encoded.index, index);
        EXPECT_EQ(encoded.frames, samples / 2);
        EXPECT_EQ(encoded.path, path.string());
        reported_sizes.push_back(encoded.size_bytes);
    }
    std::uint64_t decoded = 0;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        const auto index = chunks[i].first;
        const auto path = folder / chunk_file_name(index, ChunkFormat::Mp3);
        EXPECT_EQ(std::filesystem::file_size(path), reported_sizes[i]) << index;
        EXPECT_NE(log_text().find("INFO audio_capture::capture: Chunk " + std::to_string(index) +
                                  " saved to " + path.string()),
                  std::string::npos);
        const auto probe = probe_mp3(testing::read_bytes(path));
        ASSERT_TRUE(probe.has_value()) << index;
        EXPECT_GE(probe->frames, 2U) << index;
        EXPECT_EQ(probe->sample_rate, 48000u);
        EXPECT_EQ(testing::mpg123_samples(path), probe->samples) << index;
        const auto samples = testing::ffmpeg_decode_mono(path);
        ASSERT_TRUE(samples.has_value()) << index;
        EXPECT_EQ(samples->size(), probe->samples);
        decoded += probe->samples;
    }
    EXPECT_GE(decoded, 53000 + testing::kLameStartDelay);
    EXPECT_LT(decoded, 53000 + testing::kLameStartDelay + std::size_t{1152});
    EXPECT_FALSE(std::filesystem::exists(folder / "chunk_0002.mp3"));
    // The folders it made are private to the user.
    for (auto made = folder; made != m_dir.path(); made = made.parent_path()) {
        EXPECT_EQ(std::filesystem::status(made).permissions() & std::filesystem::perms::all,
                  std::filesystem::perms::owner_all)
            << made;
    }
    EXPECT_FALSE(m_events->recv().has_value());  // the thread released its event sender
    EXPECT_NE(log_text().find("INFO audio_capture::capture: Encoding thread finished"),
              std::string::npos);
}

// A failed chunk gives Error at once and ChunkLost in its turn, leaves no file, and the next chunk
// is written normally; a folder deleted while recording is created again.
TEST_F(EncoderThreadTest, FailuresAreReportedAndTheThreadGoesOn) {
    const auto folder = m_dir / "chunks";
    start(folder);
    send(chunk(0, test::tone(4800, {440, 440}, 0.5)));
    send(chunk(1, test::tone(3000, {440, 440, 440}, 0.5), 3));  // LAME takes 1 or 2 channels
    // Chunk 0 is complete when its stream ends (the next chunk's format differs).
    EXPECT_EQ(next_event(),
              CaptureEvent(
                  Error{"Failed to encode chunk: MP3 encoding error: Invalid channels: Generic"}));
    ASSERT_TRUE(std::holds_alternative<ChunkEncoded>(next_event()));
    EXPECT_EQ(next_event(), CaptureEvent(ChunkLost{3000, 1, ChunkLostReason::EncodeFailed}));
    EXPECT_FALSE(std::filesystem::exists(folder / "chunk_0001.mp3"));
    EXPECT_NE(log_text().find(
                  "ERROR audio_capture::capture: Failed to encode chunk 1: MP3 encoding error: "
                  "Invalid channels: Generic"),
              std::string::npos);

    std::filesystem::remove_all(folder);
    send(chunk(2, test::tone(4800, {440, 440}, 0.5)));
    // The file name is taken by a folder: the file cannot be made, an I/O error. Chunk 2, in the
    // folder made again, completes with chunk 3's audio.
    std::filesystem::create_directories(folder / "chunk_0003.mp3");
    send(chunk(3, test::tone(4800, {440, 440}, 0.5)));
    const auto error = next_event();
    ASSERT_TRUE(std::holds_alternative<Error>(error));
    EXPECT_EQ(std::get<Error>(error).message,
              "Failed to encode chunk: File I/O error: Is a directory");
    const auto second = next_event();
    ASSERT_TRUE(std::holds_alternative<ChunkEncoded>(second));
    EXPECT_EQ(std::get<ChunkEncoded>(second).index, 2u);
    EXPECT_EQ(next_event(), CaptureEvent(ChunkLost{4800, 3, ChunkLostReason::EncodeFailed}));

    send(chunk(4, test::tone(4800, {440, 440}, 0.5)));
    finish();
    ASSERT_TRUE(std::holds_alternative<ChunkEncoded>(next_event()));
    for (const char* name : {"chunk_0002.mp3", "chunk_0004.mp3"}) {
        EXPECT_EQ(testing::mpg123_complaints(folder / name), std::string()) << name;
    }
}

TEST_F(EncoderThreadTest, FolderThatCannotBeCreatedIsAnIoError) {
    std::ofstream(m_dir / "file") << "x";
    start(m_dir / "file" / "chunks");
    send(chunk(0, test::tone(100, {440, 440}, 0.5)));
    EXPECT_EQ(next_event(),
              CaptureEvent(Error{"Failed to encode chunk: File I/O error: Not a directory"}));
    EXPECT_EQ(next_event(), CaptureEvent(ChunkLost{100, 0, ChunkLostReason::EncodeFailed}));
}

// A write that fails part way (file-size limit) leaves no truncated chunk file behind.
TEST_F(EncoderThreadTest, TruncatedWriteLeavesNoFile) {
    std::optional<test::ScopedFileSizeLimit> limit(4096);
    ASSERT_TRUE(limit->active());
    start(m_dir.path());
    send(chunk(0, test::tone(48000, {440, 440}, 0.5)));
    const auto error = next_event();
    const auto lost = next_event();
    limit.reset();
    EXPECT_EQ(lost, CaptureEvent(ChunkLost{48000, 0, ChunkLostReason::EncodeFailed}));
    ASSERT_TRUE(std::holds_alternative<Error>(error));
    EXPECT_EQ(std::get<Error>(error).message,
              "Failed to encode chunk: File I/O error: File too large");
    EXPECT_FALSE(std::filesystem::exists(m_dir / "chunk_0000.mp3"));
}

// The last frames of a file that cannot be appended (file-size limit) are dropped: the file keeps
// what it had, still ends with a whole frame and decodes alone, and is reported with that size;
// the next chunk goes on.
TEST_F(EncoderThreadTest, FailedCompletionLeavesTheFileAsWritten) {
    // The complete file's size, from a run without a limit.
    start(m_dir / "whole");
    send(chunk(0, test::tone(48000, {440, 440}, 0.5)));
    finish();
    ASSERT_TRUE(std::holds_alternative<ChunkEncoded>(next_event()));
    const auto whole = std::filesystem::file_size(m_dir / "whole" / "chunk_0000.mp3");

    // Below it, the frames written at the cut fit and the last ones do not.
    std::optional<test::ScopedFileSizeLimit> limit(whole - 100);
    ASSERT_TRUE(limit->active());
    start(m_dir.path());
    send(chunk(0, test::tone(48000, {440, 440}, 0.5)));
    send(chunk(1, test::tone(4800, {440, 440}, 0.5)));  // its own file fits under the limit
    finish();
    limit.reset();
    const auto first = next_event();
    ASSERT_TRUE(std::holds_alternative<ChunkEncoded>(first));
    ASSERT_TRUE(std::holds_alternative<ChunkEncoded>(next_event()));
    const auto path = m_dir / "chunk_0000.mp3";
    const auto written = std::filesystem::file_size(path);
    EXPECT_EQ(std::get<ChunkEncoded>(first).size_bytes, written);
    EXPECT_LT(written, whole);
    EXPECT_EQ(written % 384, 0U);  // whole 128 kbit/s frames
    EXPECT_EQ(testing::mpg123_complaints(path), std::string());
    EXPECT_EQ(testing::ffmpeg_complaints(path), std::string());
    EXPECT_NE(log_text().find("WARN audio_capture::capture: Last frames of chunk 0 not written: "
                              "File I/O error: File too large"),
              std::string::npos)
        << log_text();
    EXPECT_EQ(testing::mpg123_complaints(m_dir / "chunk_0001.mp3"), std::string());
}

// The chunk being filled is on disk as its pieces come, in whole frames that decode, before its
// cut: a crash loses only the piece being encoded. Its ChunkEncoded comes when it is complete.
TEST_F(EncoderThreadTest, TheOpenChunkIsOnDiskAsItsPiecesCome) {
    start(m_dir.path());
    const auto audio = test::tone(3 * 48000, {440, 660}, 0.5);
    for (std::size_t second = 0; second < 3; ++second) {
        const auto from = audio.begin() + static_cast<std::ptrdiff_t>(second * 96000);
        send(piece(0, std::vector<float>(from, from + 96000)));
    }
    // LAME holds back its look-ahead: 124 frames of 3 s are complete (128 kbit/s: 384 bytes each).
    const auto path = m_dir / "chunk_0000.mp3";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    auto size_now = [&] {
        std::error_code error;
        const auto size = std::filesystem::file_size(path, error);
        return error ? std::uintmax_t{0} : size;
    };
    while (size_now() < 124 * 384 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const auto size = size_now();
    EXPECT_EQ(size, 124u * 384);
    EXPECT_EQ(testing::ffmpeg_complaints(path), std::string());
    const auto decoded = testing::mpg123_samples(path);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_GE(*decoded, 3u * 48000 - 2400 + testing::kLameStartDelay - 1152);
    EXPECT_FALSE(m_events->try_recv().has_value());  // not complete yet

    send(chunk(0, {}));  // the cut, all of its audio already sent
    finish();
    const auto event = next_event();
    ASSERT_TRUE(std::holds_alternative<ChunkEncoded>(event));
    EXPECT_EQ(std::get<ChunkEncoded>(event).frames, 3u * 48000);
    EXPECT_EQ(std::get<ChunkEncoded>(event).size_bytes, std::filesystem::file_size(path));
    EXPECT_GE(testing::mpg123_samples(path), 3u * 48000 + testing::kLameStartDelay);
}

// A chunk whose last piece never comes (the capture ended without its cut, or went on to the next
// chunk) ends with the frames it has: nothing on disk is removed, and each file decodes alone.
TEST_F(EncoderThreadTest, AChunkWhoseLastPieceNeverComesKeepsItsFrames) {
    start(m_dir.path());
    send(piece(0, test::tone(48000, {440, 440}, 0.5)));
    send(piece(0, test::tone(48000, {440, 440}, 0.5)));
    send(piece(1, test::tone(48000, {440, 440}, 0.5)));  // chunk 0 is cut where its pieces end
    finish();                                            // so is chunk 1
    for (const std::uint32_t index : {0u, 1u}) {
        const auto event = next_event();
        ASSERT_TRUE(std::holds_alternative<ChunkEncoded>(event)) << index;
        EXPECT_EQ(std::get<ChunkEncoded>(event).index, index);
        EXPECT_EQ(std::get<ChunkEncoded>(event).frames, index == 0 ? 96000u : 48000u);
        const auto path = m_dir / chunk_file_name(index, ChunkFormat::Mp3);
        EXPECT_EQ(std::get<ChunkEncoded>(event).size_bytes, std::filesystem::file_size(path));
        EXPECT_EQ(testing::mpg123_complaints(path), std::string());
        EXPECT_EQ(testing::ffmpeg_complaints(path), std::string());
    }
    EXPECT_FALSE(m_events->recv().has_value());
}

// An append that fails in the middle of a chunk loses only the pieces that could not be written:
// with the disk full (a file-size limit) just after three seconds of chunk 0, its fourth piece is
// refused half-way (a short write, cut back to the last whole frame) and chunk 0's file ends early
// with the three seconds it has; the next piece cannot begin a file either (it is larger than the
// limit: the file, which got no frame, goes), and the one after it begins file 2, written on with
// the rest of the capture's chunk. The records come in order, every frame in exactly one of them:
// file 0, the lost stretch 1 (both refused pieces), file 2, file 3 (the capture's next chunk).
TEST_F(EncoderThreadTest, AFailedAppendMidChunkLosesOnlyTheRefusedPieces) {
    start(m_dir.path());
    const auto audio = test::tone(11 * 48000, {440, 660}, 0.5);
    auto seconds = [&](std::size_t from, std::size_t count) {
        const auto first = audio.begin() + static_cast<std::ptrdiff_t>(from * 96000);
        return std::vector<float>(first, first + static_cast<std::ptrdiff_t>(count * 96000));
    };
    for (std::size_t second = 0; second < 3; ++second) send(piece(0, seconds(second, 1)));
    // 124 frames of 3 s are complete (128 kbit/s: 384 bytes each); LAME holds back the rest.
    const auto path = m_dir / "chunk_0000.mp3";
    constexpr std::uintmax_t kOnDisk = 124 * 384;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    auto size_of = [](const std::filesystem::path& file) {
        std::error_code error;
        const auto size = std::filesystem::file_size(file, error);
        return error ? std::uintmax_t{0} : size;
    };
    while (size_of(path) < kOnDisk && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(size_of(path), kOnDisk);
    std::optional<test::ScopedFileSizeLimit> limit(kOnDisk + 1000);
    ASSERT_TRUE(limit->active());
    send(piece(0, seconds(3, 1)));  // refused after 1000 of its bytes
    // The page is told as the stretch begins, before anything else is sent.
    EXPECT_EQ(next_event(),
              CaptureEvent(Error{"Failed to encode chunk: File I/O error: File too large"}));
    const auto first = next_event();
    ASSERT_TRUE(std::holds_alternative<ChunkEncoded>(first));
    EXPECT_EQ(std::get<ChunkEncoded>(first), (ChunkEncoded{path.string(), kOnDisk, 144000, 0}));
    EXPECT_EQ(size_of(path), kOnDisk);  // cut back to its last whole frame

    send(piece(0, seconds(4, 5)));  // five seconds: more than a file may hold now
    send(piece(0, seconds(9, 1)));  // writing goes on in a new file
    send(chunk(0, seconds(10, 1)));
    send(chunk(1, test::tone(48000, {880, 880}, 0.5)));
    finish();
    limit.reset();
    EXPECT_EQ(next_event(), CaptureEvent(ChunkLost{6 * 48000, 1, ChunkLostReason::EncodeFailed}));
    for (const auto& [index, frames] :
         std::vector<std::pair<std::uint32_t, std::uint64_t>>{{2, 96000}, {3, 48000}}) {
        const auto event = next_event();
        ASSERT_TRUE(std::holds_alternative<ChunkEncoded>(event)) << index;
        const auto& encoded = std::get<ChunkEncoded>(event);
        EXPECT_EQ(encoded.index, index);
        EXPECT_EQ(encoded.frames, frames);
        EXPECT_EQ(encoded.size_bytes, size_of(encoded.path));
    }
    EXPECT_FALSE(m_events->recv().has_value());
    EXPECT_FALSE(std::filesystem::exists(m_dir / "chunk_0001.mp3"));
    // Each file decodes alone and holds its own audio: file 0 its three seconds (less LAME's
    // look-ahead, which the refused piece held), file 2 the tenth and eleventh, file 3 the next
    // chunk's.
    const std::vector<std::pair<const char*, double>> expected = {
        {"chunk_0000.mp3", 3.0}, {"chunk_0002.mp3", 2.0}, {"chunk_0003.mp3", 1.0}};
    for (const auto& [name, secs] : expected) {
        EXPECT_EQ(testing::mpg123_complaints(m_dir / name), std::string()) << name;
        EXPECT_EQ(testing::ffmpeg_complaints(m_dir / name), std::string()) << name;
        const auto decoded = testing::mpg123_samples(m_dir / name);
        ASSERT_TRUE(decoded.has_value()) << name;
        EXPECT_NEAR(double(*decoded) / 48000.0, secs, 0.1) << name;
    }
    EXPECT_NE(log_text().find("WARN audio_capture::capture: Chunk 0 ends early, with the frames it "
                              "has: File I/O error: File too large"),
              std::string::npos)
        << log_text();
    EXPECT_NE(log_text().find("ERROR audio_capture::capture: Failed to encode chunk 1: File I/O "
                              "error: File too large"),
              std::string::npos);
}

// Frames the capture dropped from its full queue, carried by the next piece that got through: the
// file being filled ends where its frames end (it still gets its last frames), the dropped frames
// are a lost stretch of their own, reported at once (the capture told the page of them), and the
// piece begins the next file, which the rest of the chunk goes to. In WAV the file being filled is
// written early.
TEST_F(EncoderThreadTest, DroppedFramesAreALostStretchOfTheirOwn) {
    for (const ChunkFormat format : {ChunkFormat::Mp3, ChunkFormat::Wav}) {
        SCOPED_TRACE(format == ChunkFormat::Mp3 ? "mp3" : "wav");
        const auto folder = m_dir / (format == ChunkFormat::Mp3 ? "mp3" : "wav");
        start(folder, format);
        send(piece(0, test::tone(48000, {440, 440}, 0.5)));
        send(piece(0, test::tone(48000, {440, 440}, 0.5)));
        ChunkPiece after = piece(0, test::tone(48000, {440, 440}, 0.5));
        after.dropped_frames = 3 * 48000;
        send(std::move(after));
        send(chunk(0, test::tone(24000, {440, 440}, 0.5)));
        send(chunk(1, test::tone(4800, {440, 440}, 0.5)));
        finish();
        const auto encoded = [&](std::uint32_t index, std::uint64_t frames) {
            const auto event = next_event();
            ASSERT_TRUE(std::holds_alternative<ChunkEncoded>(event)) << index;
            EXPECT_EQ(std::get<ChunkEncoded>(event).index, index);
            EXPECT_EQ(std::get<ChunkEncoded>(event).frames, frames);
            const auto path = folder / chunk_file_name(index, format);
            EXPECT_EQ(std::get<ChunkEncoded>(event).size_bytes, std::filesystem::file_size(path));
            if (format == ChunkFormat::Mp3) {
                EXPECT_EQ(testing::mpg123_complaints(path), std::string()) << index;
                // With its last frames: all of its audio and the encoder's delay, to within half
                // a frame.
                if (index == 0) {
                    EXPECT_GE(testing::mpg123_samples(path),
                              96000u + testing::kLameStartDelay - 576);
                }
            }
        };
        encoded(0, 96000);
        EXPECT_EQ(next_event(),
                  CaptureEvent(ChunkLost{3 * 48000, 1, ChunkLostReason::ChunkDropped}));
        encoded(2, 72000);
        encoded(3, 4800);
        EXPECT_FALSE(m_events->recv().has_value());
        EXPECT_NE(log_text().find("ERROR audio_capture::capture: Chunk 1 lost: the encoding queue "
                                  "was full, 144000 frames dropped"),
                  std::string::npos);
    }
}

// A sync that fails after its write went through is a failed write: the pages may be lost, so the
// file is cut back to what the last good sync confirmed and the piece is refused. The file then
// holds exactly the frames it is reported with, the page hears of the loss with the refused piece,
// and writing goes on in the next file. Each piece is sent once the one before is synced, so
// nothing waits behind it and every append is synced: the fourth sync is the fourth piece's.
TEST_F(EncoderThreadTest, AFailedSyncIsAFailedWrite) {
    test::ScopedSyncFailure failing("chunk_0000.mp3", 4);
    start(m_dir.path());
    const auto audio = test::tone(6 * 48000, {440, 660}, 0.5);
    auto second = [&](std::size_t at) {
        const auto first = audio.begin() + static_cast<std::ptrdiff_t>(at * 96000);
        return std::vector<float>(first, first + 96000);
    };
    const auto path = m_dir / "chunk_0000.mp3";
    auto size_of = [&] {
        std::error_code error;
        const auto size = std::filesystem::file_size(path, error);
        return error ? std::uintmax_t{0} : size;
    };
    for (std::size_t at = 0; at < 3; ++at) {
        send(piece(0, second(at)));
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (failing.calls() <= static_cast<int>(at) &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    ASSERT_EQ(failing.calls(), 3);
    ASSERT_EQ(size_of(), 124u * 384);
    send(piece(0, second(3)));  // written, and then its sync fails
    EXPECT_EQ(next_event(), CaptureEvent(Error{"Failed to encode chunk: File I/O error: "
                                               "Input/output error"}));
    EXPECT_EQ(next_event(), CaptureEvent(ChunkEncoded{path.string(), 124 * 384, 3 * 48000, 0}));
    EXPECT_EQ(size_of(), 124u * 384);
    EXPECT_EQ(failing.failed(), 1);
    send(piece(0, second(4)));
    send(chunk(0, second(5)));
    finish();
    EXPECT_EQ(next_event(), CaptureEvent(ChunkLost{48000, 1, ChunkLostReason::EncodeFailed}));
    const auto last = next_event();
    ASSERT_TRUE(std::holds_alternative<ChunkEncoded>(last));
    EXPECT_EQ(std::get<ChunkEncoded>(last).index, 2u);
    EXPECT_EQ(std::get<ChunkEncoded>(last).frames, 2u * 48000);
    EXPECT_FALSE(m_events->recv().has_value());
    for (const char* name : {"chunk_0000.mp3", "chunk_0002.mp3"}) {
        EXPECT_EQ(testing::mpg123_complaints(m_dir / name), std::string()) << name;
    }
    // File 0 holds its three seconds, less LAME's look-ahead that the refused piece held.
    EXPECT_NEAR(double(*testing::mpg123_samples(path)) / 48000.0, 3.0, 0.1);
}

TEST_F(EncoderThreadTest, WavFormat) {
    start(m_dir.path(), ChunkFormat::Wav);
    send(chunk(0, {1.5f, -2.0f, 0.5f, 0.0f}));
    // In two pieces, written whole at the cut.
    ChunkPiece first(chunk(1, std::vector<float>(24, 0.25f), 4));
    first.last = false;
    send(std::move(first));
    send(chunk(1, std::vector<float>(16, 0.25f), 4));
    const std::vector<std::pair<std::uint32_t, std::uint64_t>> expected = {{0, 44 + 8},
                                                                           {1, 68 + 80}};
    for (const auto& [index, size] : expected) {
        const auto event = next_event();
        ASSERT_TRUE(std::holds_alternative<ChunkEncoded>(event));
        const auto& encoded = std::get<ChunkEncoded>(event);
        EXPECT_EQ(encoded.index, index);
        EXPECT_EQ(encoded.path, (m_dir / chunk_file_name(index, ChunkFormat::Wav)).string());
        EXPECT_EQ(encoded.size_bytes, size);
        EXPECT_EQ(encoded.size_bytes, std::filesystem::file_size(encoded.path));
        EXPECT_EQ(encoded.frames, index == 0 ? 2u : 10u);
    }
}

// A chunk file is the user's alone whatever the umask, in either format.
TEST_F(EncoderThreadTest, ChunkFilesAre0600) {
    for (const ChunkFormat format : {ChunkFormat::Mp3, ChunkFormat::Wav}) {
        SCOPED_TRACE(format == ChunkFormat::Mp3 ? "mp3" : "wav");
        const auto folder = m_dir / (format == ChunkFormat::Mp3 ? "mp3" : "wav");
        const mode_t old_umask = ::umask(0);
        start(folder, format);
        send(chunk(0, test::tone(4800, {440, 660}, 0.5)));
        finish();
        const auto event = next_event();
        ::umask(old_umask);
        ASSERT_TRUE(std::holds_alternative<ChunkEncoded>(event));
        EXPECT_EQ(std::filesystem::status(folder / chunk_file_name(0, format)).permissions(),
                  std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    }
}

}  // namespace
}  // namespace ravlin::capture
