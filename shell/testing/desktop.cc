/*
 * Implements the smoke-test desktop. Child spawns a program in its own process group with standard
 * output, and optionally one more descriptor, on pipes. It reads lines from them under deadlines
 * and on destruction stops the whole group with SIGTERM, then SIGKILL. DesktopSession makes a
 * temporary root of XDG folders and an environment pointing into it, then starts Xvfb, dbus-daemon
 * and optionally the fake watcher; each step uses the environment the one before it completed.
 * WebDriver starts WebKitWebDriver on a free port, waits for /status, opens a session for the
 * program and sends each command as a new HTTP request.
 */
#include "shell/testing/desktop.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <thread>

// The parent's environment, which each child inherits except for the keys it overrides.
extern char** environ;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace ravlin::fw::testing {

Child::Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
             int extra_fd_target) {
    // `extra` stays {-1, -1} when no extra target is asked for, which the closes and m_extra below
    // rely on.
    int out[2], extra[2] = {-1, -1};
    // O_CLOEXEC keeps the pipe ends out of the child except where dup2 places them, since the
    // duplicated descriptor does not carry the flag.
    if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    if (extra_fd_target >= 0 && pipe2(extra, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    if (extra_fd_target >= 0) posix_spawn_file_actions_adddup2(&actions, extra[1], extra_fd_target);
    std::vector<std::string> env_text;
    // Inherited entries whose key is overridden in `env` are dropped, so each key appears once.
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        const auto key = entry.substr(0, entry.find('='));
        if (!env.contains(key)) env_text.push_back(entry);
    }
    for (const auto& [key, value] : env) env_text.push_back(key + "=" + value);
    std::vector<char*> envp, args;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    // posix_spawnp takes non-const char*, so argv is copied into writable strings that live until
    // the spawn.
    std::vector<std::string> argv_copy = argv;
    for (auto& a : argv_copy) args.push_back(a.data());
    args.push_back(nullptr);
    // A new process group, so the destructor also ends what the child started.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    // Group id 0 makes the child's pid its group id, so -m_pid addresses the whole group.
    posix_spawnattr_setpgroup(&attr, 0);
    const int rc = posix_spawnp(&m_pid, args[0], &actions, &attr, args.data(), envp.data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    // The parent closes its write ends so that reads see end of file once the child and its
    // descendants close theirs.
    close(out[1]);
    if (extra[1] >= 0) close(extra[1]);
    m_out = out[0];
    m_extra = extra[0];
    if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
}

Child::~Child() {
    // Only a child not yet reaped is signalled; wait() fills m_status when it reaps.
    if (!m_status && m_pid > 0) {
        kill(-m_pid, SIGTERM);
        // Up to 2 s after SIGTERM, then SIGKILL and another 2 s.
        if (!wait(2s)) {
            kill(-m_pid, SIGKILL);
            wait(2s);
        }
    }
    if (m_out >= 0) close(m_out);
    if (m_extra >= 0) close(m_extra);
}

// Returns one line without its newline and keeps anything after it in `buffer` for the next call;
// it returns nullopt on deadline, poll error, end of file or read error, leaving partial data
// buffered.
std::optional<std::string> Child::line_from(int fd, std::string& buffer,
                                            std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        // A line already buffered is returned without reading fd, even when the timeout is zero.
        if (const auto nl = buffer.find('\n'); nl != std::string::npos) {
            std::string line = buffer.substr(0, nl);
            buffer.erase(0, nl + 1);
            return line;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // The remaining time is recomputed each round so several reads share one deadline; for
        // example, with a 10 s timeout and 3 s spent on a first chunk, the next poll gets about 7
        // s.
        if (left <= 0ms) return std::nullopt;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
        char chunk[4096];
        const auto n = read(fd, chunk, sizeof chunk);
        if (n <= 0) return std::nullopt;
        buffer.append(chunk, static_cast<std::size_t>(n));
    }
}

std::optional<std::string> Child::read_line(std::chrono::milliseconds timeout) {
    return line_from(m_out, m_out_buffer, timeout);
}

std::optional<std::string> Child::read_extra_line(std::chrono::milliseconds timeout) {
    return line_from(m_extra, m_extra_buffer, timeout);
}

std::optional<int> Child::wait(std::chrono::milliseconds timeout) {
    if (m_status) return m_status;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        int status = 0;
        const pid_t done = waitpid(m_pid, &status, WNOHANG);
        if (done == m_pid) {
            // The exit status as is, or 128 plus the signal number for a killed child, for example
            // 143 after SIGTERM.
            m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            // Sent to the group after its leader is reaped.
            kill(-m_pid, SIGKILL);  // leftovers of its process group
            return m_status;
        }
        // Polled every 10 ms instead of blocking, so the timeout holds.
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(10ms);
    }
}

// Binding to port 0 lets the kernel choose; the port is read back and the socket closed before the
// caller uses it.
int free_port() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

DesktopSession::DesktopSession(bool with_watcher) {
    // mkdtemp replaces the X's in place, so the pattern must be a writable array.
    char pattern[] = "/tmp/ravlin-desktop-XXXXXX";
    m_root = mkdtemp(pattern);
    for (const char* dir : {"data", "config", "cache", "runtime", "home"}) {
        fs::create_directories(m_root / dir);
    }
    // Owner-only access on the runtime folder, as XDG_RUNTIME_DIR requires.
    fs::permissions(m_root / "runtime", fs::perms::owner_all, fs::perm_options::replace);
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

    // "-displayfd 3" makes Xvfb write its display number to descriptor 3, which Child maps to its
    // extra pipe.
    m_xvfb.emplace(std::vector<std::string>{"Xvfb", "-displayfd", "3", "-nolisten", "tcp",
                                            "-screen", "0", "1280x1024x24"},
                   m_env, 3);
    const auto display = m_xvfb->read_extra_line(10s);
    if (!display) throw std::runtime_error("Xvfb did not start");
    // Xvfb writes only the number, so the colon is added here.
    m_env["DISPLAY"] = ":" + *display;

    // Started with DISPLAY already set; "--print-address=1" puts the bus address on standard
    // output, read as its first line.
    m_bus.emplace(
        std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--print-address=1"},
        m_env);
    const auto address = m_bus->read_line(10s);
    if (!address) throw std::runtime_error("dbus-daemon did not start");
    m_env["DBUS_SESSION_BUS_ADDRESS"] = *address;

    if (with_watcher) start_watcher();
}

void DesktopSession::start_watcher() {
    // A second call leaves the running watcher in place.
    if (m_watcher) return;
    m_watcher.emplace(std::vector<std::string>{RAVLIN_FAKE_WATCHER}, m_env);
    const auto ready = m_watcher->read_line(10s);
    // The watcher signals that it is ready with the line "ready" on standard output.
    if (!ready || *ready != "ready") throw std::runtime_error("fake watcher did not start");
}

void DesktopSession::stop_watcher() { m_watcher.reset(); }

DesktopSession::~DesktopSession() {
    // Stopped in reverse order of start: the watcher while its bus still runs, then the bus, then
    // the display.
    m_watcher.reset();
    m_bus.reset();
    m_xvfb.reset();
    std::error_code error;
    // The error_code overload, so a failed removal does not throw from the destructor.
    fs::remove_all(m_root, error);
}

fs::path DesktopSession::data_folder() const {
    return m_root / "data" / "ravlin" / "quillbox" / "data";
}

std::optional<std::string> DesktopSession::watcher_line(std::chrono::milliseconds timeout) {
    // Returns nullopt at once when no watcher runs.
    return m_watcher ? m_watcher->read_line(timeout) : std::nullopt;
}

WebDriver::WebDriver(const DesktopSession& desktop, const std::string& program) {
    // Chosen here because the driver is given its port on the command line.
    m_port = free_port();
    m_driver.emplace(
        std::vector<std::string>{"WebKitWebDriver", "--port=" + std::to_string(m_port)},
        desktop.env());
    httplib::Client probe("127.0.0.1", m_port);
    probe.set_connection_timeout(1s);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // Polls /status every 50 ms for up to 10 s, each try waiting at most 1 s to connect; any HTTP
    // answer, even an error status, ends the loop.
    while (!probe.Get("/status") && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(50ms);
    }
    json::Value caps = json::Value::object();
    // The request body has the shape {capabilities: {alwaysMatch: {webkitgtk:browserOptions:
    // {binary, args}}}}.
    caps["capabilities"]["alwaysMatch"]["webkitgtk:browserOptions"]["binary"] = program;
    caps["capabilities"]["alwaysMatch"]["webkitgtk:browserOptions"]["args"] =
        json::Value::array({"--automation"});
    // The driver may answer /status before it takes sessions: a few tries.
    json::Value answer;
    for (int attempt = 0; attempt < 3; ++attempt) {
        answer = post("/session", caps);
        if (answer.is_object() && answer.contains("sessionId")) break;
        std::this_thread::sleep_for(500ms);
    }
    // Without a session, m_session stays empty and ok() is false; the driver's reply is printed to
    // show why.
    if (answer.is_object() && answer.contains("sessionId")) {
        m_session = answer["sessionId"].get<std::string>();
    } else {
        std::fprintf(stderr, "WebKitWebDriver: no session: %s\n", json::compact(answer).c_str());
    }
}

WebDriver::~WebDriver() {
    // Only an opened session is deleted, waiting up to 5 s for the answer.
    if (!m_session.empty()) {
        httplib::Client client("127.0.0.1", m_port);
        client.set_read_timeout(5s);
        client.Delete("/session/" + m_session);
    }
}

namespace {

// Unwraps a WebDriver reply: the "value" member when present, else the whole JSON, else the raw
// body as a string, or a fixed message when no HTTP answer came.
json::Value value_of(const httplib::Result& result) {
    if (!result) return json::Value("no answer from WebKitWebDriver");
    auto parsed = json::parse(result->body);
    if (!parsed) return json::Value(result->body);
    return parsed->contains("value") ? (*parsed)["value"] : *parsed;
}

}  // namespace

json::Value WebDriver::get(const std::string& path) {
    httplib::Client client("127.0.0.1", m_port);
    // Each call makes its own client, so no connection is shared between requests.
    client.set_read_timeout(30s);
    return value_of(client.Get(("/session/" + m_session + path).c_str()));
}

json::Value WebDriver::post(const std::string& path, const json::Value& body) {
    httplib::Client client("127.0.0.1", m_port);
    // Waits up to 600 s for the answer so a long async script can finish; only session creation is
    // sent without the session prefix.
    client.set_read_timeout(600s);
    const std::string full = path == "/session" ? path : "/session/" + m_session + path;
    return value_of(client.Post(full.c_str(), json::compact(body), "application/json"));
}

json::Value WebDriver::execute_async(const std::string& script) {
    json::Value body = json::Value::object();
    body["script"] = script;
    body["args"] = json::Value::array();
    // The args array is empty, so the script's only argument is the done callback.
    return post("/execute/async", body);
}

json::Value WebDriver::execute(const std::string& script) {
    json::Value body = json::Value::object();
    body["script"] = script;
    body["args"] = json::Value::array();
    // Same body as execute_async, sent to the synchronous endpoint, so the script's return value
    // is the answer.
    return post("/execute/sync", body);
}

}  // namespace ravlin::fw::testing
