// A recording cut by a kill -9 of the headless driver 40 s into its first 150-s chunk: the chunk
// being filled reaches its file as the audio comes, so the next start finishes the recording and
// uploads the audio up to the kill, with a ledger that has the recording's clock although the
// notebook never got the open chunk's record. A private PulseAudio daemon (a 440 Hz microphone
// through a real-time pipe source) and the fake web service program on loopback; signed in with a
// campaign chosen, so the recording keeps a notebook.
#include <gtest/gtest.h>

#include <cstring>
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

using test::kCampaign;
using test::kUser;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Seconds ffmpeg decodes from the file (48 kHz), or -1 when it cannot.
double decoded_seconds(const fs::path& path) {
    const auto samples = capture::testing::ffmpeg_decode_mono(path);
    return samples ? static_cast<double>(samples->size()) / 48000.0 : -1.0;
}

TEST(HeadlessDriverKill, AKill40SecondsIntoAChunkKeepsItsAudio) {
    auto daemon = test::PulseDaemon::start(test::with_pipe_microphone());
    ASSERT_TRUE(daemon.has_value()) << daemon.error();
    test::PipeTone tone((*daemon)->pipe_path());
    ASSERT_TRUE(tone.open()) << std::strerror(errno);
    auto started = fake_service::ServiceProcess::start(
        RAVLIN_FAKE_SERVICE, {"--bridge-code", "code-1:refresh-1", "--user-id", kUser});
    ASSERT_TRUE(started) << started.error();
    const auto& service = **started;
    test::TempDir dir;
    const auto data = dir.path() / "data";
    {
        test::DriverProcess driver(data, service.base_url());
        ASSERT_TRUE(driver.running());
        EXPECT_EQ(driver.call("start_sign_in")["value"], nullptr);  // the sign-in button
        EXPECT_EQ(driver.call("handle_auth_code", R"({"code":"code-1"})")["value"], nullptr);
        driver.call("update_settings", std::string(R"({"partial":{"account":{"campaign_id":")") +
                                           kCampaign +
                                           R"("},"upload":{"chunk_duration_secs":150}}})");
        ASSERT_EQ(driver.call("start_recording", R"({"onEvent":"__CHANNEL__:1"})")["ok"], true);
        // 40 s from the first audio.
        ASSERT_TRUE(driver.wait_for(R"("type":"AudioLevel")"));
        std::this_thread::sleep_for(40s);
        driver.kill9();
        for (const auto& line : driver.lines()) {
            ASSERT_EQ(line.find(R"("type":"ChunkReady")"), std::string::npos) << "a chunk was cut";
        }
    }
    std::vector<fs::path> chunks;
    for (const auto& entry : fs::recursive_directory_iterator(data / "captures")) {
        if (entry.path().parent_path().filename() == "chunks") chunks.push_back(entry.path());
    }
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_EQ(capture::testing::ffmpeg_complaints(chunks[0]), std::string());
    const double kept_on_disk = decoded_seconds(chunks[0]);
    std::printf("chunk file after the kill: %.3f s decoded\n", kept_on_disk);

    std::string session_file;
    {
        test::DriverProcess driver(data, service.base_url());
        const auto deadline = Clock::now() + 60s;
        while (Clock::now() < deadline) {
            const auto sessions = driver.call("get_recording_sessions")["value"];
            if (sessions.is_array() && sessions.size() == 1 &&
                sessions[0]["status"] == "completed") {
                session_file = sessions[0]["filePath"].get<std::string>();
                break;
            }
            std::this_thread::sleep_for(200ms);
        }
        EXPECT_TRUE(driver.finish());
    }
    ASSERT_FALSE(session_file.empty()) << "the recording was not finished and uploaded";
    const double kept = decoded_seconds(session_file);
    std::printf("seconds kept after a kill -9 at 40 s (150-s chunks): %.3f\n", kept);
    EXPECT_GE(kept, 38.0);
    EXPECT_LE(kept, 42.0);
    EXPECT_EQ(capture::testing::ffmpeg_complaints(session_file), std::string());
    const auto samples = capture::testing::ffmpeg_decode_mono(session_file);
    ASSERT_TRUE(samples.has_value());
    EXPECT_GT(
        capture::testing::tone_amplitude(*samples, 48000, 440.0, 48000, samples->size() - 48000),
        0.1);

    // Storage holds the session file, uploaded once.
    const auto reply = service.get("/_fake/uploads");
    ASSERT_EQ(reply.status, 200);
    const auto uploads = json::parse(reply.body);
    ASSERT_TRUE(uploads && uploads->is_array());
    ASSERT_EQ(uploads->size(), 1u) << reply.body;
    EXPECT_EQ((*uploads)[0]["completed"], true);
    const auto sum = test::run_program({"sha256sum", session_file}, 30s);
    ASSERT_EQ(sum.exit_code, 0);
    EXPECT_EQ((*uploads)[0]["stored_sha256"], sum.output.substr(0, 64));

    // The ledger: the recording's clock, the end after the started mark synthesized and so
    // uncertain, and recorded segments covering the file's audio end to end; sent with the upload.
    const fs::path folder = fs::path(session_file).parent_path();
    const auto ledger = json::parse(test::read_file(folder / "ledger.json"));
    ASSERT_TRUE(ledger && ledger->is_object());
    std::printf("ledger after the kill: %s\n", json::compact(*ledger).c_str());
    EXPECT_EQ((*ledger)["captureId"], folder.filename().string());
    EXPECT_EQ((*ledger)["clock"], "uncertain");
    const auto duration_ms = (*ledger)["audioDurationMs"].get<std::uint64_t>();
    EXPECT_NEAR(static_cast<double>(duration_ms), kept * 1000.0, 100.0);
    const auto& segments = (*ledger)["segments"];
    ASSERT_TRUE(segments.is_array() && !segments.empty());
    std::uint64_t audio_at = 0;
    for (const auto& segment : segments) {
        EXPECT_EQ(segment["kind"], "recorded") << segment;
        EXPECT_EQ(segment["audioStartMs"], audio_at) << segment;
        audio_at = segment["audioEndMs"].get<std::uint64_t>();
    }
    EXPECT_NEAR(static_cast<double>(audio_at), static_cast<double>(duration_ms), 1.0);
    EXPECT_EQ(segments[0]["startedAt"], (*ledger)["startedAt"]);
    EXPECT_EQ(segments[segments.size() - 1]["endedAt"], (*ledger)["endedAt"]);
    const auto requests = json::parse(service.get("/_fake/requests").body);
    ASSERT_TRUE(requests && requests->is_array());
    std::size_t presigned = 0;
    for (const auto& request : *requests) {
        if (request["endpoint"] != "presigned") continue;
        ++presigned;
        const std::string body = request["body"].get<std::string>();
        EXPECT_NE(body.find(R"("clock":"uncertain")"), std::string::npos) << body;
    }
    EXPECT_EQ(presigned, 1u);
}

}  // namespace
}  // namespace ravlin
