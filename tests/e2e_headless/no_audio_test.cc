// Recordings that end without audio, through the headless driver on a private PulseAudio daemon:
// killed before its first chunk file, or started while the sound server was stopped (SIGSTOP).
// Neither is left in the session list as an upload that never ends.
#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "common/json.h"
#include "tests/e2e_headless/driver_checks.h"
#include "tests/e2e_headless/driver_process.h"
#include "tests/support/pulse_daemon.h"
#include "tests/support/temp_dir.h"

namespace ravlin {
namespace {

using test::chunk_files;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(HeadlessDriverNoAudio, AKillBeforeTheFirstChunkFileLeavesNoSessionListed) {
    auto daemon = test::PulseDaemon::start();
    ASSERT_TRUE(daemon.has_value()) << daemon.error();
    test::TempDir dir;
    const fs::path data = dir.path() / "data";
    {
        test::DriverProcess driver(data, "");
        ASSERT_EQ(driver.call("start_recording", R"({"onEvent":"__CHANNEL__:1"})")["ok"], true);
        // The session is listed as soon as the start answers, before any chunk file exists.
        ASSERT_EQ(driver.call("get_recording_sessions")["value"].size(), 1u);
        driver.kill9();
    }
    // This guards the premise: if a chunk file was already written, the case is no longer a kill
    // before any audio reached disk.
    ASSERT_EQ(chunk_files(data), 0u) << "the kill came after the first chunk file";

    test::DriverProcess driver(data, "");
    // At the next start the session without audio is dropped rather than kept for an upload.
    EXPECT_EQ(driver.call("get_recording_sessions")["value"], json::Value::array());
    EXPECT_TRUE(driver.finish());
}

TEST(HeadlessDriverNoAudio, AStartWhileTheSoundServerIsStoppedLeavesNoUploadListed) {
    auto daemon = test::PulseDaemon::start();
    ASSERT_TRUE(daemon.has_value()) << daemon.error();
    const pid_t server = (*daemon)->pid();
    test::TempDir dir;
    const fs::path data = dir.path() / "data";
    test::DriverProcess driver(data, "");
    // SIGSTOP freezes the sound server, so the start cannot get audio; the 60-s timeout lets the
    // call answer either way.
    ASSERT_EQ(::kill(server, SIGSTOP), 0);
    const auto start = driver.call("start_recording", R"({"onEvent":"__CHANNEL__:1"})", 60s);
    ASSERT_TRUE(start.is_object()) << "no answer to the start";
    // Only a start that succeeded needs a stop, and that stop must fail as CONCAT_FAILED saying no
    // audio was recorded.
    if (start["ok"] == true) {
        std::this_thread::sleep_for(3s);
        const auto stop = driver.call("stop_recording", "{}", 60s);
        ASSERT_TRUE(stop.is_object()) << "no answer to the stop";
        EXPECT_EQ(stop["ok"], false) << stop;
        EXPECT_EQ(stop["error"]["code"], "CONCAT_FAILED") << stop;
        EXPECT_NE(stop["error"]["message"].get<std::string>().find("No audio was recorded"),
                  std::string::npos)
            << stop;
    }
    ::kill(server, SIGCONT);
    // After SIGCONT, no session remains listed, whichever way the start answered.
    EXPECT_EQ(driver.call("get_recording_sessions")["value"], json::Value::array()) << start;
    EXPECT_TRUE(driver.finish());
}

}  // namespace
}  // namespace ravlin
