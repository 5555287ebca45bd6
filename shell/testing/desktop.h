// Test support for the shell's smoke tests: a private desktop (Xvfb, a session bus, a fake
// StatusNotifierWatcher, temporary XDG folders), child programs in it, and a small WebDriver
// client for WebKitWebDriver. Everything is bounded in time and stopped by the destructors.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "tests/support/child.h"
#include "tests/support/temp_dir.h"

namespace ravlin::fw::testing {

// Programs in the desktop run as test::Child with child_options(): its environment, their
// standard output on a pipe, and a process group of their own so that stopping one also ends
// what it started.
using test::Child;

class DesktopSession {
  public:
    // Starts Xvfb, a session bus and, when `with_watcher`, the fake StatusNotifierWatcher.
    explicit DesktopSession(bool with_watcher = true);
    ~DesktopSession();

    // The environment for programs in this desktop.
    [[nodiscard]] const std::map<std::string, std::string>& env() const { return m_env; }
    // Options that start a Child in this desktop.
    [[nodiscard]] test::ChildOptions child_options() const;
    // <XDG_DATA_HOME>/ravlin/quillbox/data.
    [[nodiscard]] std::filesystem::path data_folder() const;
    [[nodiscard]] std::filesystem::path root() const { return m_root; }
    // The next line of the watcher ("registered <bus name>").
    std::optional<std::string> watcher_line(std::chrono::milliseconds timeout);
    // Starts the fake StatusNotifierWatcher (when none runs) and waits until it owns its name.
    void start_watcher();
    // Ends the watcher; its bus name goes with it.
    void stop_watcher();

  private:
    test::TempDir m_temp{"ravlin-desktop"};
    std::filesystem::path m_root = m_temp.path();
    std::map<std::string, std::string> m_env;
    std::optional<Child> m_xvfb, m_bus, m_watcher;
};

// A WebDriver session of WebKitWebDriver driving `program --automation`.
class WebDriver {
  public:
    WebDriver(const DesktopSession& desktop, const std::string& program);
    ~WebDriver();

    [[nodiscard]] bool ok() const { return !m_session.empty(); }
    // Runs `script` as an async script (its last argument is the done callback); the value.
    json::Value execute_async(const std::string& script);
    json::Value execute(const std::string& script);
    json::Value get(const std::string& path);
    json::Value post(const std::string& path, const json::Value& body);

  private:
    std::optional<Child> m_driver;
    int m_port = 0;
    std::string m_session;
};

// A free TCP port on 127.0.0.1 (bound and released).
int free_port();

}  // namespace ravlin::fw::testing
