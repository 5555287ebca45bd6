/*
 * Tests the chunk join on real encoder output: chunk_index_of's name rule case by case, then
 * concat_chunk_files through the ConcatTest fixture. The fixture gives each test a temporary
 * folder with an empty chunks subfolder, a session file path and a log capture. Each test writes
 * chunk files with write_file, runs the join, and checks the session bytes, the included and
 * left_out lists and the log lines; independent decoders confirm the result decodes whole. Failure
 * tests check the error kind, is_no_audio and that no session file is left, with a file-size limit
 * making writes fail as on a full disk.
 */
#include "app/upload/concat.h"

#include <gtest/gtest.h>

#include <fstream>

#include "app/upload/testing/upload_test_support.h"
#include "audio-capture/encoding/mp3_probe.h"
#include "audio-capture/encoding/testing/mp3_test_tools.h"
#include "tests/support/file_size_limit.h"
#include "tests/support/temp_dir.h"

namespace ravlin::app {
namespace {

using capture::testing::ffmpeg_complaints;
using capture::testing::mpg123_samples;
using capture::testing::read_bytes;
using test::TempDir;
namespace fs = std::filesystem;

// Creates or replaces the file with exactly these bytes; an empty vector gives the 0-byte files
// the no-audio cases use.
void write_file(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

// When the probe rejects the bytes, a failure is recorded and 0 is returned, so the comparison
// that follows fails instead of using an empty result.
std::uint64_t probe_samples(const std::vector<std::uint8_t>& bytes) {
    const auto probe = capture::probe_mp3(bytes);
    EXPECT_TRUE(probe.has_value());
    return probe ? probe->samples : 0;
}

class ConcatTest : public ::testing::Test {
  protected:
    // The chunk folder exists but is empty and the session file is not created, so each test
    // starts with no session file unless it writes one.
    void SetUp() override {
        m_logs.emplace("debug");
        m_chunks = m_dir / "chunks";
        fs::create_directories(m_chunks);
        m_session = m_dir / "session_x.mp3";
    }
    TempDir m_dir;
    fs::path m_chunks;
    fs::path m_session;
    std::optional<test::LogCapture> m_logs;
};

// The cases cover leading zeros, one '+', 4294967295 and one past it, and empty digits. They also
// cover signs, the case of prefix and suffix, extra suffixes, and spaces on either side of the
// digits.
TEST(ChunkNames, IndexRule) {
    struct Case {
        const char* name{};
        std::optional<std::uint32_t> index;
    } cases[] = {
        {"chunk_0000.mp3", 0u},
        {"chunk_0001.mp3", 1u},
        {"chunk_10000.mp3", 10000u},
        {"chunk_+5.mp3", 5u},
        {"chunk_4294967295.mp3", 4294967295u},
        {"chunk_4294967296.mp3", std::nullopt},
        {"chunk_.mp3", std::nullopt},
        {"chunk_x.mp3", std::nullopt},
        {"chunk_-1.mp3", std::nullopt},
        {"chunk_+.mp3", std::nullopt},
        {"chunk_++1.mp3", std::nullopt},
        {"Chunk_0001.mp3", std::nullopt},
        {"chunk_0001.MP3", std::nullopt},
        {"chunk_0001.mp3.tmp", std::nullopt},
        {"notes.txt", std::nullopt},
        {"chunk_ 1.mp3", std::nullopt},
        {"chunk_1 .mp3", std::nullopt},
        {"chunk_.mp", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(chunk_index_of(c.name), c.index) << c.name;
    }
}

// Three chunks of different lengths plus a file with a non-chunk name: the session file must be
// the chunks' bytes in index order, and the notes file adds nothing.
TEST_F(ConcatTest, RealChunksJoinByteForByteAndDecodeWhole) {
    const std::vector<std::vector<std::uint8_t>> chunks = {
        testing::mp3_chunk(0.5), testing::mp3_chunk(1.0, 0.5f), testing::mp3_chunk(0.3)};
    std::vector<std::uint8_t> expected;
    std::uint64_t decoded_sum = 0;
    for (size_t i = 0; i < chunks.size(); ++i) {
        const auto path = m_chunks / ("chunk_000" + std::to_string(i) + ".mp3");
        write_file(path, chunks[i]);
        expected.insert(expected.end(), chunks[i].begin(), chunks[i].end());
        const auto decoded = mpg123_samples(path);
        ASSERT_TRUE(decoded.has_value());
        decoded_sum += *decoded;
    }
    write_file(m_chunks / "notes.txt", {1, 2, 3});

    const auto result = concat_chunk_files(m_chunks, m_session);
    ASSERT_TRUE(result.has_value()) << result.error().display();
    EXPECT_EQ(result->session_file, m_session);
    EXPECT_EQ(read_bytes(m_session), expected);
    ASSERT_EQ(result->included.size(), 3u);
    std::uint64_t included_sum = 0;
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(result->included[i].first, i);
        EXPECT_EQ(result->included[i].second, probe_samples(chunks[i]));
        // Each MP3 frame here holds 1152 samples, so a count that is not a multiple would mean
        // part of a frame was counted.
        EXPECT_EQ(result->included[i].second % 1152, 0u);
        included_sum += result->included[i].second;
    }
    // mpg123, an independent decoder, finds exactly the chunks' audio in the session file.
    EXPECT_EQ(mpg123_samples(m_session), decoded_sum);
    EXPECT_EQ(included_sum, decoded_sum);
    // The byte count in the log line comes from fstat, so it must equal the total of the three
    // chunks.
    EXPECT_TRUE(m_logs->contains("INFO quillbox_lib::upload: Concatenated 3 chunks into " +
                                 m_session.string() + " (" + std::to_string(expected.size()) +
                                 " bytes)"));
}

// As text, "chunk_10000" sorts before "chunk_9999", but the join must order by number: 5, 9, 9999,
// 10000, 4294967295. Index 10 holds junk and must be left out.
TEST_F(ConcatTest, OrderIsNumericAndInvalidChunksAreLeftOut) {
    const auto valid = testing::mp3_chunk(0.1);
    const std::vector<std::uint8_t> junk(500, 0x41);
    struct File {
        const char* name;
        bool valid;
    } files[] = {{"chunk_10000.mp3", true}, {"chunk_9999.mp3", true},
                 {"chunk_0010.mp3", false}, {"chunk_0009.mp3", true},
                 {"chunk_+5.mp3", true},    {"chunk_4294967295.mp3", true}};
    for (const auto& f : files) {
        write_file(m_chunks / f.name, f.valid ? valid : junk);
    }
    const auto result = concat_chunk_files(m_chunks, m_session);
    ASSERT_TRUE(result.has_value()) << result.error().display();
    std::vector<std::uint32_t> order;
    for (const auto& [index, frames] : result->included) {
        order.push_back(index);
    }
    EXPECT_EQ(order, (std::vector<std::uint32_t>{5, 9, 9999, 10000, 4294967295u}));
    // Every valid file is the same whole-frame chunk, so the session file is exactly five copies
    // long and the junk chunk adds no bytes.
    EXPECT_EQ(fs::file_size(m_session), 5 * valid.size());
    EXPECT_TRUE(m_logs->contains(
        "WARN quillbox_lib::upload: Chunk 10 is not valid MP3, left out of the session file"));
    EXPECT_TRUE(m_logs->contains("Concatenated 5 chunks into"));
}

// Chunk files that hold no whole MP3 frame are no audio: the join answers as for no chunk file
// at all, and leaves no session file, not even the one an earlier join made.
TEST_F(ConcatTest, AJoinThatTakesUpNoFrameIsNoAudioAndLeavesNoSessionFile) {
    const auto whole = testing::mp3_chunk(0.1);
    const struct Case {
        const char* name;
        std::vector<std::vector<std::uint8_t>> chunks;
    } cases[] = {
        {"a 0-byte file", {{}}},
        {"zeros and a 0-byte file", {std::vector<std::uint8_t>(100, 0), {}}},
        {"junk", {std::vector<std::uint8_t>(500, 0x41)}},
        {"a first frame cut short", {{whole.begin(), whole.begin() + 10}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(m_chunks);
        fs::create_directories(m_chunks);
        for (std::size_t index = 0; index < c.chunks.size(); ++index) {
            write_file(m_chunks / ("chunk_000" + std::to_string(index) + ".mp3"), c.chunks[index]);
        }
        // An old 1000-byte session file is written first, so the check shows the join removes a
        // file it truncated, not just that it made none.
        write_file(m_session, std::vector<std::uint8_t>(1000, 7));
        const auto result = concat_chunk_files(m_chunks, m_session);
        ASSERT_FALSE(result.has_value());
        EXPECT_TRUE(is_no_audio(result.error()));
        EXPECT_EQ(result.error().display(),
                  "Recording error: No audio was recorded: no MP3 chunk to concatenate");
        EXPECT_FALSE(fs::exists(m_session));
    }
    // A Recording error with other text and an Io error must not count as no audio.
    EXPECT_FALSE(is_no_audio(AppError::recording("No audio")));
    EXPECT_FALSE(is_no_audio(AppError::io(std::make_error_code(std::errc::io_error))));
}

// Every file holds real MP3, but each name is refused, one because it is not valid UTF-8; none is
// read, and the answer matches an empty folder.
TEST_F(ConcatTest, NoChunkFilesCreatesNothing) {
    for (const char* name :
         {"notes.txt", "chunk_.mp3", "chunk_x.mp3", "chunk_-1.mp3", "chunk_+.mp3", "Chunk_0001.mp3",
          "chunk_0001.MP3", "chunk_4294967296.mp3"}) {
        write_file(m_chunks / name, testing::mp3_chunk(0.05));
    }
    write_file(m_chunks / "chunk_\xff\xfe.mp3", testing::mp3_chunk(0.05));
    // First an empty folder, then the chunk folder with only refused names; the session file must
    // be absent after both.
    for (const fs::path& folder : {m_dir / "empty", m_chunks}) {
        fs::create_directories(m_dir / "empty");
        const auto result = concat_chunk_files(folder, m_session);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().kind(), AppError::Kind::Recording);
        EXPECT_EQ(result.error().display(),
                  "Recording error: No audio was recorded: no MP3 chunk to concatenate");
        EXPECT_FALSE(fs::exists(m_session));
    }
}

// The first chunk is a header plus 10 bytes, so the probe accepts it but finds no whole frame: it
// is included with 0 samples and adds no bytes. The second chunk alone replaces the old 10000-byte
// file.
TEST_F(ConcatTest, CutFrameCountsZeroAndOldSessionFileIsReplaced) {
    const auto whole = testing::mp3_chunk(0.1);
    // The first header of a stream and a few bytes of its frame.
    const auto start = [&] {
        // Looks for the first byte pair matching a frame header's sync bits, falling back to
        // offset 0.
        for (size_t i = 0; i + 1 < whole.size(); ++i) {
            if (whole[i] == 0xff && (whole[i + 1] & 0xe0) == 0xe0) return i;
        }
        return size_t{0};
    }();
    const std::vector<std::uint8_t> cut(whole.begin() + static_cast<long>(start),
                                        whole.begin() + static_cast<long>(start) + 10);
    write_file(m_chunks / "chunk_0000.mp3", cut);
    write_file(m_chunks / "chunk_0001.mp3", whole);
    write_file(m_session, std::vector<std::uint8_t>(10000, 7));
    const auto result = concat_chunk_files(m_chunks, m_session);
    ASSERT_TRUE(result.has_value());
    ASSERT_EQ(result->included.size(), 2u);
    // No whole frame to take from the first.
    EXPECT_EQ(result->included[0], (std::pair<std::uint32_t, std::uint64_t>{0, 0}));
    EXPECT_EQ(result->included[1].second, probe_samples(whole));
    EXPECT_TRUE(read_bytes(m_session) == whole);
}

// Chunks cut mid-frame (a kill during a chunk write): each is joined up to its last whole frame,
// so the session file decodes without a complaint at any seam. Our encoder's frames at 128 kbit/s
// and 48 kHz are 384 bytes each, unpadded, which gives the expected lengths independently of the
// probe.
TEST_F(ConcatTest, ChunksCutMidFrameJoinUpToTheirLastWholeFrame) {
    // For the middle chunk cut by 100 bytes, its last frame is dropped: 384 - 100 = 284 bytes of
    // it remain and are cut, as the WARN line checked at the end shows.
    constexpr std::size_t kFrame = 384;
    const auto whole = testing::mp3_chunk(0.5);
    ASSERT_EQ(whole.size() % kFrame, 0u);
    struct Case {
        const char* name;
        std::vector<std::size_t> cut;  // bytes taken off the end of each of three chunks
    } cases[] = {
        {"the middle chunk cut mid-frame", {0, 100, 0}},
        {"the last chunk cut mid-frame", {0, 0, 1}},
        {"the first chunk with 3 bytes of a header", {kFrame - 3, 0, 0}},
        {"every chunk cut", {kFrame - 4, 200, kFrame - 1}},
        {"one chunk left with no whole frame", {0, whole.size() - 100, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(m_chunks);
        fs::create_directories(m_chunks);
        std::vector<std::uint8_t> expected;
        for (std::size_t i = 0; i < c.cut.size(); ++i) {
            const std::vector<std::uint8_t> chunk(whole.begin(),
                                                  whole.end() - static_cast<long>(c.cut[i]));
            write_file(m_chunks / ("chunk_000" + std::to_string(i) + ".mp3"), chunk);
            // Each chunk is floored to whole frames; for example, a chunk 100 bytes short of whole
            // keeps whole.size() - 384 bytes.
            expected.insert(expected.end(), chunk.begin(),
                            chunk.begin() + static_cast<long>(chunk.size() / kFrame * kFrame));
        }
        const auto result = concat_chunk_files(m_chunks, m_session);
        ASSERT_TRUE(result.has_value()) << result.error().display();
        EXPECT_EQ(read_bytes(m_session), expected);
        // An empty string means the decoder reported nothing at any seam.
        EXPECT_EQ(ffmpeg_complaints(m_session), std::string());
        // The sample count is the number of whole frames kept times 1152.
        EXPECT_EQ(mpg123_samples(m_session), expected.size() / kFrame * 1152);
    }
    EXPECT_TRUE(m_logs->contains(
        "WARN quillbox_lib::upload: Chunk 1 ends inside a frame: its last 284 bytes are left out"));
}

// A folder named like a chunk is listed and then fails when read, after three chunks were written.
// A missing chunk folder fails at the listing, before any session file is opened. A session path
// in a missing folder fails at the open.
TEST_F(ConcatTest, IoFailures) {
    const auto valid = testing::mp3_chunk(0.1);
    for (int i = 0; i < 3; ++i) {
        write_file(m_chunks / ("chunk_000" + std::to_string(i) + ".mp3"), valid);
    }
    fs::create_directory(m_chunks / "chunk_0003.mp3");
    auto result = concat_chunk_files(m_chunks, m_session);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), AppError::Kind::Io);
    EXPECT_FALSE(fs::exists(m_session));  // three chunks were written, then removed

    result = concat_chunk_files(m_dir / "missing", m_dir / "other.mp3");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), AppError::Kind::Io);
    EXPECT_FALSE(fs::exists(m_dir / "other.mp3"));

    fs::remove(m_chunks / "chunk_0003.mp3");
    result = concat_chunk_files(m_chunks, m_dir / "no-such-folder" / "s.mp3");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), AppError::Kind::Io);
}

// A full disk (here a file-size limit below the joined size): each failed attempt removes what it
// wrote, so retried stops never fill the space freed in between; the chunks stay for a later join.
TEST_F(ConcatTest, AJoinThatRunsOutOfSpaceLeavesNoSessionFile) {
    const auto valid = testing::mp3_chunk(1.0);
    for (int i = 0; i < 3; ++i) {
        write_file(m_chunks / ("chunk_000" + std::to_string(i) + ".mp3"), valid);
    }
    write_file(m_session, valid);  // an earlier attempt's file of the same name
    {
        // A limit of one and a half chunks lets each attempt write the first chunk and fail on the
        // second. The old session file is then truncated and removed. Once the limit's scope ends,
        // the same chunks join in full.
        test::ScopedFileSizeLimit limit(valid.size() * 3 / 2);
        ASSERT_TRUE(limit.active());
        for (int attempt = 0; attempt < 3; ++attempt) {
            auto result = concat_chunk_files(m_chunks, m_session);
            ASSERT_FALSE(result.has_value()) << attempt;
            EXPECT_EQ(result.error().kind(), AppError::Kind::Io) << attempt;
            EXPECT_FALSE(fs::exists(m_session)) << attempt;
        }
    }
    auto result = concat_chunk_files(m_chunks, m_session);
    ASSERT_TRUE(result.has_value()) << result.error().display();
    EXPECT_EQ(fs::file_size(m_session), 3 * valid.size());
}

}  // namespace
}  // namespace ravlin::app
