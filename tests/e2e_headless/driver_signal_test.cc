// The headless driver ended by a signal during a recording (a logout, a shutdown, `kill`): it
// leaves through its normal exit path, so the chunk still in memory is written and decodes.
// A private PulseAudio daemon (sine microphone), 2-s chunks, no web service.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "audio-capture/encoding/testing/mp3_test_tools.h"
#include "tests/e2e_headless/driver_process.h"
#include "tests/support/pulse_daemon.h"
#include "tests/support/temp_dir.h"

namespace ravlin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::uint64_t kChunkSamples = 2 * 48000;

TEST(HeadlessDriverSignals, EachExitSignalWritesTheChunkInMemory) {
    auto daemon = test::PulseDaemon::start();
    ASSERT_TRUE(daemon.has_value()) << daemon.error();
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(sigabbrev_np(signal));
        test::TempDir dir;
        {
            test::DriverProcess driver(dir / "data", "");
            ASSERT_TRUE(driver.running());
            driver.call("update_settings", R"({"partial":{"upload":{"chunk_duration_secs":2}}})");
            ASSERT_EQ(driver.call("start_recording", R"({"onEvent":"__CHANNEL__:1"})")["ok"], true);
            ASSERT_TRUE(driver.wait_for(R"("type":"ChunkEncoded","index":0)"));
            // About half-way into the next chunk.
            std::this_thread::sleep_for(1s);
            EXPECT_TRUE(driver.finish_by_signal(signal)) << "no orderly exit";
        }

        const fs::path captures = dir / "data" / "captures";
        ASSERT_TRUE(fs::is_directory(captures));
        std::vector<fs::path> chunks;
        for (const auto& session : fs::directory_iterator(captures))
            for (const auto& chunk : fs::directory_iterator(session.path() / "chunks"))
                chunks.push_back(chunk.path());
        std::ranges::sort(chunks);
        ASSERT_GE(chunks.size(), 2u);
        for (std::size_t i = 0; i < chunks.size(); ++i) {
            SCOPED_TRACE(chunks[i].filename().string());
            EXPECT_EQ(chunks[i].filename(), fmt::format("chunk_{:04}.mp3", i));
            const auto errors = capture::testing::run_command("ffmpeg -nostdin -v error -i " +
                                                              capture::testing::quoted(chunks[i]) +
                                                              " -f null - 2>&1");
            EXPECT_EQ(errors.exit_code, 0);
            EXPECT_EQ(errors.output, "");
            const auto samples = capture::testing::mpg123_samples(chunks[i]);
            ASSERT_TRUE(samples.has_value());
            if (i + 1 < chunks.size()) {
                EXPECT_GE(*samples, kChunkSamples * 9 / 10);
            } else {
                // The chunk that was still in memory: part of a chunk, not a whole one.
                EXPECT_GT(*samples, 48000u / 4) << "the last chunk holds no real audio";
                EXPECT_LT(*samples, kChunkSamples * 9 / 10) << "the chunk in memory was lost";
            }
        }
    }
}

}  // namespace
}  // namespace ravlin
