// The headless driver ended by a signal during a recording (a logout, a shutdown, `kill`): it
// leaves through its normal exit path, so the chunk still in memory is written and decodes.
// A private PulseAudio daemon (a real-time pipe microphone), 4-s chunks, no web service.
#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#include "audio-capture/encoding/testing/mp3_test_tools.h"
#include "tests/e2e_headless/driver_process.h"
#include "tests/support/pipe_tone.h"
#include "tests/support/pulse_daemon.h"
#include "tests/support/temp_dir.h"

namespace ravlin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(HeadlessDriverSignals, EachExitSignalWritesTheChunkInMemory) {
    auto daemon = test::PulseDaemon::start(test::with_pipe_microphone());
    ASSERT_TRUE(daemon.has_value()) << daemon.error();
    test::PipeTone tone((*daemon)->pipe_path());
    ASSERT_TRUE(tone.open());
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(sigabbrev_np(signal));
        test::TempDir dir;
        {
            test::DriverProcess driver(dir / "data", "");
            ASSERT_TRUE(driver.running());
            driver.call("update_settings", R"({"partial":{"upload":{"chunk_duration_secs":4}}})");
            ASSERT_EQ(driver.call("start_recording", R"({"onEvent":"__CHANNEL__:1"})")["ok"], true);
            ASSERT_TRUE(driver.wait_for(R"("type":"ChunkEncoded","index":0)"));
            // Early in the next chunk: the exit (under sanitizers, on a busy machine) takes a
            // while.
            std::this_thread::sleep_for(500ms);
            EXPECT_TRUE(driver.finish_by_signal(signal)) << "no orderly exit";
        }

        const fs::path captures = dir / "data" / "captures";
        ASSERT_TRUE(fs::is_directory(captures));
        for (const auto& session : fs::directory_iterator(captures)) {
            EXPECT_EQ(capture::testing::cut_recording_problems(session.path() / "chunks",
                                                               std::uint64_t{4} * 48000),
                      std::vector<std::string>{});
        }
    }
}

}  // namespace
}  // namespace ravlin
