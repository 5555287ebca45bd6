// Faults in the real window: the application killed during an upload, the service refusing the
// upload at the stop, the sound server killed during a recording.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "audio-capture/encoding/testing/mp3_test_tools.h"
#include "tests/e2e/harness.h"

namespace fs = std::filesystem;

namespace ravlin::e2e {
namespace {

// The element whose data-status the tests poll; conditions append .dataset.status to this
// expression.
const std::string kStatus = "document.querySelector('[data-testid=status-display] [data-status]')";

// Reads the whole file as bytes; a file that cannot be opened gives an empty string.
std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Sets upload.chunk_duration_secs to 2; the sound-server test expects each full chunk to hold
// about 2 s.
json::Value short_chunks() {
    json::Value settings = json::Value::object();
    settings["upload"]["chunk_duration_secs"] = 2;
    return settings;
}

// Counts only .mp3 files whose parent directory is named "chunks" below captures, sorted so the
// test can treat the last entry as the possibly partial one.
std::vector<fs::path> chunk_files(const fs::path& data_folder) {
    std::vector<fs::path> files;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(data_folder / "captures", error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        if (it->path().parent_path().filename() == "chunks" && it->path().extension() == ".mp3") {
            files.push_back(it->path());
        }
    }
    std::ranges::sort(files);
    return files;
}

// A recording of about `length` made with the page's buttons; false when a step did not happen.
bool record(AppWindow& app, std::chrono::milliseconds length) {
    if (!app.click("[aria-label='Start recording']")) return false;
    if (!app.wait_until(kStatus + ".dataset.status === 'recording'", 10s)) return false;
    // The length is the wall-clock time between the recording status and the stop click.
    std::this_thread::sleep_for(length);
    if (!app.click("[aria-label='Stop recording']")) return false;
    return app.wait_until(kStatus + ".dataset.status === 'idle'", 30s);
}

// The endpoints of the recorded requests, in order ("presigned storage complete ...").
std::string endpoints(const FakeServiceControl& service) {
    std::string out;
    for (const auto& r : service.get("/_fake/requests")) {
        out += r["endpoint"].get<std::string>() + " ";
    }
    return out;
}

std::string upload_log(AppWindow& app) {
    std::string out;
    for (const auto& line : app.log().lines()) {
        // Keeps only the log lines that mention upload or Step, for failure messages.
        if (line.find("upload") != std::string::npos || line.find("Upload") != std::string::npos ||
            line.find("Step") != std::string::npos) {
            out += line + "\n";
        }
    }
    return out;
}

int completed_uploads(const FakeServiceControl& service) {
    int completed = 0;
    const auto uploads = service.get("/_fake/uploads");
    // A true comparison adds 1, and any other value adds 0.
    for (const auto& u : uploads) completed += u["completed"] == true;
    return completed;
}

TEST(RealWindowFaults, KillDuringTheUploadThenARestartFinishesItOnce) {
    auto world = make_world(true, short_chunks());
    ASSERT_EQ(world->error, "");
    auto& service = *world->service;
    // Storage holds the first upload (reading it, never answering) until its client goes away.
    (void)service.post("/_fake/script",
                       {{"endpoint", "storage"}, {"kind", "hang"}, {"delay_ms", 10000}});
    {
        AppWindow app(*world->desktop);
        ASSERT_TRUE(app.ok()) << app.failure();
        ASSERT_TRUE(app.wait_for("[data-testid=main-screen]", 20s));
        ASSERT_TRUE(record(app, 3s));
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        // Polls every 50 ms for up to 20 s until the upload reaches storage, so the kill lands
        // while it is in flight.
        while (service.requests("storage").empty() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(50ms);
        }
        ASSERT_EQ(service.requests("storage").size(), 1u);
        app.screenshot("main-uploading");
        // Killed while storage still holds the first upload, so that upload never completes; the
        // AppWindow is destroyed at the end of this block.
        app.kill9();
    }
    EXPECT_EQ(completed_uploads(service), 0) << endpoints(service);

    // A second launch on the same world must finish the interrupted upload without any new
    // recording.
    AppWindow app(*world->desktop);
    ASSERT_TRUE(app.ok()) << app.failure();
    ASSERT_TRUE(app.wait_for("[data-testid=session-item] [data-icon=completed]", 60s))
        << app.execute("return document.body.innerText;");
    const auto sessions = app.invoke("get_recording_sessions")["value"];
    ASSERT_EQ(sessions.size(), 1u) << sessions;
    EXPECT_EQ(sessions[0]["status"], "completed");
    const std::string bytes = read_all(sessions[0]["filePath"].get<std::string>());

    // Exactly one upload finished, with the file's bytes, and one complete call was made.
    std::this_thread::sleep_for(1s);  // nothing more arrives
    EXPECT_EQ(completed_uploads(service), 1);
    EXPECT_EQ(service.requests("complete").size(), 1u);
    // Each completed upload must hold exactly the bytes of the session's file.
    for (const auto& u : service.get("/_fake/uploads")) {
        if (u["completed"] != true) continue;
        const auto stored = service.get_bytes("/_fake/stored/" + u["upload_id"].get<std::string>());
        ASSERT_TRUE(stored.has_value());
        EXPECT_TRUE(*stored == bytes);
    }
    // The fake service's list of violations must be empty across both runs.
    EXPECT_EQ(service.get("/_fake/violations"), json::Value::array());
}

// The service is not there when the stop's upload starts: the session is failed; the user's retry
// puts the job back, where it waits (no worker runs any more) until the next start's worker
// uploads it once.
TEST(RealWindowFaults, AnUploadRefusedAtTheStopWaitsAndFinishesAfterARetry) {
    auto world = make_world(true, short_chunks());
    ASSERT_EQ(world->error, "");
    auto& service = *world->service;
    // The service drops the connection of the first presigned request.
    (void)service.post("/_fake/script", {{"endpoint", "presigned"}, {"kind", "close"}});
    std::string file;
    {
        AppWindow app(*world->desktop);
        ASSERT_TRUE(app.ok()) << app.failure();
        ASSERT_TRUE(app.wait_for("[data-testid=main-screen]", 20s));
        ASSERT_TRUE(record(app, 3s));
        ASSERT_TRUE(app.wait_for("[data-testid=session-item] [data-icon=failed]", 30s))
            << app.execute("return document.body.innerText;");
        app.screenshot("main-upload-failed");
        // The stop's worker has ended; the file is on disk.
        ASSERT_TRUE(app.log().wait_for("Upload worker stopped", 20s)) << upload_log(app);
        const auto sessions = app.invoke("get_recording_sessions")["value"];
        ASSERT_EQ(sessions.size(), 1u);
        EXPECT_EQ(sessions[0]["status"], "failed");
        file = sessions[0]["filePath"].get<std::string>();
        ASSERT_TRUE(fs::exists(file));

        ASSERT_TRUE(app.click("[data-testid=session-item] [aria-label='Session menu']"));
        // The retry menu item, found by its visible text through XPath.
        const std::string retry = "xpath://*[@role='menuitem'][contains(., 'Tentar novamente')]";
        ASSERT_TRUE(app.wait_for(retry, 5s)) << app.execute("return document.body.innerText;");
        app.screenshot("main-session-menu");
        ASSERT_TRUE(app.click(retry));
        ASSERT_TRUE(app.wait_for("[data-testid=session-item] [data-icon=uploading]", 10s));
        std::this_thread::sleep_for(2s);
        // Still only the refused presigned request: the retried job is queued, but nothing uploads
        // it in this run.
        EXPECT_EQ(service.requests("presigned").size(), 1u);  // it waits
    }
    EXPECT_EQ(completed_uploads(service), 0);

    // The second launch must finish the waiting upload without a new recording.
    AppWindow app(*world->desktop);
    ASSERT_TRUE(app.ok()) << app.failure();
    ASSERT_TRUE(app.wait_for("[data-testid=session-item] [data-icon=completed]", 30s))
        << app.execute("return document.body.innerText;") << endpoints(service) << upload_log(app);
    EXPECT_EQ(completed_uploads(service), 1);
    EXPECT_EQ(service.requests("complete").size(), 1u);
    for (const auto& u : service.get("/_fake/uploads")) {
        if (u["completed"] != true) continue;
        const auto stored = service.get_bytes("/_fake/stored/" + u["upload_id"].get<std::string>());
        ASSERT_TRUE(stored.has_value());
        // The stored bytes must equal the file path kept from the first run.
        EXPECT_TRUE(*stored == read_all(file));
    }
}

TEST(RealWindowFaults, TheSoundServerKilledDuringARecording) {
    auto world = make_world(true, short_chunks());
    ASSERT_EQ(world->error, "");
    const auto data = world->desktop->data_folder();
    AppWindow app(*world->desktop);
    ASSERT_TRUE(app.ok()) << app.failure();
    ASSERT_TRUE(app.wait_for("[data-testid=main-screen]", 20s));
    // The page's console errors, kept where the test can read them.
    app.execute(
        "window.__errors = []; const original = console.error;"
        "console.error = (...a) => { window.__errors.push(a.map(String).join(' '));"
        " original(...a); }; return null;");

    ASSERT_TRUE(app.click("[aria-label='Start recording']"));
    ASSERT_TRUE(app.wait_until(kStatus + ".dataset.status === 'recording'", 10s));
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    // Waits for at least two chunk files, so at least one full chunk exists before the sound
    // server is killed.
    while (chunk_files(data).size() < 2 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_GE(chunk_files(data).size(), 2u);
    world->pulse->kill();

    // Each lost source shows on the screen as an alert; the recording goes on until the user
    // stops it.
    const std::string alert = "document.querySelector('[data-testid=source-lost]')";
    EXPECT_TRUE(app.wait_until(alert + " !== null", 15s))
        << app.execute("return [window.__errors, document.body.innerText];");
    std::printf("[e2e] page errors: %s\n",
                json::compact(app.execute("return window.__errors;")).c_str());
    // Reads the microphone alert in one call: its text, its role, whether it has a size and lies
    // inside the viewport, plus the status and whether Stop is still offered.
    const auto shown = app.execute(R"js(
        const a = document.querySelector('[data-testid=source-lost][data-source=microphone]');
        const r = a ? a.getBoundingClientRect() : null;
        return {
          alert: a ? a.innerText : null,
          role: a ? a.getAttribute('role') : null,
          visible: !!r && r.width > 0 && r.height > 0 && r.top >= 0 && r.bottom <= innerHeight,
          status: document.querySelector('[data-testid=status-display] [data-status]')
            .dataset.status,
          stop: !!document.querySelector("[aria-label='Stop recording']"),
        };)js");
    std::printf("[e2e] problem shown: %s\n", json::compact(shown).c_str());
    ASSERT_TRUE(shown.is_object());
    EXPECT_EQ(shown["role"], "alert");
    EXPECT_EQ(shown["visible"], true);
    ASSERT_TRUE(shown["alert"].is_string());
    // The page's default language.
    EXPECT_NE(shown["alert"].get<std::string>().find("O microfone foi perdido"), std::string::npos);
    // The loss does not end the recording.
    EXPECT_EQ(shown["status"], "recording");
    EXPECT_EQ(shown["stop"], true);
    EXPECT_TRUE(app.screenshot("main-sound-server-lost"));
    ASSERT_TRUE(app.click("[aria-label='Stop recording']"));
    EXPECT_TRUE(app.wait_until(kStatus + ".dataset.status === 'idle'", 30s))
        << app.execute("return document.body.innerText;");
    // The stop ends the alert.
    EXPECT_TRUE(app.wait_until(alert + " === null", 5s));
    const auto before = chunk_files(data);
    ASSERT_GE(before.size(), 2u);
    // Each chunk decodes; the full ones hold their 2 s.
    for (std::size_t i = 0; i < before.size(); ++i) {
        const auto decoded = capture::testing::ffmpeg_decode_mono(before[i], 48000);
        ASSERT_TRUE(decoded.has_value()) << before[i];
        std::printf("[e2e] chunk %s: %zu bytes, %.2f s\n", before[i].filename().c_str(),
                    std::size_t(fs::file_size(before[i])), double(decoded->size()) / 48000);
        if (i + 1 < before.size()) {
            EXPECT_GT(decoded->size(), 48000u * 19 / 10) << before[i];
        }
    }

    // The application still runs; with the server back, it records again.
    ASSERT_TRUE(world->pulse->restart().has_value());
    // The native side reports idle rather than a leftover recording.
    EXPECT_EQ(app.invoke("get_recording_status")["value"]["state"], "idle");
    ASSERT_TRUE(app.click("[aria-label='Start recording']"));
    ASSERT_TRUE(app.wait_until(kStatus + ".dataset.status === 'recording'", 10s))
        << app.execute("return window.__errors;");
    const auto again = std::chrono::steady_clock::now() + 15s;
    // Polls for up to 15 s until a chunk beyond those of the first recording appears.
    while (chunk_files(data).size() < before.size() + 1 &&
           std::chrono::steady_clock::now() < again) {
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_GT(chunk_files(data).size(), before.size());
    // Stops the second recording so the window ends idle.
    ASSERT_TRUE(app.click("[aria-label='Stop recording']"));
    EXPECT_TRUE(app.wait_until(kStatus + ".dataset.status === 'idle'", 30s));
}

}  // namespace
}  // namespace ravlin::e2e
