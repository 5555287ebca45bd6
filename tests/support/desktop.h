// A private desktop for tests of the real window (target ravlin_test_desktop): Xvfb, a session
// bus, a fake StatusNotifierWatcher, temporary XDG folders, child programs in it, and a small
// WebDriver client for WebKitWebDriver. Everything is bounded in time and stopped by the
// destructors. Nothing here links GTK or WebKit; WebKitWebDriver is a program on the PATH.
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

namespace ravlin::test {

// Programs in the desktop run as Child with child_options(): its environment, their standard
// output on a pipe, and a process group of their own so that stopping one also ends what it
// started.
class DesktopSession {
  public:
    // Starts Xvfb, a session bus and, when `with_watcher`, the fake StatusNotifierWatcher.
    explicit DesktopSession(bool with_watcher = true);
    ~DesktopSession();

    // The environment for programs in this desktop.
    [[nodiscard]] const std::map<std::string, std::string>& env() const { return m_env; }
    // Options that start a Child in this desktop.
    [[nodiscard]] ChildOptions child_options() const;
    // <XDG_DATA_HOME>/ravlin/quillbox/data.
    [[nodiscard]] std::filesystem::path data_folder() const;
    [[nodiscard]] std::filesystem::path root() const { return m_root; }
    // The next line of the watcher ("registered <bus name>").
    std::optional<std::string> watcher_line(std::chrono::milliseconds timeout);
    // Starts the fake StatusNotifierWatcher (when none runs) and waits until it owns its name.
    void start_watcher();
    // Ends the watcher; its bus name goes with it.
    void stop_watcher();
    // Makes a script the desktop's default handler of https and mailto URLs: it appends each URL
    // it is given to `log`, one a line (no real browser starts). Before the program starts.
    void install_fake_browser(const std::filesystem::path& log) const;

  private:
    TempDir m_temp{"ravlin-desktop"};
    std::filesystem::path m_root = m_temp.path();
    std::map<std::string, std::string> m_env;
    std::optional<Child> m_xvfb, m_bus, m_watcher;
};

// WebKitWebDriver in the desktop and a session of it driving a program.
class WebDriver {
  public:
    // Starts the driver and waits until it answers; no session yet (start_session).
    explicit WebDriver(const DesktopSession& desktop);
    // The driver with a session of `program --automation`; a missing session is reported on
    // standard error and ok() is false.
    WebDriver(const DesktopSession& desktop, const std::string& program);
    // Ends the session (the program's window closes), then the driver.
    ~WebDriver();
    WebDriver(const WebDriver&) = delete;
    WebDriver& operator=(const WebDriver&) = delete;

    // Starts `binary` with `args` under the driver (a few tries while the driver warms up); false
    // with failure() set when no session came.
    bool start_session(const std::string& binary, const std::vector<std::string>& args);
    [[nodiscard]] bool ok() const { return !m_session.empty(); }
    // What the driver answered instead of a session; empty otherwise.
    [[nodiscard]] const std::string& failure() const { return m_failure; }
    // Ends the session: the driver closes the program's window.
    void end_session();
    // Drops a session whose program is already gone, without asking the driver.
    void forget_session() { m_session.clear(); }
    // The driver's process: its standard output carries the program's, and the program runs in
    // its process group.
    [[nodiscard]] Child& process() { return *m_driver; }
    [[nodiscard]] const Child& process() const { return *m_driver; }
    // How long a command may take to answer (default 600 s).
    void set_command_timeout(std::chrono::seconds timeout) { m_command_timeout = timeout; }

    // Runs `script` as an async script (its last argument is the done callback); the value.
    json::Value execute_async(const std::string& script);
    json::Value execute(const std::string& script);
    // A command of the session (`path` below /session/<id>); the answer's value.
    json::Value get(const std::string& path);
    json::Value post(const std::string& path, const json::Value& body);

  private:
    std::optional<Child> m_driver;
    int m_port = 0;
    std::string m_session;
    std::string m_failure;
    std::chrono::seconds m_command_timeout{600};
};

// A free TCP port on 127.0.0.1 (bound and released).
int free_port();

}  // namespace ravlin::test
