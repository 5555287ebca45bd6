/*
 * Tests Mp3Encoder and its helpers: how float samples map to 16-bit PCM, which bitrates pass
 * unchanged, which settings are refused, and that encoded streams decode to the right rate,
 * length, pitch and level. The decoding checks write each stream to a temporary file so that
 * mpg123 and ffmpeg can read it, and compare their results with probe_mp3. A last test checks that
 * encoding in uneven blocks plus a flush gives the same bytes as one whole encode.
 */
#include "audio-capture/encoding/mp3.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>

#include "audio-capture/encoding/mp3_probe.h"
#include "audio-capture/encoding/testing/mp3_test_tools.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tone.h"

namespace ravlin::capture {
namespace {

using test::TempDir;

// Returns the written file's path so the external decoders can be run on it.
std::filesystem::path write_mp3(const TempDir& dir, const std::string& name,
                                const std::vector<std::uint8_t>& bytes) {
    const auto path = dir / name;
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    return path;
}

// On failure this records a non-fatal failure and returns an empty vector, which callers turn into
// a stopping assertion with ASSERT_FALSE(bytes.empty()).
std::vector<std::uint8_t> encode(const Mp3Config& config, const std::vector<float>& samples) {
    auto encoder = Mp3Encoder::create(config);
    EXPECT_TRUE(encoder.has_value());
    if (!encoder) return {};
    auto bytes = encode_mp3(*encoder, samples);
    EXPECT_TRUE(bytes.has_value()) << (bytes ? "" : bytes.error().display());
    return bytes ? *bytes : std::vector<std::uint8_t>{};
}

// The expected values show scaling by 32767 with truncation toward zero and clamping: 0.5 gives
// 16383 (16383.5 cut down), -0.5 gives -16383 and 1e-6 gives 0. NaN of either sign gives 0, and
// the infinities clamp to ±32767.
TEST(Mp3Encoder, SampleConversion) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const std::vector<std::pair<float, std::int16_t>> cases = {
        {0.0f, 0},       {1.0f, 32767}, {-1.0f, -32767}, {1.5f, 32767},
        {-2.0f, -32767}, {0.5f, 16383}, {-0.5f, -16383}, {nan, 0},
        {-nan, 0},       {inf, 32767},  {-inf, -32767},  {1e-6f, 0},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(to_pcm16(in), out) << in;
}

// Only the listed bitrates pass through unchanged; every other value, including 0, 56, 129 and
// very large ones, falls back to 128.
TEST(Mp3Encoder, BitrateTable) {
    for (std::uint32_t kbps :
         {8u, 16u, 24u, 32u, 40u, 48u, 64u, 80u, 96u, 112u, 128u, 160u, 192u, 224u, 256u, 320u}) {
        EXPECT_EQ(effective_bitrate(kbps), kbps);
    }
    for (std::uint32_t kbps : {0u, 1u, 56u, 144u, 129u, 321u, 4000000000u}) {
        EXPECT_EQ(effective_bitrate(kbps), 128u) << kbps;
    }
}

// Zero or three channels and a zero sample rate are each refused with the Encoding kind and this
// exact message.
TEST(Mp3Encoder, RefusedSettings) {
    const std::vector<std::pair<Mp3Config, std::string>> cases = {
        {{48000, 128, 0}, "MP3 encoding error: Invalid channels: Generic"},
        {{48000, 128, 3}, "MP3 encoding error: Invalid channels: Generic"},
        {{0, 128, 2}, "MP3 encoding error: Invalid sample rate: Generic"},
    };
    for (const auto& [config, text] : cases) {
        auto encoder = Mp3Encoder::create(config);
        ASSERT_FALSE(encoder.has_value());
        EXPECT_EQ(encoder.error().kind(), CaptureError::Kind::Encoding);
        EXPECT_EQ(encoder.error().display(), text);
    }
}

// The stream's bitrate index of its first frame header (MPEG-1: 9 is 128 kbit/s, 11 is 192).
unsigned first_bitrate_index(const std::vector<std::uint8_t>& bytes) {
    // A frame sync is 0xFF followed by a byte whose top three bits are set; the bitrate index is
    // the high nibble of the next byte. The result is 0 when no sync is found.
    for (std::size_t i = 0; i + 2 < bytes.size(); ++i) {
        if (bytes[i] == 0xFF && (bytes[i + 1] & 0xE0) == 0xE0) return bytes[i + 2] >> 4;
    }
    return 0;
}

// Every stream decodes with mpg123 and ffmpeg, the probe counts what mpg123 decodes, and the
// decoded signal holds the tone at its level and length.
TEST(Mp3Encoder, StreamsDecodeWithIndependentDecoders) {
    TempDir dir;
    struct Case {
        std::string name;
        Mp3Config config;
        std::vector<double> frequencies;
        unsigned bitrate_index;
    };
    const std::vector<Case> cases = {
        {"stereo_128.mp3", {48000, 128, 2}, {440, 440}, 9},
        {"stereo_56_is_128.mp3", {48000, 56, 2}, {440, 440}, 9},
        {"stereo_192.mp3", {48000, 192, 2}, {440, 440}, 11},
        {"mono_128.mp3", {48000, 128, 1}, {440}, 9},
        {"mono_44k.mp3", {44100, 64, 1}, {440}, 5},
    };
    for (const auto& c : cases) {
        const unsigned rate = c.config.sample_rate;
        // At 48000 Hz this is 72000 sample frames per channel.
        const std::size_t frames = rate * 3 / 2;  // 1.5 s
        const auto bytes = encode(c.config, test::tone(frames, c.frequencies, 0.5, rate));
        ASSERT_FALSE(bytes.empty()) << c.name;
        EXPECT_EQ(first_bitrate_index(bytes), c.bitrate_index) << c.name;
        const auto path = write_mp3(dir, c.name, bytes);

        const auto probe = probe_mp3(bytes);
        ASSERT_TRUE(probe.has_value()) << c.name;
        EXPECT_EQ(probe->sample_rate, rate) << c.name;
        EXPECT_EQ(testing::mpg123_samples(path), probe->samples) << c.name;
        // Encoder delay and padding add at most a few frames.
        EXPECT_GE(probe->samples, frames) << c.name;
        // The decoded length may exceed the input by under three 1152-sample frames of delay and
        // padding.
        EXPECT_LE(probe->samples, frames + std::size_t{3} * 1152) << c.name;

        const auto decoded = testing::ffmpeg_decode_mono(path);
        ASSERT_TRUE(decoded.has_value()) << c.name;
        EXPECT_EQ(decoded->size(), probe->samples) << c.name;
        // Middle of the signal: the 440 Hz tone at amplitude 0.5 (RMS 0.354). A mono stream fed
        // through the interleaved call would come out at another pitch and length.
        const std::size_t from = rate / 4;
        // The window runs from 0.25 s to 1.25 s, clear of the start delay and of the end.
        const std::size_t to = rate * 5 / 4;
        EXPECT_NEAR(testing::crossing_frequency(*decoded, rate, from, to), 440.0, 2.0) << c.name;
        EXPECT_NEAR(testing::rms(*decoded, from, to), 0.5 / std::sqrt(2.0), 0.02) << c.name;
        // 2400 samples past the end is 50 ms at 48 kHz; from there on the decoded signal must be
        // near silence.
        EXPECT_LT(testing::rms(*decoded, frames + 2400), 0.01) << c.name;  // nothing after the end
    }
}

TEST(Mp3Encoder, NanSamplesEncodeAsSilenceAndEmptyInputOnlyFlushes) {
    TempDir dir;
    std::vector<float> samples = test::tone(48000, {440, 440}, 0.5);
    // A run of NaN in the first half (it becomes a short gap of silence).
    for (std::size_t i = 10000; i < 10400; ++i) {
        samples[i] = std::numeric_limits<float>::quiet_NaN();
    }
    const std::vector<float> nan_only(20000, std::numeric_limits<float>::quiet_NaN());

    const auto all_nan =
        testing::ffmpeg_decode_mono(write_mp3(dir, "nan.mp3", encode({48000, 128, 2}, nan_only)));
    ASSERT_TRUE(all_nan.has_value());
    EXPECT_LT(testing::rms(*all_nan), 1e-4);
    const auto mixed =
        testing::ffmpeg_decode_mono(write_mp3(dir, "mixed.mp3", encode({48000, 128, 2}, samples)));
    ASSERT_TRUE(mixed.has_value());
    EXPECT_NEAR(testing::crossing_frequency(*mixed, 48000, 24000, 44000), 440.0, 2.0);
    // The peak stays near the tone's 0.5 amplitude, so the NaN run added no spike.
    EXPECT_LT(*std::ranges::max_element(*mixed), 0.6 * 32767);

    auto encoder = Mp3Encoder::create({48000, 128, 2});
    ASSERT_TRUE(encoder.has_value());
    // With empty input, encode_mp3 only flushes the encoder, so a second flush gives no bytes.
    auto empty = encode_mp3(*encoder, {});
    ASSERT_TRUE(empty.has_value());
    auto flushed_again = encoder->flush();
    ASSERT_TRUE(flushed_again.has_value());
    EXPECT_TRUE(flushed_again->empty());
}

TEST(Mp3Encoder, BlockCallsProduceTheSameStreamAsTheWholeCall) {
    const auto samples = test::tone(30000, {300, 500}, 0.4);
    std::vector<std::int16_t> pcm(samples.size());
    for (std::size_t i = 0; i < samples.size(); ++i) pcm[i] = to_pcm16(samples[i]);

    auto encoder = Mp3Encoder::create({48000, 128, 2});
    ASSERT_TRUE(encoder.has_value());
    std::vector<std::uint8_t> by_blocks;
    // Uneven blocks, one far above the initial buffer's worst case, so the buffer must grow.
    for (std::size_t start = 0, size = 1000; start < pcm.size(); start += size, size *= 4) {
        const std::size_t count = std::min(size, pcm.size() - start);
        auto bytes = encoder->encode(std::span(pcm).subspan(start, count));
        ASSERT_TRUE(bytes.has_value());
        by_blocks.insert(by_blocks.end(), bytes->begin(), bytes->end());
    }
    auto tail = encoder->flush();
    ASSERT_TRUE(tail.has_value());
    by_blocks.insert(by_blocks.end(), tail->begin(), tail->end());

    // The reference encodes the float samples, so the match also shows that conversion there
    // agrees with to_pcm16 used above.
    EXPECT_EQ(by_blocks, encode({48000, 128, 2}, samples));
}

}  // namespace
}  // namespace ravlin::capture
