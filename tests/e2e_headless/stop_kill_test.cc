// A stop cut off at each of its steps: the headless driver (signed in, a campaign chosen, so the
// stop writes ledger.json and notebook.json) records the daemon's sine microphone in 2-s chunks
// and is ended during its stop by a preloaded shim (stop_kill_shim.cc): killed before the join,
// during it, before or during ledger.json, during notebook.json, or after it before the upload
// job; or its join fails on a full disk (a file-size limit from the moment the join opens the
// session file). The next start finishes the session: one completed upload at the fake service,
// the stored bytes equal to the session file, which holds every chunk's audio and decodes clean.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <thread>

#include "audio-capture/encoding/testing/mp3_test_tools.h"
#include "common/json.h"
#include "tests/e2e_headless/driver_checks.h"
#include "tests/e2e_headless/driver_process.h"
#include "tests/fake_service/fake_service_process.h"
#include "tests/support/program.h"
#include "tests/support/pulse_daemon.h"
#include "tests/support/temp_dir.h"

namespace ravlin {
namespace {

using test::control;
using test::count_lines;
using test::kCampaign;
using test::kUser;
using test::sha256_of;
using test::shim_environment;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using capture::testing::ffmpeg_complaints;
using capture::testing::mpg123_samples;

enum class SessionFile { None, Partial, Whole };

struct StopEnd {
    const char* name;
    bool killed;                           // else the stop fails and the driver exits as usual
    std::vector<std::string> environment;  // the shim's rule
    // What the cut-off stop left in the capture folder.
    SessionFile session_file;
    bool ledger;
    const char* leftover;  // a temporary file left by the cut write, or null
};

void PrintTo(const StopEnd& end, std::ostream* out) { *out << end.name; }

const StopEnd kEnds[] = {
    {"killed_before_the_join",
     true,
     {"RAVLIN_KILL_AT=open:session_:1"},
     SessionFile::None,
     false,
     nullptr},
    {"killed_during_the_join",
     true,
     {"RAVLIN_KILL_AT=write:session_:2"},
     SessionFile::Partial,
     false,
     nullptr},
    {"killed_before_ledger_json",
     true,
     {"RAVLIN_KILL_AT=open:ledger.json.tmp:1"},
     SessionFile::Whole,
     false,
     nullptr},
    {"killed_during_ledger_json",
     true,
     {"RAVLIN_KILL_AT=write:ledger.json.tmp:1"},
     SessionFile::Whole,
     false,
     "ledger.json.tmp"},
    // The notebook thread saves notebook.json throughout the recording: only the stop's own
    // writes, after the join has opened the session file, are counted.
    {"killed_during_notebook_json",
     true,
     {"RAVLIN_KILL_AT=write:notebook.json.tmp:1", "RAVLIN_KILL_ARM=session_"},
     SessionFile::Whole,
     true,
     "notebook.json.tmp"},
    {"killed_after_notebook_json_before_the_job",
     true,
     {"RAVLIN_KILL_AT=rename:notebook.json.tmp:1:after", "RAVLIN_KILL_ARM=session_"},
     SessionFile::Whole,
     true,
     nullptr},
    {"join_runs_out_of_space",
     false,
     {"RAVLIN_FSIZE_AT=session_:40000"},
     SessionFile::None,
     false,
     nullptr},
};

class StopCutOff : public ::testing::TestWithParam<StopEnd> {};

TEST_P(StopCutOff, TheNextStartUploadsTheSessionOnce) {
    const StopEnd& end = GetParam();
    auto daemon = test::PulseDaemon::start();
    ASSERT_TRUE(daemon.has_value()) << daemon.error();
    auto started = fake_service::ServiceProcess::start(
        RAVLIN_FAKE_SERVICE, {"--bridge-code", "code-1:refresh-1", "--user-id", kUser});
    ASSERT_TRUE(started) << started.error();
    const auto& service = **started;
    test::TempDir dir;
    const fs::path data = dir.path() / "data";

    {
        test::DriverProcess driver(data, service.base_url(),
                                   shim_environment(end.environment, RAVLIN_STOP_KILL_SHIM));
        ASSERT_TRUE(driver.running());
        EXPECT_EQ(driver.call("start_sign_in")["value"], nullptr);  // the sign-in button
        EXPECT_EQ(driver.call("handle_auth_code", R"({"code":"code-1"})")["value"], nullptr);
        driver.call("update_settings", std::string(R"({"partial":{"account":{"campaign_id":")") +
                                           kCampaign +
                                           R"("},"upload":{"chunk_duration_secs":2}}})");
        ASSERT_EQ(driver.call("start_recording", R"({"onEvent":"__CHANNEL__:1"})")["ok"], true);
        const auto deadline = Clock::now() + 30s;
        while (count_lines(driver.lines(), R"("type":"ChunkEncoded")") < 2 &&
               Clock::now() < deadline) {
            std::this_thread::sleep_for(50ms);
        }
        ASSERT_GE(count_lines(driver.lines(), R"("type":"ChunkEncoded")"), 2u);
        const int stop = driver.send("stop_recording");
        if (!end.killed) {
            const auto answer = driver.answer(stop, 60s);
            ASSERT_EQ(answer["ok"], false) << answer;
            EXPECT_EQ(answer["error"]["code"], "CONCAT_FAILED") << answer;
            EXPECT_TRUE(driver.finish()) << "no orderly exit";
        } else {
            const auto status = driver.wait_for_exit(60s);
            ASSERT_TRUE(status.has_value()) << "not ended during the stop";
            EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL) << *status;
        }
    }

    // What the stop left: the session complete, its chunks, and what its steps wrote so far.
    std::vector<fs::path> captures;
    for (const auto& entry : fs::directory_iterator(data / "captures")) {
        captures.push_back(entry.path());
    }
    ASSERT_EQ(captures.size(), 1u);
    const fs::path folder = captures[0];
    const std::string id = folder.filename().string();
    const fs::path session_file = folder / ("session_" + id + ".mp3");
    std::uintmax_t chunk_bytes = 0;
    std::uint64_t chunk_samples = 0;
    std::size_t chunks = 0;
    for (const auto& chunk : fs::directory_iterator(folder / "chunks")) {
        chunk_bytes += fs::file_size(chunk.path());
        chunk_samples += mpg123_samples(chunk.path()).value_or(0);
        ++chunks;
    }
    ASSERT_GE(chunks, 2u);
    switch (end.session_file) {
        case SessionFile::None:
            EXPECT_FALSE(fs::exists(session_file));
            break;
        case SessionFile::Partial:
            ASSERT_TRUE(fs::exists(session_file));
            EXPECT_LT(fs::file_size(session_file), chunk_bytes);
            break;
        case SessionFile::Whole:
            ASSERT_TRUE(fs::exists(session_file));
            EXPECT_EQ(fs::file_size(session_file), chunk_bytes);
            break;
    }
    EXPECT_EQ(fs::exists(folder / "ledger.json"), end.ledger);
    if (end.leftover) {
        EXPECT_TRUE(fs::exists(folder / end.leftover)) << end.leftover;
    }
    EXPECT_EQ(control(service, "/_fake/uploads").size(), 0u);

    // The next start, without the fault.
    {
        test::DriverProcess driver(data, service.base_url());
        const auto deadline = Clock::now() + 60s;
        json::Value session;
        while (Clock::now() < deadline) {
            const auto sessions = driver.call("get_recording_sessions")["value"];
            if (sessions.is_array() && sessions.size() == 1 &&
                sessions[0]["status"] == "completed") {
                session = sessions[0];
                break;
            }
            std::this_thread::sleep_for(200ms);
        }
        ASSERT_TRUE(session.is_object()) << "not uploaded";
        EXPECT_EQ(session["filePath"], session_file.string());
        EXPECT_TRUE(driver.finish());
        EXPECT_EQ(count_lines(driver.error_lines(),
                              "Session " + id +
                                  " stopped without an upload job by an earlier run finished: "),
                  1u);
    }

    const auto uploads = control(service, "/_fake/uploads");
    ASSERT_EQ(uploads.size(), 1u) << uploads;
    EXPECT_EQ(uploads[0]["completed"], true);
    EXPECT_EQ(uploads[0]["filename"], session_file.filename().string());
    EXPECT_EQ(uploads[0]["stored_sha256"], sha256_of(session_file));
    const std::string bytes = test::read_file(session_file);
    EXPECT_EQ(bytes.size(), chunk_bytes);
    const auto stored = service.get("/_fake/stored/" + uploads[0]["upload_id"].get<std::string>());
    EXPECT_EQ(stored.status, 200);
    EXPECT_TRUE(stored.body == bytes)
        << stored.body.size() << " bytes stored, " << bytes.size() << " in the session file";
    // The recorded time: every chunk's audio (at least the two whole chunks seen before the stop),
    // decoded without a complaint, and the ledger says as much.
    EXPECT_EQ(ffmpeg_complaints(session_file), std::string());
    const auto samples = mpg123_samples(session_file);
    ASSERT_TRUE(samples.has_value());
    EXPECT_EQ(*samples, chunk_samples);
    EXPECT_GE(*samples, 2u * 2 * 48000 * 9 / 10);
    auto ledger = json::parse(test::read_file(folder / "ledger.json"));
    ASSERT_TRUE(ledger.has_value());
    EXPECT_EQ((*ledger)["captureId"], id);
    EXPECT_EQ((*ledger)["audioDurationMs"], *samples / 48);
    // Built from the whole notebook of the run: its clock is known and its segments are there.
    EXPECT_NE((*ledger)["clock"], "unknown") << json::compact(*ledger);
    EXPECT_FALSE((*ledger)["segments"].empty()) << json::compact(*ledger);
    EXPECT_EQ(service.get("/_fake/violations").body, "[]");
}

INSTANTIATE_TEST_SUITE_P(EachStep, StopCutOff, ::testing::ValuesIn(kEnds),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ravlin
