/*
 * Tests probe_mp3 three ways. First, a table of hand-built buffers whose headers and lengths give
 * known results. Second, files made by the lame and ffmpeg command-line tools, whose sample counts
 * are compared with what mpg123 decodes. Third, random and bit-flipped buffers, checked only for
 * results consistent with their size. The helpers build a frame as a sync byte and two header
 * bytes padded with zeros, then join, repeat, truncate and tag such frames.
 */
#include "audio-capture/encoding/mp3_probe.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "audio-capture/encoding/testing/mp3_test_tools.h"
#include "tests/support/temp_dir.h"

namespace ravlin::capture {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A frame: its three header bytes, zeros for the rest (zeros never form a header).
Bytes frame(std::uint8_t b1, std::uint8_t b2, std::size_t length) {
    Bytes bytes(length, 0);
    bytes[0] = 0xFF;
    if (length > 1) bytes[1] = b1;
    if (length > 2) bytes[2] = b2;
    return bytes;
}

// Header bytes: MPEG-1 0xFB, MPEG-2 0xF3, MPEG-2.5 0xE3; byte 2 = bitrate index << 4 | rate index
// << 2.
Bytes mpeg1_128_48k(std::size_t length = 384) { return frame(0xFB, 0x94, length); }
// Rate index 0 makes this 44.1 kHz; 417 is the unpadded length at 128 kbit/s.
Bytes mpeg1_128_44k(std::size_t length = 417) { return frame(0xFB, 0x90, length); }

Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes repeat(const Bytes& b, int times) {
    Bytes out;
    for (int i = 0; i < times; ++i) out = out + b;
    return out;
}

Bytes prefix(Bytes b, std::size_t length) {
    b.resize(length);
    return b;
}

// An ID3v2 header (version 4, no flags) with the size split into four 7-bit bytes, followed by
// `size` zero bytes, so the whole tag is size + 10 bytes.
Bytes id3(std::uint32_t size) {
    Bytes tag = {'I', 'D', '3', 4, 0, 0};
    tag.push_back((size >> 21) & 0x7F);
    tag.push_back((size >> 14) & 0x7F);
    tag.push_back((size >> 7) & 0x7F);
    tag.push_back(size & 0x7F);
    return tag + Bytes(size, 0);
}

struct Case {
    std::string name;
    Bytes data;
    std::optional<Mp3Probe> expected;
};

TEST(Mp3Probe, HeaderWalkCases) {
    // In "refused headers only", each frame breaks one rule of read_header: bitrate index 0,
    // bitrate index 15, rate index 3, version 1, Layer II (0xFD), and a failed sync for 0x7B and
    // 0xDB.
    const auto none = std::optional<Mp3Probe>{};
    // Its tag reaches far past the buffer, so walk_start begins at the end and no header is ever
    // read.
    const Bytes id3_cut = {'I', 'D', '3', 4, 0, 0, 0, 0, 0x7F, 0x7F};  // declares 16383 bytes
    // Worked offsets: a 20-byte tag ends at 30, so its frame ends at 414. Fifty zeros plus two
    // frames end at 818. In the stray-bytes case, 0xFF 0xFB 0xFF fails on bitrate index 15 and the
    // trailing 0xFF run fails on its layer bits, so the walk ends at 772. "ID3" plus six frame
    // bytes is only nine bytes, too short for a tag, so the header at offset 3 is found but its
    // frame is cut, giving 0 frames at 48 kHz.
    const std::vector<Case> cases = {
        {"empty", {}, none},
        {"three bytes", {0xFF, 0xFB, 0x94}, none},
        {"only an ID3 tag", id3(100), none},
        {"ID3 tag declared past the end", id3_cut + mpeg1_128_48k(), none},
        {"short buffer starting with ID3 is no tag", Bytes{'I', 'D', '3'} + mpeg1_128_48k(6),
         Mp3Probe{0, 0, 48000, 0}},
        {"ID3 tag, then a frame", id3(20) + mpeg1_128_48k(), Mp3Probe{1, 1152, 48000, 414}},
        {"one MPEG-1 frame of 384 bytes", mpeg1_128_48k(), Mp3Probe{1, 1152, 48000, 384}},
        {"one frame, then 383 bytes of the next", mpeg1_128_48k() + mpeg1_128_48k(383),
         Mp3Probe{1, 1152, 48000, 384}},
        {"383 bytes of a 384-byte frame", mpeg1_128_48k(383), Mp3Probe{0, 0, 48000, 0}},
        {"first 100 bytes of a frame", mpeg1_128_48k(100), Mp3Probe{0, 0, 48000, 0}},
        {"ten frames, then a frame at another rate", repeat(mpeg1_128_48k(), 10) + mpeg1_128_44k(),
         none},
        {"ten frames, then 4 bytes of a frame at another rate",
         repeat(mpeg1_128_48k(), 10) + mpeg1_128_44k(4), none},
        {"ten frames, then 3 bytes of a frame at another rate",
         repeat(mpeg1_128_48k(), 10) + mpeg1_128_44k(3), Mp3Probe{10, 11520, 48000, 3840}},
        {"zeros before two frames", Bytes(50, 0) + repeat(mpeg1_128_48k(), 2),
         Mp3Probe{2, 2304, 48000, 818}},
        {"stray bytes between and after frames",
         mpeg1_128_48k() + Bytes{1, 2, 0xFF, 0xFB} + mpeg1_128_48k() + Bytes(7, 0xFF),
         Mp3Probe{2, 2304, 48000, 772}},
        {"refused headers only",
         frame(0xFB, 0x04, 400) + frame(0xFB, 0xF4, 400) + frame(0xFB, 0x9C, 400) +
             frame(0xEB, 0x94, 400) + frame(0xFD, 0x94, 400) + frame(0x7B, 0x94, 400) +
             frame(0xDB, 0x94, 400),
         none},
        {"two MPEG-2 frames of 192 bytes", repeat(frame(0xF3, 0x84, 192), 2),
         Mp3Probe{2, 1152, 24000, 384}},
        {"191 bytes of an MPEG-2 frame", frame(0xF3, 0x84, 191), Mp3Probe{0, 0, 24000, 0}},
        {"MPEG-2.5 frames of 72 bytes", repeat(frame(0xE3, 0x18, 72), 3),
         Mp3Probe{3, 1728, 8000, 216}},
        {"padded 44.1 kHz frames are 418 bytes", repeat(frame(0xFB, 0x92, 418), 2),
         Mp3Probe{2, 2304, 44100, 836}},
        {"835 bytes of two padded frames", prefix(repeat(frame(0xFB, 0x92, 418), 2), 835),
         Mp3Probe{1, 1152, 44100, 418}},
        {"protection and the fourth byte are ignored",
         frame(0xFA, 0x95, 384) + frame(0xFB, 0x94, 384), Mp3Probe{2, 2304, 48000, 768}},
    };
    for (const auto& c : cases) {
        // An exact-size copy, so that the sanitizer sees any read past the end.
        const Bytes exact(c.data.begin(), c.data.end());
        EXPECT_EQ(probe_mp3(exact), c.expected) << c.name;
    }
}

// Fixtures made at test time by the lame command-line encoder and by ffmpeg, compared with what
// mpg123 decodes. Files with an Info/Xing frame hold one header-valid frame more than decoders
// play (they skip it), and the probe counts it.
TEST(Mp3Probe, CountsEqualMpg123OnFilesOfOtherEncoders) {
    test::TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    struct Fixture {
        std::string name;
        std::string make;  // shell command; {in} and {out} replaced
        unsigned rate;
        // 1152 for MPEG-1 rates, 576 for the 22.05, 16 and 8 kHz outputs.
        unsigned samples_per_frame;
        // Set for the commands without -t or -write_xing 0, which keep the Info/Xing frame in the
        // file.
        bool info_frame;
    };
    const std::vector<Fixture> fixtures = {
        {"lame_cbr_44k.mp3", "lame --quiet -t -b 128 {in} {out}", 44100, 1152, false},
        {"lame_vbr_48k.mp3", "lame --quiet -t -V 2 --resample 48 {in} {out}", 48000, 1152, false},
        {"lame_mono_22k.mp3", "lame --quiet -t -m m -b 32 --resample 22.05 {in} {out}", 22050, 576,
         false},
        {"lame_8k.mp3", "lame --quiet -t -m m -b 8 --resample 8 {in} {out}", 8000, 576, false},
        {"lame_tagged.mp3", "lame --quiet -b 128 {in} {out}", 44100, 1152, true},
        {"ffmpeg_48k.mp3",
         "ffmpeg -nostdin -v error -i {in} -ar 48000 -c:a libmp3lame -b:a 128k -write_xing 0 {out}",
         48000, 1152, false},
        {"ffmpeg_16k_mono.mp3",
         "ffmpeg -nostdin -v error -i {in} -ar 16000 -ac 1 -c:a libmp3lame -b:a 24k -write_xing 0 "
         "{out}",
         16000, 576, false},
        {"ffmpeg_tagged.mp3", "ffmpeg -nostdin -v error -i {in} -c:a libmp3lame -b:a 192k {out}",
         44100, 1152, true},
    };
    const auto source = dir / "tone.wav";
    // A 1.3-second stereo two-tone source at 44.1 kHz that every fixture command re-encodes.
    ASSERT_EQ(testing::run_command("sox -n -r 44100 -c 2 -b 16 " + testing::quoted(source) +
                                   " synth 1.3 sine 440 sine 660 2>&1")
                  .exit_code,
              0);
    for (const auto& f : fixtures) {
        std::string command = f.make;
        command.replace(command.find("{in}"), 4, testing::quoted(source));
        command.replace(command.find("{out}"), 5, testing::quoted(dir / f.name));
        ASSERT_EQ(testing::run_command(command + " 2>&1").exit_code, 0) << command;
        const auto decoded = testing::mpg123_samples(dir / f.name);
        ASSERT_TRUE(decoded.has_value()) << f.name;
        const auto probe = probe_mp3(testing::read_bytes(dir / f.name));
        ASSERT_TRUE(probe.has_value()) << f.name;
        // The Info frame is a full-size, header-valid frame, so it adds exactly one frame's
        // samples to the probe's count.
        const std::uint64_t extra = f.info_frame ? f.samples_per_frame : 0;
        EXPECT_EQ(probe->samples, *decoded + extra) << f.name;
        // Every counted frame must hold samples_per_frame samples, so a file mixing frame sizes
        // fails here.
        EXPECT_EQ(probe->frames * f.samples_per_frame, probe->samples) << f.name;
        EXPECT_EQ(probe->sample_rate, f.rate) << f.name;
        EXPECT_GT(probe->frames, 10u) << f.name;
    }
}

void expect_sane(const Bytes& data, const std::optional<Mp3Probe>& probe) {
    if (!probe) return;
    const bool lower_rates = probe->sample_rate < 32000;
    // Rates below 32 kHz come only from MPEG-2 and MPEG-2.5 headers, whose frames hold 576
    // samples.
    EXPECT_EQ(probe->samples, probe->frames * (lower_rates ? 576 : 1152));
    EXPECT_LE(probe->frames * 48, data.size());  // 48 bytes: the shortest Layer III frame
    EXPECT_LE(probe->end, data.size());
    EXPECT_EQ(probe->end == 0, probe->frames == 0);
}

// Random and bit-flipped input: no crash and no read past the end (under the sanitizers), and a
// result that is consistent with the buffer.
TEST(Mp3Probe, RandomAndBitFlippedInput) {
    std::mt19937 random(20261216);
    for (int i = 0; i < 3000; ++i) {
        Bytes data(random() % 2048);
        // Bias towards sync bytes so that headers and frame walks happen often.
        for (auto& b : data) b = (random() % 4 == 0) ? 0xFF : static_cast<std::uint8_t>(random());
        expect_sane(data, probe_mp3(data));
    }
    // A 40-byte tag, twenty 384-byte frames at 48 kHz, then five 192-byte MPEG-2 frames at 24 kHz.
    // Because of the rate change, the undamaged whole is itself refused.
    Bytes base = id3(30) + repeat(mpeg1_128_48k(), 20) + repeat(frame(0xF3, 0x84, 192), 5);
    for (int i = 0; i < 3000; ++i) {
        Bytes data = base;
        const int flips = 1 + static_cast<int>(random() % 8);
        for (int f = 0; f < flips; ++f) {
            data[random() % data.size()] ^= std::uint8_t(1u << (random() % 8));
        }
        // Cutting to any length from 0 to the full size tests cut-off tags and frames, including
        // cuts before the rate change, where a count is returned.
        data.resize(random() % (data.size() + 1));
        const Bytes exact(data.begin(), data.end());
        expect_sane(exact, probe_mp3(exact));
    }
}

}  // namespace
}  // namespace ravlin::capture
