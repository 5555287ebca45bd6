// The headless driver end to end: a private PulseAudio daemon (a 440 Hz microphone through a pipe
// source, a 1 kHz tone played into the monitored sink), the fake web service program on loopback,
// and the driver program driven over its stdin: sign in, start, pause, resume, stop, the upload;
// the bytes storage received are the session file, ffmpeg finds both tones in it. Then a second
// recording whose upload is cut by a kill -9 of the driver: after a restart it is uploaded exactly
// once. A recording cut by a kill -9 is joined and uploaded by the next start. A recording still
// running when the input ends, while an upload worker holds the state, keeps its last chunk.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <map>
#include <thread>

#include "audio-capture/encoding/testing/mp3_test_tools.h"
#include "common/json.h"
#include "tests/e2e_headless/driver_checks.h"
#include "tests/e2e_headless/driver_process.h"
#include "tests/fake_service/fake_service_process.h"
#include "tests/support/pipe_tone.h"
#include "tests/support/program.h"
#include "tests/support/pulse_daemon.h"
#include "tests/support/temp_dir.h"

namespace ravlin {
namespace {

using test::control;
using test::sha256_of;

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

json::Value first_session(test::DriverProcess& driver) {
    auto answer = driver.call("get_recording_sessions");
    if (!answer.contains("value") || !answer["value"].is_array() || answer["value"].empty()) {
        return json::Value();
    }
    return answer["value"][0];
}

bool wait_completed(test::DriverProcess& driver, std::chrono::seconds timeout = 60s) {
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
        auto s = first_session(driver);
        if (s.is_object() && s["status"] == "completed") return true;
        std::this_thread::sleep_for(200ms);
    }
    return false;
}

int requests_to(const fake_service::ServiceProcess& service, const std::string& endpoint) {
    int count = 0;
    for (const auto& r : control(service, "/_fake/requests")) count += r["endpoint"] == endpoint;
    return count;
}

// The fake web service program; it knows the bridge code "code-1".
auto start_service() {
    return fake_service::ServiceProcess::start(RAVLIN_FAKE_SERVICE,
                                               {"--bridge-code", "code-1:refresh-1"});
}

std::string file_name(const std::string& path) {
    return std::filesystem::path(path).filename().string();
}

// A recording still running when the driver's input ends, while an upload worker holds the state
// (its token renewal is held by the service): the last chunk, still in memory, is written and
// decodes. 2-s chunks on the pipe microphone; every access token lives 60 s, so each job renews.
TEST(HeadlessDriver, TheLastChunkIsWrittenAtExitWhileAWorkerHoldsTheState) {
    auto daemon = test::PulseDaemon::start(test::with_pipe_microphone());
    ASSERT_TRUE(daemon.has_value()) << daemon.error();
    test::PipeTone tone((*daemon)->pipe_path());
    ASSERT_TRUE(tone.open()) << std::strerror(errno);
    auto started = fake_service::ServiceProcess::start(
        RAVLIN_FAKE_SERVICE, {"--bridge-code", "code-1:refresh-1", "--token-lifetime", "60"});
    ASSERT_TRUE(started) << started.error();
    const auto& service = **started;
    auto script_gate = [&](const std::string& endpoint) {
        return service.post("/_fake/script", R"({"endpoint":")" + endpoint + R"(","kind":"gate"})")
            .status;
    };
    test::TempDir dir;
    const auto data = dir.path() / "data";
    {
        test::DriverProcess driver(data, service.base_url());
        ASSERT_TRUE(driver.running());
        auto encoded = [&](int channel) {
            const std::string tag = R"({"channel":)" + std::to_string(channel) + ",";
            std::size_t count = 0;
            for (const auto& line : driver.lines()) {
                count += line.starts_with(tag) &&
                         line.find(R"("type":"ChunkEncoded")") != std::string::npos;
            }
            return count;
        };
        auto wait_encoded = [&](int channel, std::size_t count) {
            const auto deadline = Clock::now() + 30s;
            while (encoded(channel) < count && Clock::now() < deadline) {
                std::this_thread::sleep_for(20ms);
            }
            return encoded(channel) >= count;
        };
        auto record = [&](int channel) {
            const std::string args =
                R"({"onEvent":"__CHANNEL__:)" + std::to_string(channel) + "\"}";
            ASSERT_EQ(driver.call("start_recording", args)["ok"], true);
            ASSERT_TRUE(wait_encoded(channel, 1));
            EXPECT_EQ(driver.call("stop_recording", "{}", 60s)["value"], nullptr);
        };
        driver.call("update_settings", R"({"partial":{"upload":{"chunk_duration_secs":2}}})");
        // Two sessions waiting for one worker: the first recorded signed out.
        record(1);
        EXPECT_EQ(driver.call("start_sign_in")["value"], nullptr);  // the sign-in button
        EXPECT_EQ(driver.call("handle_auth_code", R"({"code":"code-1"})")["value"], nullptr);
        ASSERT_EQ(script_gate("storage"), 200);
        record(2);
        // What the driver logged so far containing `text`.
        auto logged = [&](const std::string& text) {
            std::size_t count = 0;
            for (const auto& line : driver.error_lines()) {
                count += line.find(text) != std::string::npos;
            }
            return count;
        };
        auto wait_logged = [&](const std::string& text, std::size_t count) {
            const auto deadline = Clock::now() + 20s;
            while (logged(text) < count && Clock::now() < deadline) {
                std::this_thread::sleep_for(20ms);
            }
            return logged(text) >= count;
        };
        ASSERT_TRUE(wait_logged("Step 2: uploading", 1));

        // The worker's first upload is held (for at most the fake's 10 s); the recording starts,
        // then the worker's token renewal for its next job is held, the state in its hands.
        ASSERT_EQ(driver.call("start_recording", R"({"onEvent":"__CHANNEL__:3"})")["ok"], true);
        ASSERT_TRUE(wait_encoded(3, 1));
        const std::string renewal = "Access token near expiry";
        const std::size_t renewals = logged(renewal);
        ASSERT_EQ(script_gate("refresh"), 200);
        ASSERT_EQ(service.post("/_fake/open-gate", R"({"endpoint":"storage"})").status, 200);
        ASSERT_TRUE(wait_logged(renewal, renewals + 1));
        // Early in a chunk: the exit (under sanitizers, on a busy machine) takes a while.
        ASSERT_TRUE(wait_encoded(3, encoded(3) + 1));
        std::this_thread::sleep_for(500ms);
        EXPECT_TRUE(driver.finish()) << "no orderly exit";
    }
    (void)service.post("/_fake/open-gate", R"({"endpoint":"refresh"})");

    // The two stopped sessions have their session files; the third is the one cut by the exit.
    std::vector<std::filesystem::path> cut;
    for (const auto& session : std::filesystem::directory_iterator(data / "captures")) {
        bool joined = false;
        for (const auto& file : std::filesystem::directory_iterator(session.path())) {
            joined = joined || file.path().filename().string().starts_with("session_");
        }
        if (!joined) cut.push_back(session.path());
    }
    ASSERT_EQ(cut.size(), 1u);
    EXPECT_EQ(capture::testing::cut_recording_problems(cut[0] / "chunks", std::uint64_t{2} * 48000),
              std::vector<std::string>{});
}

// A recording cut by a kill -9 of the driver (the daemon's sine microphone, 2-s chunks): the next
// start joins the chunks left on disk, the one being filled included, and uploads the session
// file once, byte for byte.
TEST(HeadlessDriver, ARecordingCutByAKillIsJoinedAndUploadedOnceAtTheNextStart) {
    auto daemon = test::PulseDaemon::start();
    ASSERT_TRUE(daemon.has_value()) << daemon.error();
    auto started = start_service();
    ASSERT_TRUE(started) << started.error();
    const auto& service = **started;
    test::TempDir dir;
    const auto data = dir.path() / "data";
    auto encoded = [](test::DriverProcess& driver) {
        std::size_t count = 0;
        for (const auto& line : driver.lines()) {
            count += line.find(R"("type":"ChunkEncoded")") != std::string::npos;
        }
        return count;
    };
    {
        test::DriverProcess driver(data, service.base_url());
        ASSERT_TRUE(driver.running());
        EXPECT_EQ(driver.call("start_sign_in")["value"], nullptr);  // the sign-in button
        EXPECT_EQ(driver.call("handle_auth_code", R"({"code":"code-1"})")["value"], nullptr);
        driver.call("update_settings", R"({"partial":{"upload":{"chunk_duration_secs":2}}})");
        ASSERT_EQ(driver.call("start_recording", R"({"onEvent":"__CHANNEL__:1"})")["ok"], true);
        const auto deadline = Clock::now() + 30s;
        while (encoded(driver) < 2 && Clock::now() < deadline) std::this_thread::sleep_for(50ms);
        ASSERT_GE(encoded(driver), 2u);
        driver.kill9();
    }
    std::vector<std::filesystem::path> chunks;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(data / "captures")) {
        if (entry.path().parent_path().filename() == "chunks") chunks.push_back(entry.path());
    }
    ASSERT_GE(chunks.size(), 2u);

    std::string session_file;
    {
        test::DriverProcess driver(data, service.base_url());
        ASSERT_TRUE(wait_completed(driver));
        ASSERT_EQ(driver.call("get_recording_sessions")["value"].size(), 1u);
        session_file = first_session(driver)["filePath"].get<std::string>();
        EXPECT_TRUE(driver.finish());
        std::size_t finished = 0;
        for (const auto& line : driver.error_lines()) {
            finished +=
                line.find(" left incomplete by an earlier run finished: ") != std::string::npos;
        }
        EXPECT_EQ(finished, 1u);
    }
    // The session file holds every chunk file; storage holds exactly the session file.
    const std::string bytes = test::read_file(session_file);
    std::uintmax_t chunk_bytes = 0;
    for (const auto& chunk : chunks) chunk_bytes += std::filesystem::file_size(chunk);
    EXPECT_EQ(bytes.size(), chunk_bytes);
    const auto uploads = control(service, "/_fake/uploads");
    ASSERT_EQ(uploads.size(), 1u) << uploads;
    EXPECT_EQ(uploads[0]["completed"], true);
    EXPECT_EQ(uploads[0]["filename"], file_name(session_file));
    EXPECT_EQ(uploads[0]["stored_sha256"], sha256_of(session_file));
    const auto stored = service.get("/_fake/stored/" + uploads[0]["upload_id"].get<std::string>());
    EXPECT_EQ(stored.status, 200);
    EXPECT_TRUE(stored.body == bytes)
        << stored.body.size() << " bytes stored, " << bytes.size() << " in the session file";
    // ffprobe reads it as one stream as long as the chunks: 2 s each, the last one (filled when
    // the kill came) only partly.
    const auto probe = test::run_program({"ffprobe", "-v", "error", "-show_entries",
                                          "format=duration", "-of", "csv=p=0", session_file},
                                         30s);
    ASSERT_EQ(probe.exit_code, 0) << probe.error_output;
    const double whole = 2.0 * static_cast<double>(chunks.size() - 1);
    EXPECT_GE(std::stod(probe.output), whole - 0.5);
    EXPECT_LE(std::stod(probe.output), whole + 2.5);
    EXPECT_EQ(service.get("/_fake/violations").body, "[]");
}

TEST(HeadlessDriver, RecordsUploadsAndSurvivesAKillDuringTheUpload) {
    test::PulseDaemonOptions pulse;
    pulse.sink_tone_hz = 1000;
    auto daemon = test::PulseDaemon::start(test::with_pipe_microphone(pulse));
    ASSERT_TRUE(daemon.has_value()) << daemon.error();
    test::PipeTone tone((*daemon)->pipe_path());
    ASSERT_TRUE(tone.open()) << std::strerror(errno);

    auto started = start_service();
    ASSERT_TRUE(started) << started.error();
    const auto& service = **started;
    test::TempDir dir;
    const auto data = dir.path() / "data";

    std::string first_file;
    {
        test::DriverProcess driver(data, service.base_url());
        ASSERT_TRUE(driver.running());
        EXPECT_EQ(driver.call("start_sign_in")["value"], nullptr);  // the sign-in button
        EXPECT_EQ(driver.call("handle_auth_code", R"({"code":"code-1"})")["value"], nullptr);
        driver.call("update_settings", R"({"partial":{"upload":{"chunk_duration_secs":2}}})");
        ASSERT_EQ(driver.call("start_recording", R"({"onEvent":"__CHANNEL__:1"})")["ok"], true);
        ASSERT_TRUE(driver.wait_for(R"("type":"ChunkEncoded")"));
        EXPECT_EQ(driver.call("pause_recording")["ok"], true);
        ASSERT_TRUE(driver.wait_for(R"("state":"paused")"));
        EXPECT_EQ(driver.call("get_recording_status")["value"]["state"], "paused");
        EXPECT_EQ(driver.call("resume_recording")["ok"], true);
        std::this_thread::sleep_for(2500ms);
        EXPECT_EQ(driver.call("stop_recording", "{}", 60s)["value"], nullptr);
        ASSERT_TRUE(driver.wait_for(R"({"channel":1,"index":)"));
        ASSERT_TRUE(driver.wait_for(R"("end":true)"));
        ASSERT_TRUE(wait_completed(driver));
        first_file = first_session(driver)["filePath"].get<std::string>();
    }
    // Storage holds exactly the session file's bytes; both tones are in it.
    const std::string bytes = test::read_file(first_file);
    ASSERT_FALSE(bytes.empty());
    const auto uploads = control(service, "/_fake/uploads");
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0]["filename"], file_name(first_file));
    EXPECT_EQ(uploads[0]["stored_size"], bytes.size());
    EXPECT_EQ(uploads[0]["stored_sha256"], sha256_of(first_file));
    const auto stored = service.get("/_fake/stored/" + uploads[0]["upload_id"].get<std::string>());
    EXPECT_EQ(stored.status, 200);
    EXPECT_TRUE(stored.body == bytes)
        << stored.body.size() << " bytes stored, " << bytes.size() << " in the session file";
    auto decoded = capture::testing::ffmpeg_decode_mono(first_file);
    ASSERT_TRUE(decoded.has_value());
    ASSERT_GT(decoded->size(), 48000u * 3);
    const std::size_t from = 24000;
    const std::size_t to = decoded->size() - 24000;
    EXPECT_GT(capture::testing::tone_amplitude(*decoded, 48000, 440.0, from, to), 0.03);
    EXPECT_GT(capture::testing::tone_amplitude(*decoded, 48000, 1000.0, from, to), 0.03);

    // A second recording; its upload stalls at storage and the driver is killed meanwhile.
    ASSERT_EQ(
        service.post("/_fake/script", R"({"endpoint":"storage","kind":"hang","delay_ms":5000})")
            .status,
        200);
    {
        test::DriverProcess driver(data, service.base_url());
        ASSERT_EQ(driver.call("start_recording", R"({"onEvent":"__CHANNEL__:2"})")["ok"], true);
        ASSERT_TRUE(driver.wait_for(R"("type":"ChunkEncoded")"));
        EXPECT_EQ(driver.call("stop_recording", "{}", 60s)["value"], nullptr);
        const auto deadline = Clock::now() + 20s;
        while (requests_to(service, "storage") < 2 && Clock::now() < deadline) {
            std::this_thread::sleep_for(20ms);
        }
        ASSERT_EQ(requests_to(service, "storage"), 2);
        driver.kill9();
    }
    std::map<std::string, std::string> files;  // file name -> path, of every session
    {
        test::DriverProcess driver(data, service.base_url());
        ASSERT_TRUE(wait_completed(driver));
        const auto sessions = driver.call("get_recording_sessions")["value"];
        ASSERT_EQ(sessions.size(), 2u);
        for (const auto& s : sessions) {
            EXPECT_EQ(s["status"], "completed");
            const std::string path = s["filePath"].get<std::string>();
            files[file_name(path)] = path;
        }
    }
    // Each session uploaded exactly once, and what storage holds for it is its file.
    int stored_count = 0;
    std::map<std::string, int> completed;
    for (const auto& upload : control(service, "/_fake/uploads")) {
        stored_count += upload["stored"] == true;
        if (upload["completed"] != true) continue;
        const std::string name = upload["filename"].get<std::string>();
        ++completed[name];
        ASSERT_TRUE(files.contains(name)) << name;
        EXPECT_EQ(upload["stored_sha256"], sha256_of(files[name])) << name;
    }
    EXPECT_EQ(completed.size(), 2u);
    for (const auto& [name, times] : completed) EXPECT_EQ(times, 1) << name;
    EXPECT_EQ(stored_count, 2);
    EXPECT_EQ(service.get("/_fake/violations").body, "[]");
}

}  // namespace
}  // namespace ravlin
