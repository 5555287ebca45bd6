/*
 * Tests the test helpers themselves. They cover the folder's mode and removal, process running
 * with separate outputs, input and time bounds, the file size limit, token payloads, the fake
 * clock, log capture, tone generation and environment restoring.
 */
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <vector>

#include "common/log.h"
#include "tests/support/clocks.h"
#include "tests/support/file_size_limit.h"
#include "tests/support/log_capture.h"
#include "tests/support/program.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tokens.h"
#include "tests/support/tone.h"

namespace ravlin::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(TempDirTest, IsPrivateAndRemovedWithLockedContent) {
    fs::path kept;
    {
        TempDir dir("ravlin-support");
        kept = dir.path();
        struct stat info {};
        ASSERT_EQ(::stat(kept.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0700U);
        fs::create_directories(dir / "a" / "b");
        write_file(dir / "a" / "b" / "f", "bytes\n");
        EXPECT_EQ(read_file(dir / "a" / "b" / "f"), "bytes\n");
        // This takes write permission away from a, so its contents cannot be removed until the
        // TempDir destructor gives it back; the final check proves that it does.
        fs::permissions(dir / "a", fs::perms::owner_read | fs::perms::owner_exec);
    }
    EXPECT_FALSE(fs::exists(kept));
}

// Case two feeds 'piped' with no newline, so cat's output runs straight into the variable's line.
// Case three gets empty input rather than the test's own, so read fails and line stays empty. A
// missing program must give 127.
TEST(RunProgramTest, KeepsOutputsApartAndFeedsInput) {
    struct Case {
        std::vector<std::string> argv;
        ProgramOptions options;
        int exit_code;
        std::string output;
        std::string error_output;
    } cases[] = {
        {{"sh", "-c", "echo out; echo err >&2; exit 3"}, {}, 3, "out\n", "err\n"},
        {{"sh", "-c", "cat; echo \"$RAVLIN_X\""},
         {{"RAVLIN_X=set"}, "piped"},
         0,
         "piped"
         "set\n",
         ""},
        {{"sh", "-c", "read line || true; echo \"[$line]\""}, {}, 0, "[]\n", ""},
        {{"ravlin-no-such-program"}, {}, 127, "", ""},
    };
    for (const auto& c : cases) {
        const auto result = run_program(c.argv, 10s, c.options);
        EXPECT_FALSE(result.timed_out) << c.argv.back();
        EXPECT_EQ(result.exit_code, c.exit_code) << c.argv.back();
        EXPECT_EQ(result.output, c.output) << c.argv.back();
        EXPECT_EQ(result.error_output, c.error_output) << c.argv.back();
    }
}

TEST(RunProgramTest, LargeInputAndOutputDoNotDeadlock) {
    // One MiB is more than a pipe buffer holds, so input must be written while output is read, or
    // both sides would block.
    const std::string input(1 << 20, 'x');
    const auto result = run_program({"cat"}, 10s, {{}, input});
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.output.size(), input.size());
}

TEST(RunProgramTest, AProgramThatOutlivesItsBoundIsKilled) {
    const auto started = std::chrono::steady_clock::now();
    // Exit code -1 with timed_out marks a killed program. The elapsed check shows the kill came
    // long before sleep's 30 s.
    const auto result = run_program({"sleep", "30"}, 200ms);
    EXPECT_TRUE(result.timed_out);
    EXPECT_EQ(result.exit_code, -1);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

TEST(ScopedFileSizeLimitTest, WritesBeyondTheLimitFailAndTheLimitComesBack) {
    TempDir dir;
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
    {
        // The limit is 4096 bytes against an 8192-byte write. The failure may show in fwrite or
        // only at fflush, so either counts, but errno must be EFBIG and exactly 4096 bytes must
        // reach the file.
        ScopedFileSizeLimit limit(4096);
        ASSERT_TRUE(limit.active());
        FILE* f = std::fopen((dir / "big").c_str(), "wb");
        ASSERT_NE(f, nullptr);
        const std::string block(8192, 'z');
        const auto written = std::fwrite(block.data(), 1, block.size(), f);
        const int flushed = std::fflush(f);
        const int error = errno;
        std::fclose(f);
        EXPECT_TRUE(written < block.size() || flushed != 0);
        EXPECT_EQ(error, EFBIG);
        EXPECT_EQ(fs::file_size(dir / "big"), 4096U);
    }
    rlimit after{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &after), 0);
    EXPECT_EQ(after.rlim_cur, before.rlim_cur);
    // After the scope, the same 8192 bytes go through, which shows the earlier limit is back.
    std::ofstream(dir / "after", std::ios::binary) << std::string(8192, 'a');
    EXPECT_EQ(fs::file_size(dir / "after"), 8192U);
}

// Decodes the text between the first and second dot, so 'h.m.s' decodes 'm'. A buffer of the
// encoded size is enough because decoding only shrinks. Undecodable text returns a marker that no
// expected payload equals.
std::string payload_of(const std::string& token) {
    const auto first = token.find('.');
    const auto second = token.find('.', first + 1);
    const std::string middle = token.substr(first + 1, second - first - 1);
    std::string bytes(middle.size(), '\0');
    std::size_t length = 0;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(),
                          middle.c_str(), middle.size(), nullptr, &length, nullptr,
                          sodium_base64_VARIANT_URLSAFE_NO_PADDING) != 0) {
        return "<not base64url>";
    }
    bytes.resize(length);
    return bytes;
}

TEST(TokensTest, PayloadCarriesTheGivenClaims) {
    // Checks that the quote stays escaped in the JSON, that sub comes before exp and that a
    // negative exp is kept. It also checks that make_token_with_payload passes a non-object
    // through unchanged.
    EXPECT_EQ(payload_of(make_token("user-\"1\"", 1'800'000'000)),
              R"({"sub":"user-\"1\"","exp":1800000000})");
    EXPECT_EQ(payload_of(make_token(std::nullopt, -5)), R"({"exp":-5})");
    EXPECT_EQ(payload_of(make_token("u", std::nullopt)), R"({"sub":"u"})");
    EXPECT_EQ(payload_of(make_token_with_payload("[1,2]")), "[1,2]");
    const std::string token = make_token("u", 1);
    EXPECT_EQ(std::count(token.begin(), token.end(), '.'), 2);
    EXPECT_EQ(token.find_first_of("+/="), std::string::npos);
}

TEST(FakeUnixClockTest, SetAndAdvance) {
    FakeUnixClock clock(100);
    // read is taken before the changes yet sees them, so it reads the fake's current time, not a
    // copy.
    const UnixClock read = clock.clock();
    clock.advance(5);
    EXPECT_EQ(read(), 105);
    clock.set(-1);
    EXPECT_EQ(read(), -1);
}

TEST(LogCaptureTest, LinesGoToTheCaptureOnlyWhileItLives) {
    {
        LogCapture logs;
        log::logger("ravlin_test").info("kept line");
        EXPECT_EQ(logs.count("kept line"), 1);
    }
    // A capture made later must not see lines logged while the first one lived.
    LogCapture later;
    log::logger("ravlin_test").info("second");
    EXPECT_FALSE(later.contains("kept line"));
    EXPECT_TRUE(later.contains("second"));
}

// At a quarter of the rate a tone takes four frames per period: 440 Hz at 1760 Hz on the left,
// twice that (always a zero crossing) on the right; a later call goes on where the first ended.
TEST(ToneTest, ChannelsCarryTheirFrequencyAndCallsContinueTheTone) {
    // At 1760 frames per second, 440 Hz turns the phase a quarter turn per frame, giving 0, 0.5,
    // 0, -0.5 at amplitude 0.5. 880 Hz turns it half a turn, so its sine is zero. Six frames of
    // two channels make 12 samples.
    const auto first = tone(3, {440, 880}, 0.5, 1760);
    const auto rest = tone(3, {440, 880}, 0.5, 1760, 3);
    std::vector<float> joined = first;
    joined.insert(joined.end(), rest.begin(), rest.end());
    const float left[] = {0, 0.5F, 0, -0.5F, 0, 0.5F};
    ASSERT_EQ(joined.size(), 12U);
    for (std::size_t f = 0; f < 6; ++f) {
        EXPECT_NEAR(joined[2 * f], left[f], 1e-6) << f;
        EXPECT_NEAR(joined[2 * f + 1], 0, 1e-6) << f;
    }
    // Three frames starting at frame 3, joined to the first three, must equal one six-frame call.
    EXPECT_EQ(joined, tone(6, {440, 880}, 0.5, 1760));
}

TEST(ScopedEnvTest, RestoresSetAndUnsetVariables) {
    ::setenv("RAVLIN_SUPPORT_A", "old", 1);
    ::unsetenv("RAVLIN_SUPPORT_B");
    {
        ScopedEnv env;
        // nullopt unsets a variable. Leaving the scope must restore A's old value and remove B,
        // which was unset before.
        env.set("RAVLIN_SUPPORT_A", std::nullopt).set("RAVLIN_SUPPORT_B", "new");
        EXPECT_EQ(std::getenv("RAVLIN_SUPPORT_A"), nullptr);
        EXPECT_STREQ(std::getenv("RAVLIN_SUPPORT_B"), "new");
    }
    EXPECT_STREQ(std::getenv("RAVLIN_SUPPORT_A"), "old");
    EXPECT_EQ(std::getenv("RAVLIN_SUPPORT_B"), nullptr);
}

}  // namespace
}  // namespace ravlin::test
