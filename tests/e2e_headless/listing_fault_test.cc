// A recording whose chunks/ folder cannot be listed (EIO from the preloaded shim) at its stop, or
// at the start after a kill -9: the session stays listed, and the next start with a working disk
// finishes it and uploads it once. The headless driver on a private PulseAudio daemon and the fake
// web service program on loopback; 2-s chunks, so the recording has a few chunk files.
#include <gtest/gtest.h>

#include <thread>

#include "audio-capture/encoding/testing/mp3_test_tools.h"
#include "common/json.h"
#include "tests/e2e_headless/driver_checks.h"
#include "tests/e2e_headless/driver_process.h"
#include "tests/fake_service/fake_service_process.h"
#include "tests/support/pulse_daemon.h"
#include "tests/support/temp_dir.h"

namespace ravlin {
namespace {

using test::chunk_files;
using test::count_lines;
using test::shim_environment;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The shim's setting for this test: any folder whose name contains "chunks", opened with
// O_DIRECTORY, cannot be listed because fdopendir fails with EIO, while the chunk files inside
// stay readable and writable.
constexpr const char* kListEio = "RAVLIN_LIST_EIO=chunks";

// Signs in and records for about 5 s of audio.
void record(test::DriverProcess& driver) {
    ASSERT_TRUE(driver.running());
    EXPECT_EQ(driver.call("start_sign_in")["value"], nullptr);
    EXPECT_EQ(driver.call("handle_auth_code", R"({"code":"code-1"})")["value"], nullptr);
    // 2-s chunks, so the 5 s recorded below leave at least two chunk files, which the check after
    // both branches needs.
    driver.call("update_settings", R"({"partial":{"upload":{"chunk_duration_secs":2}}})");
    ASSERT_EQ(driver.call("start_recording", R"({"onEvent":"__CHANNEL__:1"})")["ok"], true);
    // The 5 s are counted from the first AudioLevel event, so they measure audio rather than the
    // time capture takes to start.
    ASSERT_TRUE(driver.wait_for(R"("type":"AudioLevel")"));
    std::this_thread::sleep_for(5s);
}

TEST(HeadlessDriverListing, AChunksFolderThatCannotBeListedKeepsTheSessionForTheNextStart) {
    auto daemon = test::PulseDaemon::start();
    ASSERT_TRUE(daemon.has_value()) << daemon.error();
    // Each case gets its own fake service and data folder, so uploads and sessions from the first
    // case cannot leak into the second; only the sound daemon is shared.
    for (const bool at_the_stop : {true, false}) {
        SCOPED_TRACE(at_the_stop ? "at the stop" : "at the start after a kill");
        auto started = fake_service::ServiceProcess::start(
            RAVLIN_FAKE_SERVICE, {"--bridge-code", "code-1:refresh-1", "--user-id", test::kUser});
        ASSERT_TRUE(started) << started.error();
        const auto& service = **started;
        test::TempDir dir;
        const fs::path data = dir.path() / "data";
        // Part of the error line the driver writes when a session's audio cannot be told; each
        // case expects it exactly once, so the session is kept once rather than dropped or
        // reported twice.
        const std::string kept =
            " kept for the next start, its audio could not be told: IO error: "
            "listing ";
        if (at_the_stop) {
            test::DriverProcess driver(data, service.base_url(),
                                       shim_environment({kListEio}, RAVLIN_STOP_KILL_SHIM));
            record(driver);
            // The stop lists chunks/ under the shim, so it must fail with CONCAT_FAILED while the
            // session stays in the list.
            const auto stop = driver.call("stop_recording", "{}", 60s);
            EXPECT_EQ(stop["ok"], false) << stop;
            EXPECT_EQ(stop["error"]["code"], "CONCAT_FAILED") << stop;
            EXPECT_EQ(driver.call("get_recording_sessions")["value"].size(), 1u);
            EXPECT_TRUE(driver.finish());
            EXPECT_EQ(count_lines(driver.error_lines(), kept), 1u);
        } else {
            {
                test::DriverProcess driver(data, service.base_url());
                record(driver);
                // kill -9 leaves the chunk files and the session record as they were, so the next
                // driver, started under the shim, meets them at its start.
                driver.kill9();
            }
            test::DriverProcess driver(data, service.base_url(),
                                       shim_environment({kListEio}, RAVLIN_STOP_KILL_SHIM));
            EXPECT_EQ(driver.call("get_recording_sessions")["value"].size(), 1u);
            EXPECT_TRUE(driver.finish());
            EXPECT_EQ(count_lines(driver.error_lines(), kept), 1u);
            // A listing failure must not be taken for an empty recording that could be dropped.
            EXPECT_EQ(count_lines(driver.error_lines(), "has no audio"), 0u);
        }
        ASSERT_GE(chunk_files(data), 2u);

        std::string session_file;
        {
            // Without the shim this driver can list the chunks. Finishing and uploading happen
            // after its start, so the loop polls every 200 ms for up to 60 s until the single
            // session is completed.
            test::DriverProcess driver(data, service.base_url());
            const auto deadline = Clock::now() + 60s;
            while (Clock::now() < deadline && session_file.empty()) {
                const auto sessions = driver.call("get_recording_sessions")["value"];
                if (sessions.is_array() && sessions.size() == 1 &&
                    sessions[0]["status"] == "completed") {
                    session_file = sessions[0]["filePath"].get<std::string>();
                }
                std::this_thread::sleep_for(200ms);
            }
            EXPECT_TRUE(driver.finish());
        }
        ASSERT_FALSE(session_file.empty()) << "the recording was not finished and uploaded";
        EXPECT_EQ(capture::testing::ffmpeg_complaints(session_file), std::string());
        const auto uploads = test::control(service, "/_fake/uploads");
        ASSERT_TRUE(uploads.is_array());
        // One upload in all: neither failing run sent anything.
        ASSERT_EQ(uploads.size(), 1u) << json::compact(uploads);
        EXPECT_EQ(uploads[0]["completed"], true);
        // The stored hash equals the session file's, so what was uploaded is the finished joined
        // file.
        EXPECT_EQ(uploads[0]["stored_sha256"], test::sha256_of(session_file));
    }
}

}  // namespace
}  // namespace ravlin
