// A recording in the real window: about 20 s with a pause, made with the page's buttons, from a
// private PulseAudio daemon (a 440 Hz microphone fed at real-time pace, a 1 kHz tone playing into
// the monitored output) to the fake web service; then the file, its ledger and the upload are
// checked with tools of their own (ffmpeg, the service's record), and the session plays.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include "audio-capture/encoding/testing/mp3_test_tools.h"
#include "tests/e2e/harness.h"
#include "tests/support/program.h"
#include "tests/support/pulse_daemon.h"

namespace fs = std::filesystem;

namespace ravlin::e2e {
namespace {

constexpr float kMicVolume = 0.4F;
constexpr float kSystemVolume = 0.6F;

std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Seconds from one ISO 8601 UTC time ("2026-12-16T12:56:41.334Z") to another of the same day.
double seconds_between(const std::string& from, const std::string& to) {
    const auto of_day = [](const std::string& t) {
        if (t.size() < 23) return 0.0;
        return std::stod(t.substr(11, 2)) * 3600 + std::stod(t.substr(14, 2)) * 60 +
               std::stod(t.substr(17, 6));
    };
    return of_day(to) - of_day(from);
}

// The amplitude of a tone in 2 s of a PulseAudio source, recorded by ffmpeg, mono.
double source_tone_level(const std::string& source, double frequency) {
    const auto recorded =
        test::run_program({"ffmpeg", "-nostdin", "-v", "error", "-f", "pulse", "-i", source, "-t",
                           "2", "-ac", "1", "-ar", "48000", "-f", "s16le", "-"},
                          20s);
    std::vector<std::int16_t> samples(recorded.output.size() / 2);
    std::memcpy(samples.data(), recorded.output.data(), samples.size() * 2);
    return capture::testing::tone_amplitude(samples, 48000, frequency, 48000 / 4, samples.size());
}

json::Value recorded_settings() {
    json::Value settings = json::Value::object();
    settings["audio"] = {{"mic_volume", json::f32(kMicVolume)},
                         {"system_volume", json::f32(kSystemVolume)}};
    settings["upload"] = {{"chunk_duration_secs", 5}};
    return settings;
}

const std::string kStatus = "document.querySelector('[data-testid=status-display] [data-status]')";

TEST(RealWindow, RecordsWithAPauseUploadsAndPlaysTheSession) {
    auto world = make_world(true, recorded_settings(), true);
    ASSERT_EQ(world->error, "");
    auto& service = world->service;
    AppWindow app(*world->desktop);
    ASSERT_TRUE(app.ok()) << app.failure();
    ASSERT_TRUE(app.wait_for("[data-testid=main-screen]", 20s));
    app.screenshot("main-idle");

    ASSERT_TRUE(app.click("[aria-label='Start recording']"));
    ASSERT_TRUE(app.wait_until(kStatus + ".dataset.status === 'recording'", 10s));
    std::this_thread::sleep_for(7s);
    app.screenshot("main-recording");
    // The pause lasts at least the 4 s slept, at most the time from the pause click to the
    // page showing the recording again.
    const auto pause_clicked = std::chrono::steady_clock::now();
    ASSERT_TRUE(app.click("[aria-label='Pause recording']"));
    ASSERT_TRUE(app.wait_until(kStatus + ".dataset.status === 'paused'", 10s));
    std::this_thread::sleep_for(4s);
    app.screenshot("main-paused");
    ASSERT_TRUE(app.click("[aria-label='Resume recording']"));
    ASSERT_TRUE(app.wait_until(kStatus + ".dataset.status === 'recording'", 10s));
    const double pause_bound =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - pause_clicked).count();
    std::this_thread::sleep_for(7s);
    ASSERT_TRUE(app.click("[aria-label='Stop recording']"));
    ASSERT_TRUE(app.wait_until(kStatus + ".dataset.status === 'idle'", 30s));

    // The list shows the session uploaded.
    ASSERT_TRUE(app.wait_for("[data-testid=session-item] [data-icon=completed]", 60s))
        << app.execute("return document.body.innerText;");
    app.screenshot("main-session-uploaded");
    // The page starts in its default language, Portuguese.
    EXPECT_EQ(app.execute("return document.querySelector('[data-testid=session-item] "
                          ".text-xs.text-muted-foreground.mt-1').textContent;"),
              "Enviado");
    const auto sessions = app.invoke("get_recording_sessions");
    ASSERT_EQ(sessions["ok"], true) << sessions;
    ASSERT_EQ(sessions["value"].size(), 1u) << sessions;
    const auto session = sessions["value"][0];
    EXPECT_EQ(session["status"], "completed");
    EXPECT_EQ(session["campaignId"], kCampaign);
    const fs::path file = session["filePath"].get<std::string>();

    // The service got the file whole, the ledger with it, and the complete call; the note comes
    // back into the list.
    const std::string bytes = read_all(file);
    ASSERT_FALSE(bytes.empty());
    const auto uploads = service->get("/_fake/uploads");
    ASSERT_EQ(uploads.size(), 1u) << uploads;
    EXPECT_EQ(uploads[0]["stored"], true);
    EXPECT_EQ(uploads[0]["completed"], true);
    EXPECT_EQ(uploads[0]["campaign_id"], kCampaign);
    EXPECT_FALSE(uploads[0]["note_id"].get<std::string>().empty());
    EXPECT_EQ(session["noteId"], uploads[0]["note_id"]);
    EXPECT_EQ(uploads[0]["stored_size"], bytes.size());
    const auto stored =
        service->get_bytes("/_fake/stored/" + uploads[0]["upload_id"].get<std::string>());
    ASSERT_TRUE(stored.has_value());
    EXPECT_TRUE(*stored == bytes) << "storage holds " << stored->size() << " bytes, the file "
                                  << bytes.size();
    EXPECT_EQ(service->requests("storage").size(), 1u);
    EXPECT_EQ(service->requests("complete").size(), 1u);

    const auto ledger_file = json::parse(read_all(file.parent_path() / "ledger.json"));
    ASSERT_TRUE(ledger_file.has_value());
    const auto presigned = service->requests("presigned");
    ASSERT_EQ(presigned.size(), 1u);
    const auto presign_body = json::parse(presigned[0]["body"].get<std::string>());
    ASSERT_TRUE(presign_body.has_value());
    const auto& sent = (*presign_body)["processingConfig"]["options"]["recorder"];
    EXPECT_EQ(sent["captureId"], session["sessionId"]);
    EXPECT_EQ(json::sorted(sent["ledger"]), json::sorted(*ledger_file));

    // The ledger: recorded (one segment per chunk), paused for about the 4 s the test waited,
    // recorded again; the pause holds no audio, and the audio is as long as the file.
    const auto& ledger = *ledger_file;
    std::printf("[e2e] ledger %s\n", json::compact(ledger).c_str());
    std::vector<std::string> kinds;
    for (const auto& s : ledger["segments"]) {
        const auto kind = s["kind"].get<std::string>();
        if (kinds.empty() || kinds.back() != kind) kinds.push_back(kind);
    }
    EXPECT_EQ(kinds, (std::vector<std::string>{"recorded", "paused", "recorded"}));
    const auto& segments = ledger["segments"];
    for (std::size_t i = 1; i + 1 < segments.size(); ++i) {
        if (segments[i]["kind"] != "paused") continue;
        EXPECT_EQ(segments[i - 1]["audioEndMs"], segments[i + 1]["audioStartMs"]);
        const double paused = seconds_between(segments[i]["startedAt"].get<std::string>(),
                                              segments[i]["endedAt"].get<std::string>());
        EXPECT_GT(paused, 3.5);
        EXPECT_LT(paused, pause_bound + 0.5);
    }
    auto decoded = capture::testing::ffmpeg_decode_mono(file, 48000);
    ASSERT_TRUE(decoded.has_value());
    const double seconds = double(decoded->size()) / 48000.0;
    std::printf("[e2e] session file %.2f s\n", seconds);
    // As long as the recording ran, less its pause.
    const double ran = seconds_between(ledger["startedAt"].get<std::string>(),
                                       ledger["endedAt"].get<std::string>());
    double paused_total = 0;
    for (const auto& s : segments) {
        if (s["kind"] == "paused") {
            paused_total +=
                seconds_between(s["startedAt"].get<std::string>(), s["endedAt"].get<std::string>());
        }
    }
    // No audio is lost, none is added (beyond a few milliseconds per chunk joined).
    std::printf("[e2e] ran %.2f s, paused %.2f s\n", ran, paused_total);
    EXPECT_GT(seconds, ran - paused_total - 0.5);
    EXPECT_LT(seconds, ran - paused_total + 1.0);
    ASSERT_TRUE(ledger["audioDurationMs"].is_number());
    EXPECT_NEAR(ledger["audioDurationMs"].get<double>() / 1000.0, seconds, 0.5);

    // Both tones at their mix levels: each source's own level, as ffmpeg records it from the
    // same daemon, times its volume. Measured over half-second windows, since every chunk of the
    // joined file starts its tone at a new phase; the encoder and decoders leave a little off.
    const double mic_level = source_tone_level(kPipeMic, 440.0);
    const double system_level = source_tone_level("ravlin_sink.monitor", 1000.0);
    ASSERT_GT(mic_level, 0.05);
    ASSERT_GT(system_level, 0.05);
    const double mic_expected = mic_level * kMicVolume;
    const double system_expected = system_level * kSystemVolume;
    std::vector<double> mic;
    std::vector<double> system;
    for (std::size_t at = 0; at + 24000 <= decoded->size(); at += 24000) {
        mic.push_back(capture::testing::tone_amplitude(*decoded, 48000, 440.0, at, at + 24000));
        system.push_back(capture::testing::tone_amplitude(*decoded, 48000, 1000.0, at, at + 24000));
    }
    const auto windows_near = [](const std::vector<double>& levels, double expected) {
        return std::count_if(levels.begin(), levels.end(),
                             [&](double level) { return std::abs(level / expected - 1.0) < 0.2; });
    };
    const auto mic_windows = windows_near(mic, mic_expected);
    const auto system_windows = windows_near(system, system_expected);
    std::string profile;
    for (std::size_t i = 0; i < mic.size(); ++i) {
        profile += fmt::format(" {:.2f}/{:.2f}", mic[i], system[i]);
    }
    std::printf(
        "[e2e] tones per half second, 440 Hz/1 kHz (expected %.2f/%.2f):%s\n"
        "[e2e] windows at the mix level: microphone %zu of %zu, system audio %zu of %zu\n",
        mic_expected, system_expected, profile.c_str(), std::size_t(mic_windows), mic.size(),
        std::size_t(system_windows), system.size());
    // The microphone runs throughout; the output's monitor delivers its first data only after up
    // to 2 s.
    EXPECT_GE(double(mic_windows), 0.8 * double(mic.size()));
    EXPECT_GE(double(system_windows), 0.6 * double(system.size()));

    // The list's player plays it: a click on the player's play control.
    ASSERT_TRUE(app.click_at("[data-testid=session-audio]", 24, 16));
    const bool playing = app.wait_until(
        "document.querySelector('[data-testid=session-audio]').currentTime > 0.1", 30s);
    EXPECT_TRUE(playing) << app.execute(
        "const a = document.querySelector('[data-testid=session-audio]');"
        "return {t: a.currentTime, paused: a.paused, error: a.error && a.error.code, "
        "state: a.readyState, src: a.src};");
    app.screenshot("main-session-playing");

    // No secret of the run reached the application's log: the bridge code, the refresh token,
    // the access token it sent, the storage URL's signature.
    std::vector<std::string> secrets = {"code-1", "refresh-1"};
    const std::string bearer = presigned[0]["headers"]["authorization"].get<std::string>();
    ASSERT_TRUE(bearer.starts_with("Bearer "));
    secrets.push_back(bearer.substr(7));
    const auto put = service->requests("storage");
    ASSERT_FALSE(put.empty());
    const std::string target = put[0]["target"].get<std::string>();
    const auto signature = target.find("X-Amz-Signature=");
    ASSERT_NE(signature, std::string::npos);
    secrets.push_back(target.substr(signature + 16));
    const auto lines = app.log().lines();
    EXPECT_GT(lines.size(), 10u);
    for (const auto& line : lines) {
        for (const auto& secret : secrets) {
            EXPECT_EQ(line.find(secret), std::string::npos)
                << "a secret in: " << line.substr(0, 80);
        }
    }
}

}  // namespace
}  // namespace ravlin::e2e
