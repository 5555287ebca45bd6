// A recording cut by the tray's Quit in the real window (signed in, a campaign chosen, 2-s chunks):
// the next start finishes it before the page lists the sessions, so the list shows it uploaded,
// with the session file's bytes in storage and the ledger built from its notebook sent along.
#include <gtest/gtest.h>

#include <fstream>

#include "tests/e2e/harness.h"

namespace fs = std::filesystem;

namespace ravlin::e2e {
namespace {

// Selector for the element whose `data-status` attribute carries the recording state the page
// shows, read through `dataset.status`.
const std::string kStatus = "document.querySelector('[data-testid=status-display] [data-status]')";

// Reads the whole file as raw bytes; a file that cannot be opened gives an empty string, which the
// later `ASSERT_FALSE(bytes.empty())` catches.
std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Counts `.mp3` files at any depth below the folder. The `error_code` overloads mean a folder that
// does not exist yet counts as 0 instead of throwing, and an error partway through ends the walk
// with the count so far.
std::size_t mp3_files_below(const fs::path& folder) {
    std::size_t count = 0;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(folder, error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error))
        count += it->path().extension() == ".mp3";
    return count;
}

TEST(RealWindowRecovery, ARecordingCutByTheTraysQuitIsUploadedAtTheNextStart) {
    json::Value settings = json::Value::object();
    // Two-second chunks mean that at least two chunk files exist within a few seconds of
    // recording.
    settings["upload"]["chunk_duration_secs"] = 2;
    auto world = make_world(true, settings);
    ASSERT_EQ(world->error, "");
    auto& service = *world->service;
    const auto captures = world->desktop->data_folder() / "captures";
    {
        AppOptions options;
        // Lets `exit_status` read the code the application exits with after the tray's Quit.
        options.exit_status_file = world->desktop->root() / "exit-status";
        AppWindow app(*world->desktop, options);
        ASSERT_TRUE(app.ok()) << app.failure();
        TrayMenu tray(*world->desktop);
        ASSERT_TRUE(tray.ok());
        ASSERT_TRUE(app.wait_for("[data-testid=main-screen]", 20s));
        // An id above 0 means the menu has the item; the layout is printed when it is missing.
        const int quit = tray.item_id("Quit");
        ASSERT_GT(quit, 0) << tray.layout();
        ASSERT_TRUE(app.click("[aria-label='Start recording']"));
        ASSERT_TRUE(app.wait_until(kStatus + ".dataset.status === 'recording'", 10s));
        // Polls every 100 ms for up to 15 s until two chunk files exist, so the recording being
        // cut spans more than one chunk.
        const auto deadline = std::chrono::steady_clock::now() + 15s;
        while (mp3_files_below(captures) < 2 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(100ms);
        ASSERT_GE(mp3_files_below(captures), 2u);
        tray.click(quit);
        ASSERT_EQ(app.exit_status(20s), 0);
    }
    // No upload yet, so the one checked below can only come from the restart.
    EXPECT_TRUE(service.get("/_fake/uploads").empty());

    // The same desktop and data folder, so this start finds the cut recording.
    AppWindow app(*world->desktop);
    ASSERT_TRUE(app.ok()) << app.failure();
    ASSERT_TRUE(app.wait_for("[data-testid=session-item] [data-icon=completed]", 60s))
        << app.execute("return document.body.innerText;");
    app.screenshot("main-recovered-session-uploaded");
    // Exactly one recovery line, so the recording is finished once and not repeated.
    EXPECT_EQ(app.log().count(" left incomplete by an earlier run finished: "), 1u);
    const auto sessions = app.invoke("get_recording_sessions")["value"];
    ASSERT_EQ(sessions.size(), 1u) << sessions;
    EXPECT_EQ(sessions[0]["status"], "completed");
    const fs::path file = sessions[0]["filePath"].get<std::string>();
    const std::string bytes = read_all(file);
    ASSERT_FALSE(bytes.empty());

    // Waits a second so that a second upload would show up in the count below.
    std::this_thread::sleep_for(1s);  // nothing more arrives
    const auto uploads = service.get("/_fake/uploads");
    ASSERT_EQ(uploads.size(), 1u) << uploads;
    EXPECT_EQ(uploads[0]["completed"], true);
    const auto stored =
        service.get_bytes("/_fake/stored/" + uploads[0]["upload_id"].get<std::string>());
    ASSERT_TRUE(stored.has_value());
    EXPECT_TRUE(*stored == bytes) << "storage holds " << stored->size() << " bytes, the file "
                                  << bytes.size();
    EXPECT_EQ(service.requests("complete").size(), 1u);
    // The ledger of the recovered notebook went with the upload.
    const auto ledger = json::parse(read_all(file.parent_path() / "ledger.json"));
    ASSERT_TRUE(ledger.has_value());
    const auto presigned = service.requests("presigned");
    ASSERT_EQ(presigned.size(), 1u);
    const auto body = json::parse(presigned[0]["body"].get<std::string>());
    ASSERT_TRUE(body.has_value());
    const auto& sent = (*body)["processingConfig"]["options"]["recorder"];
    EXPECT_EQ(sent["captureId"], sessions[0]["sessionId"]);
    // Sorting both sides makes the comparison ignore key order.
    EXPECT_EQ(json::sorted(sent["ledger"]), json::sorted(*ledger));
    EXPECT_EQ(service.get("/_fake/violations"), json::Value::array());
}

}  // namespace
}  // namespace ravlin::e2e
