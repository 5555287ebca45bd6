// The real application end to end: the fake web service as a program of its own, the real
// `ravlin-recorder` in a private desktop (tests/support/desktop.h) driven through
// WebKitWebDriver with the page's own controls, its log lines read as they come, and screenshots
// kept as artifacts. Every wait is bounded; the destructors stop what the harness started. The
// window and its session are in window.cc, the world in world.cc, the tray in tray.cc and the
// files a test checks in artifacts.cc.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "tests/fake_service/fake_service_process.h"
#include "tests/support/desktop.h"
#include "tests/support/pipe_tone.h"
#include "tests/support/pulse_daemon.h"

namespace ravlin::e2e {

using namespace std::chrono_literals;

// The lines a child writes on its standard output, read on a thread of their own so that the
// child never blocks on a full pipe.
class LineLog {
  public:
    explicit LineLog(test::Child& child);
    ~LineLog();
    LineLog(const LineLog&) = delete;
    LineLog& operator=(const LineLog&) = delete;

    // True once a line containing `needle` was written (from line `from` on), within `timeout`.
    bool wait_for(const std::string& needle, std::chrono::milliseconds timeout,
                  std::size_t from = 0);
    std::size_t count(const std::string& needle) const;
    std::size_t size() const;
    std::vector<std::string> lines() const;

  private:
    test::Child& m_child;
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_lines;
    bool m_stop = false;
    std::thread m_reader;
};

// The `fake_service` program on 127.0.0.1 and its /_fake/ control routes.
class FakeServiceControl {
  public:
    // Starts it with `args`; nullptr when it did not print its port within 10 s.
    static std::unique_ptr<FakeServiceControl> start(const std::vector<std::string>& args = {});
    ~FakeServiceControl();

    [[nodiscard]] int port() const;
    [[nodiscard]] std::string origin() const { return m_program->base_url(); }
    // A GET or POST of a control route; the parsed answer (null when there is none).
    [[nodiscard]] json::Value get(const std::string& path) const;
    [[nodiscard]] json::Value post(const std::string& path, const json::Value& body) const;
    // The body of a GET, as bytes; nullopt unless it answered 200.
    [[nodiscard]] std::optional<std::string> get_bytes(const std::string& path) const;
    // The recorded requests of one endpoint ("presigned", "storage", "complete", ...).
    [[nodiscard]] std::vector<json::Value> requests(const std::string& endpoint) const;

  private:
    FakeServiceControl() = default;
    std::unique_ptr<fake_service::ServiceProcess> m_program;
};

// One run of the application under WebKitWebDriver (`ravlin-recorder --automation <args>`).
struct AppOptions {
    std::vector<std::string> args;  // after --automation
    // When set, the application runs under a shell that writes its exit status to this file.
    std::filesystem::path exit_status_file;
};

class AppWindow {
  public:
    AppWindow(const test::DesktopSession& desktop, AppOptions options = {});
    // Ends the session (the window closes, the application quits) and the driver.
    ~AppWindow();
    AppWindow(const AppWindow&) = delete;
    AppWindow& operator=(const AppWindow&) = delete;

    [[nodiscard]] bool ok() const { return m_driver.ok(); }
    // From the driver's start until the session was created (the page's window exists).
    [[nodiscard]] std::chrono::milliseconds session_time() const { return m_session_time; }
    [[nodiscard]] std::string failure() const { return m_driver.failure(); }

    json::Value execute(const std::string& script) { return m_driver.execute(script); }
    json::Value execute_async(const std::string& script) { return m_driver.execute_async(script); }
    // Polls `expression` (a JavaScript expression) until it is truthy.
    bool wait_until(const std::string& expression, std::chrono::milliseconds timeout);
    // The element id of the first match of a CSS selector (or "xpath:<path>"), empty if none.
    std::string find(const std::string& selector);
    bool wait_for(const std::string& selector, std::chrono::milliseconds timeout);
    // WebDriver element click and key input: real input events in the view.
    bool click(const std::string& selector);
    bool send_keys(const std::string& selector, const std::string& text);
    // A pointer click at (x, y) CSS pixels from the element's top-left corner.
    bool click_at(const std::string& selector, int x, int y);
    // Calls a command through the page's bridge (for reads a user never clicks).
    json::Value invoke(const std::string& cmd, const std::string& args_js = "{}");
    // Saves the window's screenshot as <artifacts>/<name>.png; false when none came.
    bool screenshot(const std::string& name);

    LineLog& log() { return *m_log; }
    // The exit status the shell wrote (AppOptions::exit_status_file) within `timeout`.
    [[nodiscard]] std::optional<int> exit_status(std::chrono::milliseconds timeout) const;
    // The application's process id (a descendant of the driver), or -1.
    [[nodiscard]] pid_t app_pid() const;
    // Ends the application with SIGKILL; the session is then gone.
    void kill9();

    json::Value post(const std::string& path, const json::Value& body) {
        return m_driver.post(path, body);
    }
    json::Value get(const std::string& path) { return m_driver.get(path); }

  private:
    std::chrono::steady_clock::time_point m_started = std::chrono::steady_clock::now();
    test::WebDriver m_driver;
    std::unique_ptr<LineLog> m_log;
    std::chrono::milliseconds m_session_time{0};
    std::filesystem::path m_exit_status_file;
};

// Presses the sign-in screen's button and waits until the desktop's fake browser
// (DesktopSession::install_fake_browser writing to `browser_log`) was given the service's connect
// page: the sign-in is pending by then. False when that does not happen within 10 s.
bool press_sign_in(AppWindow& app, const std::filesystem::path& browser_log);

// The tray item the fake watcher saw, driven over D-Bus with gdbus.
class TrayMenu {
  public:
    // Waits for the watcher's "registered <bus name>" line.
    explicit TrayMenu(test::DesktopSession& desktop);
    [[nodiscard]] bool ok() const { return !m_item.empty(); }
    // The id of the menu entry labelled `text` (from GetLayout), or -1.
    int item_id(const std::string& text);
    // Sends the "clicked" event to an entry; gdbus's answer.
    std::string click(int id);
    // The item's primary click (StatusNotifierItem.Activate); gdbus's answer.
    std::string activate();
    std::string layout();

  private:
    std::string menu_call(const std::vector<std::string>& method_and_args);
    std::string m_bus;  // DBUS_SESSION_BUS_ADDRESS=...
    std::string m_item;
};

// Runs a tool (argv[0] looked up in PATH) with `environment` added, bounded to 60 s; its
// standard output, then its standard error.
std::string run_tool(const std::vector<std::string>& argv,
                     const std::vector<std::string>& environment = {});

// Signs the data folder in through the headless driver against `service` with a bridge code the
// service knows, then applies `settings` (a partial settings object); the error text or empty.
std::string seed_data_folder(const test::DesktopSession& desktop, const FakeServiceControl& service,
                             const std::string& code, const json::Value& settings);

// The campaign (the fake service lists it first) and the user (a UUID subject, so the ledger
// names its actor) of the seeded sign-in.
inline constexpr const char* kCampaign = "7b0e4a52-9c1d-4f3e-8a6b-2d5c9e1f0a37";
inline constexpr const char* kUser = "3f2b8c1e-5d4a-4e6f-9b7c-0a1d2e3f4a5b";

using test::kPipeMic;
using test::PipeTone;

// A private sound server (a 440 Hz microphone "ravlin_mic", a 1 kHz tone into "ravlin_sink"),
// the fake service (RAVLIN_RECORDER_UPLOAD_URL points at it) and a private desktop; with
// `signed_in`, its data folder is signed in and `settings` applied (by default set-up done and
// the campaign chosen). Destroyed in reverse: desktop, service, sound server.
struct World {
    std::unique_ptr<test::PulseDaemon> pulse;
    std::unique_ptr<PipeTone> pipe_tone;  // with WorldOptions::real_time_mic
    std::unique_ptr<FakeServiceControl> service;
    std::optional<test::DesktopSession> desktop;
    std::string error;  // why it could not be made; empty when it was
    ~World();
};
// `real_time_mic`: the default microphone is kPipeMic, fed by a PipeTone; `sink_rate`: the
// output's sample rate.
std::unique_ptr<World> make_world(bool signed_in = true,
                                  json::Value settings = json::Value::object(),
                                  bool real_time_mic = false, std::uint32_t sink_rate = 48000);

// The .mp3 files anywhere below `folder` (chunks and session files), sorted; none when it is
// absent.
std::vector<std::filesystem::path> mp3_files_below(const std::filesystem::path& folder);

// The folder screenshots and figures go to (created).
std::filesystem::path artifacts_dir();

// Base64 (standard alphabet, padded) to bytes.
std::string base64_decode(const std::string& text);

}  // namespace ravlin::e2e
