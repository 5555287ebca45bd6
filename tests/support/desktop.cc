/*
 * Builds a private desktop for tests of the real window and drives a program in it through
 * WebKitWebDriver over HTTP on loopback. DesktopSession's constructor makes the XDG and home
 * folders under its temporary root and fills m_env. It then starts Xvfb and the session bus in
 * that order, putting the display number and the bus address each one prints on its first line
 * into m_env, so that every child started later inherits both. child_options turns m_env into each
 * Child's environment. WebDriver starts the driver on a free port, waits for /status and opens a
 * session; get, post and the execute calls go below that session's path and return the answer's
 * "value".
 */
#include "tests/support/desktop.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace ravlin::test {

// Binding to port 0 lets the kernel pick an unused port, which getsockname then reads. The socket
// is closed before returning, so the port is only known to be free at that moment.
int free_port() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

DesktopSession::DesktopSession(bool with_watcher) {
    for (const char* dir : {"data", "config", "cache", "runtime", "home"}) {
        fs::create_directories(m_root / dir);
    }
    // A replace sets exactly mode 0700, dropping any group or other bits that create_directories
    // left from the umask; the runtime folder is expected to be private to its owner.
    fs::permissions(m_root / "runtime", fs::perms::owner_all, fs::perm_options::replace);
    // The keys are unique, so DISPLAY and the bus address, set below, are added as new entries.
    m_env = {{"XDG_DATA_HOME", (m_root / "data").string()},
             {"XDG_CONFIG_HOME", (m_root / "config").string()},
             {"XDG_CACHE_HOME", (m_root / "cache").string()},
             {"XDG_RUNTIME_DIR", (m_root / "runtime").string()},
             {"HOME", (m_root / "home").string()},
             {"GDK_BACKEND", "x11"},
             {"NO_COLOR", "1"},
             {"LIBGL_ALWAYS_SOFTWARE", "1"},
             {"GTK_A11Y", "none"},
             {"NO_AT_BRIDGE", "1"},
             // Nothing leaves the machine: web requests of the program (the page's update check)
             // go to a closed loopback port.
             {"https_proxy", "http://127.0.0.1:9"},
             {"HTTPS_PROXY", "http://127.0.0.1:9"},
             {"http_proxy", "http://127.0.0.1:9"},
             {"no_proxy", "127.0.0.1,localhost"}};

    // Xvfb logs on its standard error and prints only the display number on -displayfd.
    m_xvfb.emplace(std::vector<std::string>{"Xvfb", "-displayfd", "1", "-nolisten", "tcp",
                                            "-screen", "0", "1280x1024x24"},
                   child_options());
    // With -displayfd 1 the display number comes as one line on the piped standard output. On a
    // time-out or an early end this throws, and destroying the members built so far stops Xvfb.
    const auto display = m_xvfb->read_line(10s);
    if (!display) throw std::runtime_error("Xvfb did not start");
    // A line "99", for example, becomes ":99".
    m_env["DISPLAY"] = ":" + *display;

    // Started after DISPLAY is in m_env, so the bus's environment already carries it.
    m_bus.emplace(
        std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--print-address=1"},
        child_options());
    // --print-address=1 writes the bus address as one line to descriptor 1, which is the pipe.
    const auto address = m_bus->read_line(10s);
    if (!address) throw std::runtime_error("dbus-daemon did not start");
    m_env["DBUS_SESSION_BUS_ADDRESS"] = *address;

    // The watcher is started last because it needs DBUS_SESSION_BUS_ADDRESS in its environment.
    if (with_watcher) start_watcher();
}

void DesktopSession::install_fake_browser(const fs::path& log) const {
    const auto script = m_root / "fake-browser.sh";
    // The script is rewritten on each call. The desktop entry's %u passes the URL as $1, and
    // mimeapps.list in XDG_CONFIG_HOME makes that entry the default handler.
    std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << log.string() << "'\n";
    // Replaces the mode with 0700 so that the script can be executed.
    fs::permissions(script, fs::perms::owner_all);
    const auto applications = m_root / "data" / "applications";
    fs::create_directories(applications);
    std::ofstream(applications / "fake-browser.desktop")
        << "[Desktop Entry]\nType=Application\nName=Fake browser\nExec=" << script.string()
        << " %u\nMimeType=x-scheme-handler/https;x-scheme-handler/mailto;\n";
    std::ofstream(m_root / "config" / "mimeapps.list")
        << "[Default Applications]\nx-scheme-handler/https=fake-browser.desktop\n"
           "x-scheme-handler/mailto=fake-browser.desktop\n";
}

void DesktopSession::start_watcher() {
    // A second call while a watcher runs does nothing, so no second process competes for the bus
    // name.
    if (m_watcher) return;
    m_watcher.emplace(std::vector<std::string>{RAVLIN_FAKE_WATCHER}, child_options());
    const auto ready = m_watcher->read_line(10s);
    // A first line other than "ready", or none within 10 s, counts as a failed start.
    if (!ready || *ready != "ready") throw std::runtime_error("fake watcher did not start");
}

void DesktopSession::stop_watcher() { m_watcher.reset(); }

// Stops the children in the reverse order of start, so the watcher and the bus go while the
// display still exists.
DesktopSession::~DesktopSession() {
    m_watcher.reset();
    m_bus.reset();
    m_xvfb.reset();
}

// Copies m_env as it is at the moment of the call. Options taken before the constructor set
// DISPLAY therefore lack it.
ChildOptions DesktopSession::child_options() const {
    ChildOptions options;
    for (const auto& [key, value] : m_env) {
        options.environment.push_back(std::string(key).append("=").append(value));
    }
    options.process_group = true;
    return options;
}

fs::path DesktopSession::data_folder() const {
    return m_root / "data" / "ravlin" / "quillbox" / "data";
}

std::optional<std::string> DesktopSession::watcher_line(std::chrono::milliseconds timeout) {
    return m_watcher ? m_watcher->read_line(timeout) : std::nullopt;
}

// If the driver never answers, the constructor still returns after about 10 s of 1 s probes spaced
// 50 ms apart; later commands then get "no answer".
WebDriver::WebDriver(const DesktopSession& desktop) : m_port(free_port()) {
    m_driver.emplace(
        std::vector<std::string>{"WebKitWebDriver", "--port=" + std::to_string(m_port)},
        desktop.child_options());
    httplib::Client probe("127.0.0.1", m_port);
    probe.set_connection_timeout(1s);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!probe.Get("/status") && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(50ms);
    }
}

WebDriver::WebDriver(const DesktopSession& desktop, const std::string& program)
    : WebDriver(desktop) {
    // ok() stays false, and the reason also stays in failure().
    if (!start_session(program, {"--automation"})) std::fprintf(stderr, "%s\n", m_failure.c_str());
}

bool WebDriver::start_session(const std::string& binary, const std::vector<std::string>& args) {
    json::Value caps = json::Value::object();
    caps["capabilities"]["alwaysMatch"]["webkitgtk:browserOptions"]["binary"] = binary;
    caps["capabilities"]["alwaysMatch"]["webkitgtk:browserOptions"]["args"] = args;
    // The driver may answer /status before it takes sessions: a few tries.
    json::Value answer;
    // Up to three tries, 500 ms apart. The sleep also follows the last failed try, and `answer`
    // keeps the last reply.
    for (int attempt = 0; attempt < 3; ++attempt) {
        answer = post("/session", caps);
        if (answer.is_object() && answer.contains("sessionId")) break;
        std::this_thread::sleep_for(500ms);
    }
    if (answer.is_object() && answer.contains("sessionId")) {
        m_session = answer["sessionId"].get<std::string>();
        m_failure.clear();
        return true;
    }
    m_failure = "WebKitWebDriver: no session: " + json::compact(answer);
    return false;
}

void WebDriver::end_session() {
    // Does nothing without a session, so the destructor sends nothing after forget_session or a
    // failed start.
    if (m_session.empty()) return;
    httplib::Client client("127.0.0.1", m_port);
    client.set_read_timeout(5s);
    // The session is forgotten whatever the driver answers.
    client.Delete("/session/" + m_session);
    m_session.clear();
}

WebDriver::~WebDriver() { end_session(); }

namespace {

// No HTTP result gives a string, and a body that is not JSON gives the body itself as a string.
// Otherwise the result is the "value" member when there is one, else the whole document:
// {"value":{"sessionId":"a"}} gives {"sessionId":"a"}.
json::Value value_of(const httplib::Result& result) {
    if (!result) return json::Value("no answer from WebKitWebDriver");
    auto parsed = json::parse(result->body);
    if (!parsed) return json::Value(result->body);
    return parsed->contains("value") ? (*parsed)["value"] : *parsed;
}

}  // namespace

json::Value WebDriver::get(const std::string& path) {
    httplib::Client client("127.0.0.1", m_port);
    // Uses a fixed 30 s here rather than m_command_timeout.
    client.set_read_timeout(30s);
    return value_of(client.Get("/session/" + m_session + path));
}

json::Value WebDriver::post(const std::string& path, const json::Value& body) {
    httplib::Client client("127.0.0.1", m_port);
    client.set_read_timeout(m_command_timeout);
    // Only creating a session posts to "/session" itself. Every other path goes below the current
    // id, so "/execute/sync" becomes "/session/<id>/execute/sync".
    const std::string full = path == "/session" ? path : "/session/" + m_session + path;
    return value_of(client.Post(full, json::compact(body), "application/json"));
}

json::Value WebDriver::execute_async(const std::string& script) {
    json::Value body = json::Value::object();
    body["script"] = script;
    body["args"] = json::Value::array();
    // With no arguments, the done callback that WebDriver adds is the script's only argument,
    // arguments[0].
    return post("/execute/async", body);
}

json::Value WebDriver::execute(const std::string& script) {
    json::Value body = json::Value::object();
    body["script"] = script;
    body["args"] = json::Value::array();
    return post("/execute/sync", body);
}

}  // namespace ravlin::test
