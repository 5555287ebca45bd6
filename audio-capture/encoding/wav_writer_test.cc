/*
 * Checks the WAV writer against byte-level expectations and external readers. One test decodes the
 * header of files with 1, 2, 4 and 20 channels field by field. Another reads files back with sox
 * and ffprobe to confirm the sample values and stream parameters. A third forces failures at
 * creation, argument checking and part-way writing, and checks each error prefix and that no file
 * is left behind.
 */
#include "audio-capture/encoding/wav_writer.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <limits>
#include <optional>

#include "audio-capture/encoding/testing/mp3_test_tools.h"
#include "tests/support/file_size_limit.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tone.h"

namespace ravlin::capture {
namespace {

using test::TempDir;

std::uint32_t u32(const std::vector<std::uint8_t>& b, std::size_t at) {
    // The top byte is widened before the shift, because an int-promoted byte of 0x80 or more
    // shifted by 24 would overflow a signed int.
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (std::uint32_t{b[at + 3]} << 24);
}
std::uint16_t u16(const std::vector<std::uint8_t>& b, std::size_t at) {
    return b[at] | (b[at + 1] << 8);
}
std::string tag(const std::vector<std::uint8_t>& b, std::size_t at) {
    // Returns the four bytes starting at `at` as a string so RIFF chunk tags can be compared
    // directly.
    return std::string(b.begin() + static_cast<std::ptrdiff_t>(at),
                       b.begin() + static_cast<std::ptrdiff_t>(at + 4));
}

TEST(WavWriter, HeaderFormsByChannelCount) {
    TempDir dir;
    struct Case {
        std::uint16_t channels;
        std::size_t header_bytes;
        std::uint32_t mask;  // extensible form only
    };
    // The 20-channel case shows the mask cap: only the lowest 18 bits are set, giving 0x3FFFF
    // rather than 20 bits.
    for (const Case c : {Case{1, 44, 0}, Case{2, 44, 0}, Case{4, 68, 0xF}, Case{20, 68, 0x3FFFF}}) {
        const auto path = dir / ("h" + std::to_string(c.channels) + ".wav");
        const std::vector<float> samples(std::size_t{c.channels} * 10, 0.25f);
        ASSERT_TRUE(write_wav_chunk(path, samples, 44100, c.channels).has_value());
        const auto b = testing::read_bytes(path);
        ASSERT_EQ(b.size(), c.header_bytes + samples.size() * 2) << c.channels;
        EXPECT_EQ(tag(b, 0), "RIFF");
        // The RIFF size must equal the file size minus its own 8-byte tag and size.
        EXPECT_EQ(u32(b, 4), b.size() - 8);
        EXPECT_EQ(tag(b, 8), "WAVE");
        EXPECT_EQ(tag(b, 12), "fmt ");
        const bool extensible = c.channels > 2;
        EXPECT_EQ(u32(b, 16), extensible ? 40u : 16u);
        EXPECT_EQ(u16(b, 20), extensible ? 0xFFFE : 1);
        EXPECT_EQ(u16(b, 22), c.channels);
        EXPECT_EQ(u32(b, 24), 44100u);
        EXPECT_EQ(u32(b, 28), 44100u * c.channels * 2);
        EXPECT_EQ(u16(b, 32), c.channels * 2);
        EXPECT_EQ(u16(b, 34), 16);
        if (extensible) {
            EXPECT_EQ(u16(b, 36), 22);
            EXPECT_EQ(u16(b, 38), 16);
            EXPECT_EQ(u32(b, 40), c.mask);
            const std::uint8_t pcm_guid[16] = {1,    0, 0, 0,    0, 0,    0x10, 0,
                                               0x80, 0, 0, 0xAA, 0, 0x38, 0x9B, 0x71};
            EXPECT_EQ(std::memcmp(b.data() + 44, pcm_guid, 16), 0);
        }
        // The data tag sits 8 bytes before the samples: at 36 for the plain header and 60 for the
        // extensible one.
        EXPECT_EQ(tag(b, c.header_bytes - 8), "data");
        EXPECT_EQ(u32(b, c.header_bytes - 4), samples.size() * 2);
    }
}

// sox and ffmpeg read the files back with the exact sample values.
TEST(WavWriter, IndependentReadersSeeTheSamples) {
    TempDir dir;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<float> samples = {1.5f, -2.0f, 0.5f, -0.5f, nan, 0.0f, 1.0f, -1.0f};
    // 1.5 clamps to 32767, 0.5 gives 16383.5 truncated toward zero to 16383, and NaN becomes 0.
    const std::vector<std::int16_t> expected = {32767, -32767, 16383, -16383, 0, 0, 32767, -32767};
    const auto stereo = dir / "stereo.wav";
    ASSERT_TRUE(write_wav_chunk(stereo, samples, 48000, 2).has_value());
    const auto raw = testing::run_command("sox " + testing::quoted(stereo) +
                                          " -t raw -e signed -b 16 - 2>/dev/null");
    ASSERT_EQ(raw.exit_code, 0);
    ASSERT_EQ(raw.output.size(), expected.size() * 2);
    for (std::size_t i = 0; i < expected.size(); ++i) {
        std::int16_t value = 0;
        // The value is read in host byte order, which matches sox's raw output on the same
        // machine.
        std::memcpy(&value, raw.output.data() + 2 * i, 2);
        EXPECT_EQ(value, expected[i]) << i;
    }
    const auto quad = dir / "quad.wav";
    ASSERT_TRUE(
        write_wav_chunk(quad, test::tone(4800, {200, 300, 400, 500}, 0.5), 48000, 4).has_value());
    const auto info = testing::run_command(
        "ffprobe -v error -show_entries stream=channels,sample_rate,duration_ts "
        "-of default=nw=1 " +
        testing::quoted(quad));
    EXPECT_EQ(info.exit_code, 0);
    EXPECT_NE(info.output.find("channels=4"), std::string::npos) << info.output;
    EXPECT_NE(info.output.find("sample_rate=48000"), std::string::npos) << info.output;
    EXPECT_NE(info.output.find("duration_ts=4800"), std::string::npos) << info.output;
}

TEST(WavWriter, FailuresAreReportedAndLeaveNoPartialFile) {
    TempDir dir;
    const std::vector<float> samples(1000, 0.1f);
    // The parent directories do not exist, so open fails with ENOENT and the message is prefixed
    // by the encoding error's display text.
    auto missing = write_wav_chunk(dir / "no" / "such" / "x.wav", samples, 48000, 2);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().display(),
              "MP3 encoding error: WAV create failed: No such file or directory");
    // Zero channels are refused before any file is opened, so no file may appear.
    auto no_channels = write_wav_chunk(dir / "zero.wav", samples, 48000, 0);
    ASSERT_FALSE(no_channels.has_value());
    EXPECT_TRUE(
        no_channels.error().display().starts_with("MP3 encoding error: WAV create failed: "));
    EXPECT_FALSE(std::filesystem::exists(dir / "zero.wav"));

    // A file-size limit makes the writes fail part way through (EFBIG instead of the signal).
    std::optional<test::ScopedFileSizeLimit> limit(4096);
    ASSERT_TRUE(limit->active());
    auto too_big = write_wav_chunk(dir / "big.wav", std::vector<float>(100000, 0.1f), 48000, 2);
    // The limit is lifted right after the call, so nothing else in the test runs under it.
    limit.reset();
    ASSERT_FALSE(too_big.has_value());
    const auto text = too_big.error().display();
    EXPECT_TRUE(text.starts_with("MP3 encoding error: WAV write failed: ") ||
                text.starts_with("MP3 encoding error: WAV finalize failed: "))
        << text;
    EXPECT_FALSE(std::filesystem::exists(dir / "big.wav"));
}

}  // namespace
}  // namespace ravlin::capture
