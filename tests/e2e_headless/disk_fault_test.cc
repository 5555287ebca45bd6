// A disk that fills or stalls for a few seconds during a recording: the headless driver (signed
// in, a campaign chosen, so the stop writes ledger.json) records a 440 Hz microphone through a
// real-time pipe source of a private PulseAudio daemon in 150-s chunks while a preloaded shim
// (stop_kill_shim.cc) makes its chunk files' disk misbehave for a while: full (a short write, then
// every write and every new file refused with ENOSPC) or stalled (each fdatasync waits for the
// stall's end). The stop succeeds; the session file decodes clean with ffmpeg and mpg123 to the
// recorded time less what the disk refused; it is uploaded once and stored byte for byte;
// ledger.json has a known clock and a lost segment of about the refused time (none for a stall,
// which loses nothing).
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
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
using test::count_lines;
using test::kCampaign;
using test::kUser;
using test::sha256_of;
using test::shim_environment;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct DiskFault {
    const char* name;
    std::string rule;  // the shim's, timed from the first chunk file's creation (about 1 s in)
    std::chrono::seconds record;
    double lost_min;  // seconds the ledger marks lost
    double lost_max;
    // While the fault lasts (seconds from the first audio): the first chunk file does not grow.
    std::chrono::seconds still_from;
    std::chrono::seconds still_to;
};

void PrintTo(const DiskFault& fault, std::ostream* out) { *out << fault.name; }

const DiskFault kFaults[] = {
    // Full from about 6 s to 10 s: the pieces of those 4 s (and at most one more) are lost.
    {"disk_full_for_4_s", "RAVLIN_ENOSPC_AT=chunk_:5:4", 15s, 3.5, 6.0, 0s, 0s},
    // Syncs stalled from about 5 s to 41 s, longer than the 32 one-second pieces a queue once
    // held: the pieces wait in the queue; nothing is lost.
    {"fdatasync_stalls_for_36_s", "RAVLIN_SYNC_STALL_AT=chunk_:4:36", 44s, 0.0, 0.0, 9s, 38s},
};

// "2025-12-06T05:46:40.123Z" as milliseconds since 1970; -1 when it is not one.
std::int64_t epoch_ms(const json::Value& text) {
    if (!text.is_string()) return -1;
    std::tm tm{};
    int millis = 0;
    if (std::sscanf(text.get<std::string>().c_str(), "%d-%d-%dT%d:%d:%d.%dZ", &tm.tm_year,
                    &tm.tm_mon, &tm.tm_mday, &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &millis) != 7) {
        return -1;
    }
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    return std::int64_t{timegm(&tm)} * 1000 + millis;
}

std::uintmax_t size_of(const fs::path& path) {
    std::error_code error;
    const auto size = fs::file_size(path, error);
    return error ? 0 : size;
}

class DiskFaultDuringARecording : public ::testing::TestWithParam<DiskFault> {};

TEST_P(DiskFaultDuringARecording, LosesOnlyWhatTheDiskRefused) {
    const DiskFault& fault = GetParam();
    auto daemon = test::PulseDaemon::start(test::with_pipe_microphone());
    ASSERT_TRUE(daemon.has_value()) << daemon.error();
    test::PipeTone tone((*daemon)->pipe_path());
    ASSERT_TRUE(tone.open()) << std::strerror(errno);
    auto started = fake_service::ServiceProcess::start(
        RAVLIN_FAKE_SERVICE, {"--bridge-code", "code-1:refresh-1", "--user-id", kUser});
    ASSERT_TRUE(started) << started.error();
    const auto& service = **started;
    test::TempDir dir;
    const fs::path data = dir.path() / "data";

    std::string session_file;
    std::vector<std::string> event_lines;
    {
        test::DriverProcess driver(data, service.base_url(),
                                   shim_environment({fault.rule}, RAVLIN_STOP_KILL_SHIM));
        ASSERT_TRUE(driver.running());
        EXPECT_EQ(driver.call("start_sign_in")["value"], nullptr);  // the sign-in button
        EXPECT_EQ(driver.call("handle_auth_code", R"({"code":"code-1"})")["value"], nullptr);
        driver.call("update_settings", std::string(R"({"partial":{"account":{"campaign_id":")") +
                                           kCampaign +
                                           R"("},"upload":{"chunk_duration_secs":150}}})");
        ASSERT_EQ(driver.call("start_recording", R"({"onEvent":"__CHANNEL__:1"})")["ok"], true);
        ASSERT_TRUE(driver.wait_for(R"("type":"AudioLevel")"));
        const auto begin = Clock::now();
        fs::path first_chunk;
        std::uintmax_t still_size = 0;
        if (fault.still_to > fault.still_from) {
            std::this_thread::sleep_until(begin + fault.still_from);
            for (const auto& entry : fs::recursive_directory_iterator(data / "captures")) {
                if (entry.path().filename() == "chunk_0000.mp3") first_chunk = entry.path();
            }
            ASSERT_FALSE(first_chunk.empty());
            still_size = size_of(first_chunk);
            std::this_thread::sleep_until(begin + fault.still_to);
            EXPECT_EQ(size_of(first_chunk), still_size) << "the stall did not hold the writer";
        }
        std::this_thread::sleep_until(begin + fault.record);
        const auto stop = driver.call("stop_recording", "{}", 60s);
        ASSERT_EQ(stop["ok"], true) << stop;
        if (!first_chunk.empty()) {
            EXPECT_GT(size_of(first_chunk), still_size);
        }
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
        event_lines = driver.lines();
        EXPECT_TRUE(driver.finish());
    }
    ASSERT_FALSE(session_file.empty()) << "the session was not uploaded";

    // The page heard of the loss as before: ChunkLost (as an Error) and the write's Error.
    const bool lossy = fault.lost_max > 0;
    EXPECT_EQ(count_lines(event_lines, "was lost (EncodeFailed)") > 0, lossy);
    EXPECT_EQ(count_lines(event_lines,
                          "Failed to encode chunk: File I/O error: No space left on "
                          "device") > 0,
              lossy);
    EXPECT_EQ(count_lines(event_lines, "Encoding queue full"), 0u);

    // Uploaded once, stored byte for byte.
    const auto uploads = control(service, "/_fake/uploads");
    ASSERT_EQ(uploads.size(), 1u) << uploads;
    EXPECT_EQ(uploads[0]["completed"], true);
    EXPECT_EQ(uploads[0]["stored_sha256"], sha256_of(session_file));
    const std::string bytes = test::read_file(session_file);
    const auto stored = service.get("/_fake/stored/" + uploads[0]["upload_id"].get<std::string>());
    EXPECT_EQ(stored.status, 200);
    EXPECT_TRUE(stored.body == bytes)
        << stored.body.size() << " bytes stored, " << bytes.size() << " in the session file";

    // The ledger: a known clock, the refused time lost, the rest recorded in the file.
    const fs::path folder = fs::path(session_file).parent_path();
    auto ledger = json::parse(test::read_file(folder / "ledger.json"));
    ASSERT_TRUE(ledger.has_value());
    EXPECT_NE((*ledger)["clock"], "unknown") << *ledger;
    const double total =
        double(epoch_ms((*ledger)["endedAt"]) - epoch_ms((*ledger)["startedAt"])) / 1000.0;
    double lost = 0;
    std::size_t lost_segments = 0;
    for (const auto& segment : (*ledger)["segments"]) {
        if (segment["kind"] != "lost") continue;
        ++lost_segments;
        EXPECT_EQ(segment["reason"], "encode_failed") << segment;
        lost += double(epoch_ms(segment["endedAt"]) - epoch_ms(segment["startedAt"])) / 1000.0;
    }
    EXPECT_EQ(lost_segments, lossy ? 1u : 0u) << *ledger;
    EXPECT_GE(lost, fault.lost_min) << *ledger;
    EXPECT_LE(lost, fault.lost_max) << *ledger;
    EXPECT_NEAR(total, double(fault.record.count()), 2.0) << *ledger;

    EXPECT_EQ(capture::testing::ffmpeg_complaints(session_file), std::string());
    EXPECT_EQ(capture::testing::mpg123_complaints(session_file), std::string());
    const auto decoded = capture::testing::ffmpeg_decode_mono(session_file);
    ASSERT_TRUE(decoded.has_value());
    const double kept = double(decoded->size()) / 48000.0;
    std::printf("%s: %.3f s recorded, %.3f s lost in the ledger, %.3f s decoded\n", fault.name,
                total, lost, kept);
    EXPECT_GE(kept, total - lost - 0.5);
    EXPECT_LE(kept, total - lost + 1.0);
    EXPECT_EQ((*ledger)["audioDurationMs"],
              capture::testing::mpg123_samples(session_file).value_or(0) / 48);
    // The microphone's tone is in the file to its end.
    EXPECT_GT(capture::testing::tone_amplitude(*decoded, 48000, 440.0, decoded->size() - 96000,
                                               decoded->size() - 48000),
              0.1);
    EXPECT_EQ(service.get("/_fake/violations").body, "[]");
}

INSTANTIATE_TEST_SUITE_P(Each, DiskFaultDuringARecording, ::testing::ValuesIn(kFaults),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ravlin
