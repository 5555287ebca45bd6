// A recording cut by a kill -9 of the headless driver (a private PulseAudio daemon's 440 Hz
// microphone, 2-s chunks, the fake web service program): the next start of the driver joins the
// chunks left on disk, uploads the session file once, and what storage holds is that file.
#include <gtest/gtest.h>

#include <thread>

#include "common/json.h"
#include "tests/e2e_headless/driver_process.h"
#include "tests/fake_service/fake_service_process.h"
#include "tests/support/program.h"
#include "tests/support/pulse_daemon.h"
#include "tests/support/temp_dir.h"

namespace ravlin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Counts lines that contain the needle, not its occurrences: a line holding it twice counts once.
std::size_t count_lines(const std::vector<std::string>& lines, const std::string& needle) {
    std::size_t count = 0;
    for (const auto& line : lines) count += line.find(needle) != std::string::npos;
    return count;
}

// Gathers every file whose parent folder is named chunks under data/captures. The error_code
// overloads mean a missing captures folder, or a step that fails, ends the walk with what was
// found so far instead of throwing.
std::vector<fs::path> chunk_files(const fs::path& data) {
    std::vector<fs::path> files;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(data / "captures", error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        if (it->path().parent_path().filename() == "chunks") files.push_back(it->path());
    }
    return files;
}

// Falls back to an empty array when the answer has no "value" array, so callers can take size()
// and index safely while the driver is still coming up.
json::Value sessions_of(test::DriverProcess& driver) {
    auto answer = driver.call("get_recording_sessions");
    return answer.contains("value") && answer["value"].is_array() ? answer["value"]
                                                                  : json::Value::array();
}

TEST(HeadlessDriverRecovery, ARecordingCutByAKillIsJoinedAndUploadedOnceAtTheNextStart) {
    auto daemon = test::PulseDaemon::start();
    ASSERT_TRUE(daemon.has_value()) << daemon.error();
    auto started = fake_service::ServiceProcess::start(RAVLIN_FAKE_SERVICE,
                                                       {"--bridge-code", "code-1:refresh-1"});
    ASSERT_TRUE(started) << started.error();
    const auto& service = **started;
    test::TempDir dir;
    const auto data = dir.path() / "data";

    {
        test::DriverProcess driver(data, service.base_url());
        ASSERT_TRUE(driver.running());
        // The fake service was started with the bridge code "code-1", so this call alone signs in
        // and answers with a null value.
        EXPECT_EQ(driver.call("handle_auth_code", R"({"code":"code-1"})")["value"], nullptr);
        driver.call("update_settings", R"({"partial":{"upload":{"chunk_duration_secs":2}}})");
        ASSERT_EQ(driver.call("start_recording", R"({"onEvent":"__CHANNEL__:1"})")["ok"], true);
        const auto deadline = Clock::now() + 30s;
        // Waits up to 30 s for two ChunkEncoded events; with 2-s chunks that is about 4 s of
        // audio.
        while (count_lines(driver.lines(), R"("type":"ChunkEncoded")") < 2 &&
               Clock::now() < deadline)
            std::this_thread::sleep_for(50ms);
        ASSERT_GE(count_lines(driver.lines(), R"("type":"ChunkEncoded")"), 2u);
        // The kill lands while recording is running, so no stop is ever made.
        driver.kill9();
    }
    // Taken before the next start; the size and duration checks below are measured against these
    // files.
    const auto chunks = chunk_files(data);
    ASSERT_GE(chunks.size(), 2u);

    std::string session_file;
    {
        test::DriverProcess driver(data, service.base_url());
        ASSERT_TRUE(driver.running());
        const auto deadline = Clock::now() + 60s;
        json::Value sessions = sessions_of(driver);
        // Finishing and uploading happen after the driver starts, so this polls every 200 ms for
        // up to 60 s until the single session is completed.
        while (!(sessions.size() == 1 && sessions[0]["status"] == "completed") &&
               Clock::now() < deadline) {
            std::this_thread::sleep_for(200ms);
            sessions = sessions_of(driver);
        }
        ASSERT_EQ(sessions.size(), 1u);
        ASSERT_EQ(sessions[0]["status"], "completed") << sessions;
        session_file = sessions[0]["filePath"].get<std::string>();
        EXPECT_TRUE(driver.finish());
        // One log line reports the earlier run's session as finished, so it was recovered exactly
        // once.
        EXPECT_EQ(
            count_lines(driver.error_lines(), " left incomplete by an earlier run finished: "), 1u);
    }

    // Uploaded once; storage holds exactly the session file, which holds every chunk file.
    const std::string bytes = test::read_file(session_file);
    std::uintmax_t chunk_bytes = 0;
    for (const auto& chunk : chunks) chunk_bytes += fs::file_size(chunk);
    // The joined file is the chunks' bytes with none added or dropped: two chunks of 32 000 and 32
    // 400 bytes must give 64 400.
    EXPECT_EQ(bytes.size(), chunk_bytes);
    const auto reply = service.get("/_fake/uploads");
    ASSERT_EQ(reply.status, 200);
    // A body that does not parse becomes an empty array, so the size check below fails cleanly
    // instead of reading an absent value.
    const auto uploads = json::parse(reply.body).value_or(json::Value::array());
    ASSERT_EQ(uploads.size(), 1u) << reply.body;
    EXPECT_EQ(uploads[0]["completed"], true);
    EXPECT_EQ(uploads[0]["filename"], fs::path(session_file).filename().string());
    const auto sum = test::run_program({"sha256sum", session_file}, 30s);
    ASSERT_EQ(sum.exit_code, 0);
    // sha256sum prints the hex digest first; its 64 characters are compared to the hash the
    // service stored.
    EXPECT_EQ(uploads[0]["stored_sha256"], sum.output.substr(0, 64));
    const auto stored = service.get("/_fake/stored/" + uploads[0]["upload_id"].get<std::string>());
    EXPECT_EQ(stored.status, 200);
    EXPECT_TRUE(stored.body == bytes)
        << stored.body.size() << " bytes stored, " << bytes.size() << " in the session file";
    // ffprobe reads the joined file as one stream of the chunks' length (2 s each).
    const auto probe = test::run_program({"ffprobe", "-v", "error", "-show_entries",
                                          "format=duration", "-of", "csv=p=0", session_file},
                                         30s);
    ASSERT_EQ(probe.exit_code, 0) << probe.output;
    // Each chunk holds 2 s, so three chunk files must probe as about 6 s, within half a second.
    EXPECT_NEAR(std::stod(probe.output), 2.0 * static_cast<double>(chunks.size()), 0.5);
    // The fake service's list of protocol violations must be empty.
    EXPECT_EQ(service.get("/_fake/violations").body, "[]");
}

}  // namespace
}  // namespace ravlin
