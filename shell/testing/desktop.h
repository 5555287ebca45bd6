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

namespace ravlin::fw::testing {

// A child process with its standard output on a pipe (stderr inherited).
class Child {
  public:
    Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
          int extra_fd_target = -1);
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    // Sends SIGTERM, then SIGKILL after 2 s, and reaps.
    ~Child();

    // The next line of its standard output, or nullopt at the end or after `timeout`.
    std::optional<std::string> read_line(std::chrono::milliseconds timeout);
    // The next line of the extra pipe (e.g. Xvfb's -displayfd).
    std::optional<std::string> read_extra_line(std::chrono::milliseconds timeout);
    // The exit status (exit code, or 128 + signal) once it ended within `timeout`.
    std::optional<int> wait(std::chrono::milliseconds timeout);
    pid_t pid() const { return m_pid; }

  private:
    static std::optional<std::string> line_from(int fd, std::string& buffer,
                                                std::chrono::milliseconds timeout);
    pid_t m_pid = -1;
    int m_out = -1;
    int m_extra = -1;
    std::string m_out_buffer, m_extra_buffer;
    std::optional<int> m_status;
};

class DesktopSession {
  public:
    // Starts Xvfb, a session bus and, when `with_watcher`, the fake StatusNotifierWatcher.
    explicit DesktopSession(bool with_watcher = true);
    ~DesktopSession();

    // The environment for programs in this desktop.
    const std::map<std::string, std::string>& env() const { return m_env; }
    // <XDG_DATA_HOME>/ravlin/quillbox/data.
    std::filesystem::path data_folder() const;
    std::filesystem::path root() const { return m_root; }
    // The next line of the watcher ("registered <bus name>").
    std::optional<std::string> watcher_line(std::chrono::milliseconds timeout);
    // Starts the fake StatusNotifierWatcher (when none runs) and waits until it owns its name.
    void start_watcher();
    // Ends the watcher; its bus name goes with it.
    void stop_watcher();

  private:
    std::filesystem::path m_root;
    std::map<std::string, std::string> m_env;
    std::optional<Child> m_xvfb, m_bus, m_watcher;
};

// A WebDriver session of WebKitWebDriver driving `program --automation`.
class WebDriver {
  public:
    WebDriver(const DesktopSession& desktop, const std::string& program);
    ~WebDriver();

    bool ok() const { return !m_session.empty(); }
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
