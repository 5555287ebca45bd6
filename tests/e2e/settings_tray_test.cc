// The settings screen and the language in the real window survive a restart; the tray's menu over
// D-Bus shows the window, logs its recording entry without touching the recording state, and
// quits with exit code 0, leaving a running recording's chunk files on disk, which the next start
// joins and uploads.
#include <gtest/gtest.h>

#include <fstream>

#include "tests/e2e/harness.h"

namespace fs = std::filesystem;

namespace ravlin::e2e {
namespace {

json::Value json_file(const fs::path& folder, const char* name = "settings.json") {
    std::ifstream in(folder / name);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    auto value = json::parse(text);
    return value ? *value : json::Value();
}

const char* const kSwitch = "[role=switch][aria-checked]";
const std::string kText = "document.body.innerText";
// The thumb of the slider under the label "Nível de Supressão" (the page starts in Portuguese).
const std::string kSuppressionSlider =
    "xpath://span[.='Nível de Supressão']/ancestor::div[2]//*[@role='slider']";

TEST(RealWindow, SettingsAndLanguagePersistAcrossARestart) {
    auto world = make_world();
    ASSERT_EQ(world->error, "");
    const auto data = world->desktop->data_folder();
    {
        AppWindow app(*world->desktop);
        ASSERT_TRUE(app.ok()) << app.failure();
        ASSERT_TRUE(app.wait_for("[data-testid=main-screen]", 20s));
        ASSERT_TRUE(app.click("[aria-label=Settings]"));
        ASSERT_TRUE(app.wait_for("[data-testid=settings-screen] " + std::string(kSwitch), 10s));
        app.screenshot("settings-pt-br");

        // Noise suppression on (its switch is the first), its level one step down by keys.
        ASSERT_TRUE(app.click(kSwitch));
        ASSERT_TRUE(app.wait_for(kSuppressionSlider, 5s));
        ASSERT_TRUE(app.click(kSuppressionSlider));
        ASSERT_TRUE(app.send_keys(kSuppressionSlider, "\xEE\x80\x92"));  // U+E012, arrow left
        // Chunks of ten minutes.
        ASSERT_TRUE(app.click("#chunk-duration"));
        ASSERT_TRUE(app.click("#chunk-duration option[value='600']"));
        // English.
        ASSERT_TRUE(app.click("[data-testid=settings-screen] [data-testid=language-switcher]"));
        ASSERT_TRUE(app.wait_for("[data-locale=en]", 5s));
        ASSERT_TRUE(app.click("[data-locale=en]"));
        ASSERT_TRUE(app.wait_until(kText + ".includes('Noise Suppression')", 5s))
            << app.execute("return " + kText + ";");

        // The settings file holds them (read without the application).
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        json::Value stored;
        while (std::chrono::steady_clock::now() < deadline) {
            stored = json_file(data);
            if (stored.is_object() && stored["upload"]["chunk_duration_secs"] == 600 &&
                stored["audio"]["noise_suppression_enabled"] == true &&
                stored["audio"]["suppression_level"].get<double>() < 0.695) {
                break;
            }
            std::this_thread::sleep_for(100ms);
        }
        EXPECT_EQ(stored["audio"]["noise_suppression_enabled"], true) << stored;
        EXPECT_NEAR(stored["audio"]["suppression_level"].get<double>(), 0.69, 0.001) << stored;
        EXPECT_EQ(stored["upload"]["chunk_duration_secs"], 600) << stored;
        app.screenshot("settings-en");
    }

    AppWindow again(*world->desktop);
    ASSERT_TRUE(again.ok()) << again.failure();
    ASSERT_TRUE(again.wait_for("[data-testid=main-screen]", 20s));
    EXPECT_TRUE(again.wait_until(kText + ".includes('Ready to record')", 5s))
        << again.execute("return " + kText + ";");
    ASSERT_TRUE(again.click("[aria-label=Settings]"));
    ASSERT_TRUE(again.wait_for(kSwitch, 10s));
    EXPECT_EQ(again.execute("return document.querySelector('" + std::string(kSwitch) +
                            "').getAttribute('aria-checked');"),
              "true");
    EXPECT_EQ(again.execute("return document.getElementById('chunk-duration').value;"), "600");
    EXPECT_TRUE(again.wait_until(kText + ".includes('69%')", 5s));
    EXPECT_TRUE(again.execute("return " + kText + ".includes('Noise Suppression');") == true);
}

TEST(RealWindow, TrayShowsLogsAndQuitsLeavingTheRecordingsChunks) {
    json::Value settings = json::Value::object();
    settings["upload"]["chunk_duration_secs"] = 2;
    auto world = make_world(true, settings);
    ASSERT_EQ(world->error, "");
    const auto data = world->desktop->data_folder();
    AppOptions options;
    options.exit_status_file = world->desktop->root() / "exit-status";
    AppWindow app(*world->desktop, options);
    ASSERT_TRUE(app.ok()) << app.failure();
    TrayMenu tray(*world->desktop);
    ASSERT_TRUE(tray.ok());
    ASSERT_TRUE(app.wait_for("[data-testid=main-screen]", 20s));
    const int show = tray.item_id("Show");
    const int toggle = tray.item_id("Start Recording");
    const int quit = tray.item_id("Quit");
    ASSERT_GT(show, 0) << tray.layout();
    ASSERT_GT(toggle, 0);
    ASSERT_GT(quit, 0);

    // Hidden by the page's own window call, then shown and focused by the tray.
    EXPECT_EQ(app.invoke("plugin:window|hide")["ok"], true);
    EXPECT_TRUE(app.wait_until("document.visibilityState === 'hidden'", 5s));
    EXPECT_EQ(tray.click(show), "()\n");
    EXPECT_TRUE(app.wait_until("document.visibilityState === 'visible' && document.hasFocus()", 5s))
        << app.execute("return [document.visibilityState, document.hasFocus()];");
    // The item's primary click does the same.
    EXPECT_EQ(app.invoke("plugin:window|hide")["ok"], true);
    EXPECT_TRUE(app.wait_until("document.visibilityState === 'hidden'", 5s));
    EXPECT_EQ(tray.activate(), "()\n");
    EXPECT_TRUE(app.wait_until("document.visibilityState === 'visible' && document.hasFocus()", 5s))
        << app.execute("return [document.visibilityState, document.hasFocus()];");

    // "Start Recording" only logs.
    EXPECT_EQ(tray.click(toggle), "()\n");
    EXPECT_TRUE(app.log().wait_for("Toggle recording from tray", 5s));
    EXPECT_EQ(app.invoke("get_recording_status")["value"]["state"], "idle");
    EXPECT_FALSE(fs::exists(data / "captures"));
    EXPECT_EQ(app.execute("return document.querySelector('[data-status]').dataset.status;"),
              "idle");

    // A recording started with the page's button, then "Quit" while it runs.
    ASSERT_TRUE(app.click("[aria-label='Start recording']"));
    ASSERT_TRUE(
        app.wait_until("document.querySelector('[data-status]').dataset.status === "
                       "'recording'",
                       10s));
    const auto chunk_files = [&] { return mp3_files_below(data / "captures"); };
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while (chunk_files().size() < 2 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_GE(chunk_files().size(), 2u);
    tray.click(quit);
    EXPECT_EQ(app.exit_status(20s), 0);
    const auto left = chunk_files();
    ASSERT_GE(left.size(), 2u);
    for (const auto& file : left) {
        EXPECT_EQ(file.parent_path().filename(), "chunks") << file;  // no session file
        EXPECT_FALSE(fs::exists(file.parent_path().parent_path() / "ledger.json"));
        EXPECT_GT(fs::file_size(file), 0u);
    }
    auto& service = *world->service;
    EXPECT_TRUE(service.get("/_fake/uploads").empty());

    // The next start finishes that recording before the page lists it: the list shows it
    // uploaded, storage holds its session file, and the ledger built from its notebook went along.
    AppWindow again(*world->desktop);
    ASSERT_TRUE(again.ok()) << again.failure();
    ASSERT_TRUE(again.wait_for("[data-testid=session-item] [data-icon=completed]", 60s))
        << again.execute("return document.body.innerText;");
    again.screenshot("main-quit-recording-uploaded");
    EXPECT_EQ(again.log().count(" left incomplete by an earlier run finished: "), 1u);
    const auto sessions = again.invoke("get_recording_sessions")["value"];
    ASSERT_EQ(sessions.size(), 1u) << sessions;
    const fs::path file = sessions[0]["filePath"].get<std::string>();
    std::ifstream in(file, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    std::uintmax_t chunk_bytes = 0;
    for (const auto& chunk : left) chunk_bytes += fs::file_size(chunk);
    EXPECT_EQ(bytes.size(), chunk_bytes);
    std::this_thread::sleep_for(1s);  // nothing more arrives
    const auto uploads = service.get("/_fake/uploads");
    ASSERT_EQ(uploads.size(), 1u) << uploads;
    EXPECT_EQ(uploads[0]["completed"], true);
    const auto stored =
        service.get_bytes("/_fake/stored/" + uploads[0]["upload_id"].get<std::string>());
    ASSERT_TRUE(stored.has_value());
    EXPECT_TRUE(*stored == bytes) << "storage holds " << stored->size() << " bytes, the file "
                                  << bytes.size();
    const auto ledger = json_file(file.parent_path(), "ledger.json");
    const auto presigned = service.requests("presigned");
    ASSERT_EQ(presigned.size(), 1u);
    const auto body = json::parse(presigned[0]["body"].get<std::string>());
    ASSERT_TRUE(body.has_value());
    const auto& sent = (*body)["processingConfig"]["options"]["recorder"];
    EXPECT_EQ(sent["captureId"], sessions[0]["sessionId"]);
    EXPECT_EQ(json::sorted(sent["ledger"]), json::sorted(ledger));
}

}  // namespace
}  // namespace ravlin::e2e
