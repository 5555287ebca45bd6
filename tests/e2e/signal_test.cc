// The real window ended by SIGTERM during a recording (a logout, a shutdown, `kill`): it leaves
// as the tray's Quit does, with exit code 0, and the chunk being filled is on disk whole and
// decodes (a real-time pipe microphone, 4-s chunks).
#include <gtest/gtest.h>

#include <csignal>

#include "audio-capture/encoding/testing/mp3_test_tools.h"
#include "tests/e2e/harness.h"

namespace ravlin::e2e {
namespace {

TEST(RealWindowSignals, ASigtermDuringARecordingWritesTheChunkInMemory) {
    json::Value settings = json::Value::object();
    settings["upload"]["chunk_duration_secs"] = 4;
    auto world = make_world(true, settings, true);
    ASSERT_EQ(world->error, "");
    const auto data = world->desktop->data_folder();
    AppOptions options;
    options.exit_status_file = world->desktop->root() / "exit-status";
    AppWindow app(*world->desktop, options);
    ASSERT_TRUE(app.ok()) << app.failure();
    ASSERT_TRUE(app.wait_for("[data-testid=main-screen]", 20s));
    ASSERT_TRUE(app.click("[aria-label='Start recording']"));
    ASSERT_TRUE(app.wait_until(
        "document.querySelector('[data-status]').dataset.status === 'recording'", 10s));
    const auto chunk_files = [&] { return mp3_files_below(data / "captures"); };
    // A chunk's file is made with its first second: two files once the first chunk is cut.
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while (chunk_files().size() < 2 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_EQ(chunk_files().size(), 2u);
    // Early in the next chunk: the exit (under sanitizers, on a busy machine) takes a while.
    std::this_thread::sleep_for(500ms);
    const pid_t pid = app.app_pid();
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    EXPECT_EQ(app.exit_status(20s), 0);
    EXPECT_TRUE(app.log().wait_for("Exit signal received, quitting", 5s));

    const auto left = chunk_files();
    ASSERT_FALSE(left.empty());
    EXPECT_EQ(
        capture::testing::cut_recording_problems(left[0].parent_path(), std::uint64_t{4} * 48000),
        std::vector<std::string>{});
}

}  // namespace
}  // namespace ravlin::e2e
