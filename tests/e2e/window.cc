// The application's window under WebKitWebDriver: its log lines, the WebDriver session, the
// page's controls and screenshots.
#include <csignal>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>

#include "tests/e2e/harness.h"

namespace fs = std::filesystem;

namespace ravlin::e2e {

using test::Child;
using test::DesktopSession;

// The reader thread reads the child's output 100 ms at a time and checks the stop flag under the
// mutex before each read, so the destructor's join waits about one read plus one 20 ms sleep; each
// line is appended under the lock and all waiters are woken.
LineLog::LineLog(Child& child) : m_child(child) {
    m_reader = std::thread([this] {
        for (;;) {
            {
                std::lock_guard lock(m_mutex);
                if (m_stop) return;
            }
            auto line = m_child.read_line(100ms);
            if (!line) {
                std::this_thread::sleep_for(20ms);  // quiet, or the pipe has ended
                continue;
            }
            {
                std::lock_guard lock(m_mutex);
                m_lines.push_back(std::move(*line));
            }
            m_changed.notify_all();
        }
    });
}

// The flag must be set before joining, otherwise the thread's loop never returns.
LineLog::~LineLog() {
    {
        std::lock_guard lock(m_mutex);
        m_stop = true;
    }
    m_reader.join();
}

// Only lines at index from and later are searched, so a caller passes size() taken before an
// action to ignore earlier matches; the predicate runs at once and again on each new line, and
// false means the timeout passed without a match.
bool LineLog::wait_for(const std::string& needle, std::chrono::milliseconds timeout,
                       std::size_t from) {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [&] {
        for (std::size_t i = from; i < m_lines.size(); ++i) {
            if (m_lines[i].find(needle) != std::string::npos) return true;
        }
        return false;
    });
}

// Counts lines containing the needle, not occurrences: a line holding it twice adds one.
std::size_t LineLog::count(const std::string& needle) const {
    std::lock_guard lock(m_mutex);
    std::size_t n = 0;
    for (const auto& line : m_lines) n += line.find(needle) != std::string::npos;
    return n;
}

std::size_t LineLog::size() const {
    std::lock_guard lock(m_mutex);
    return m_lines.size();
}

// Returns a copy, so the caller reads it without holding the lock while the reader keeps
// appending.
std::vector<std::string> LineLog::lines() const {
    std::lock_guard lock(m_mutex);
    return m_lines;
}

// The log is attached to the driver's process before the session starts, so the application's
// first lines are kept; m_session_time is set only when the session starts.
AppWindow::AppWindow(const DesktopSession& desktop, AppOptions app_options)
    : m_driver(desktop), m_exit_status_file(std::move(app_options.exit_status_file)) {
    std::vector<std::string> args = std::move(app_options.args);
    m_driver.set_command_timeout(120s);
    m_log = std::make_unique<LineLog>(m_driver.process());
    // "--automation" is always the application's first argument.
    args.insert(args.begin(), "--automation");
    std::string binary = RAVLIN_RECORDER;
    // Each insert goes to the front, so the final order is -c, the script, the binary as $0, then
    // --automation and the rest as $@; the shell writes the program's exit code to the file once
    // it ends.
    if (!m_exit_status_file.empty()) {
        // sh -c '"$0" "$@"; echo $? > file' ravlin-recorder --automation ...
        binary = "/bin/sh";
        args.insert(args.begin(), RAVLIN_RECORDER);
        args.insert(args.begin(), R"("$0" "$@"; echo $? > ')" + m_exit_status_file.string() + "'");
        args.insert(args.begin(), "-c");
    }
    if (m_driver.start_session(binary, args)) {
        m_session_time = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - m_started);
    }
}

// After the session ends, the application gets SIGTERM and is polled with signal 0 every 50 ms,
// for at most 100 polls (5 s).
AppWindow::~AppWindow() {
    m_driver.end_session();
    // The application runs in the driver's process group: the Child's destructor ends both.
    const pid_t app = app_pid();
    if (app > 0) {
        ::kill(app, SIGTERM);
        for (int i = 0; i < 100 && ::kill(app, 0) == 0; ++i) std::this_thread::sleep_for(50ms);
    }
    // The reader thread is stopped here explicitly rather than left to member destruction order.
    m_log.reset();
}

// The try and !! turn a throwing or non-boolean expression into false instead of an error answer;
// the script runs at least once even with a zero timeout, then every 100 ms.
bool AppWindow::wait_until(const std::string& expression, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    const std::string script = "try { return !!(" + expression + "); } catch (e) { return false; }";
    while (true) {
        if (execute(script) == true) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(100ms);
    }
}

// A selector starting "xpath:" is used as XPath without that prefix, any other as CSS; a WebDriver
// element reference is an object with a single member, so an error answer, no match or any other
// shape gives an empty id.
std::string AppWindow::find(const std::string& selector) {
    json::Value query = json::Value::object();
    if (selector.starts_with("xpath:")) {
        query["using"] = "xpath";
        query["value"] = selector.substr(6);
    } else {
        query["using"] = "css selector";
        query["value"] = selector;
    }
    const auto element = post("/element", query);
    if (!element.is_object() || element.size() != 1 || element.contains("error")) return {};
    const auto& id = element.begin().value();
    return id.is_string() ? id.get<std::string>() : std::string();
}

bool AppWindow::wait_for(const std::string& selector, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (find(selector).empty()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(100ms);
    }
    return true;
}

// A successful WebDriver click answers null; any other answer is printed to stderr and gives
// false.
bool AppWindow::click(const std::string& selector) {
    const auto id = find(selector);
    if (id.empty()) return false;
    const auto answer = post("/element/" + id + "/click", json::Value::object());
    if (!answer.is_null()) {
        std::fprintf(stderr, "[e2e] click on %s: %s\n", selector.c_str(),
                     json::compact(answer).c_str());
    }
    return answer.is_null();
}

bool AppWindow::send_keys(const std::string& selector, const std::string& text) {
    const auto id = find(selector);
    if (id.empty()) return false;
    return post("/element/" + id + "/value", json::Value{{"text", text}}).is_null();
}

// x and y count from the element's top-left corner, but WebDriver offsets from an element origin
// count from its centre: for a 200×40 element, click_at(10, 5) moves to dx = 10 − 100 = −90, dy =
// 5 − 20 = −15, then presses and releases the primary button.
bool AppWindow::click_at(const std::string& selector, int x, int y) {
    const auto id = find(selector);
    if (id.empty()) return false;
    const auto rect = get("/element/" + id + "/rect");
    if (!rect.is_object() || !rect.contains("width")) return false;
    // Pointer offsets from an element origin count from the element's centre.
    const int dx = x - static_cast<int>(rect["width"].get<double>() / 2);
    const int dy = y - static_cast<int>(rect["height"].get<double>() / 2);
    json::Value origin = json::Value::object();
    // The standard W3C WebDriver key for an element reference.
    origin["element-6066-11e4-a52e-4f735466cecf"] = id;
    json::Value steps = json::Value::array();
    steps.push_back({{"type", "pointerMove"}, {"origin", origin}, {"x", dx}, {"y", dy}});
    steps.push_back({{"type", "pointerDown"}, {"button", 0}});
    steps.push_back({{"type", "pointerUp"}, {"button", 0}});
    json::Value source = {{"type", "pointer"},
                          {"id", "mouse"},
                          {"parameters", {{"pointerType", "mouse"}}},
                          {"actions", steps}};
    const auto answer = post("/actions", json::Value{{"actions", json::Value::array({source})}});
    return answer.is_null();
}

// The last argument of an async script is its callback; the command name is JSON-encoded so its
// quotes are escaped, while args_js is pasted as raw JavaScript; a rejection answers {ok: false,
// error} instead of failing the script.
json::Value AppWindow::invoke(const std::string& cmd, const std::string& args_js) {
    return execute_async(
        "const done = arguments[arguments.length - 1];"
        "window.__RAVLIN_INTERNALS__.invoke(" +
        json::compact(json::Value(cmd)) + ", " + args_js +
        ").then(v => done({ok: true, value: v}), e => done({ok: false, "
        "error: e}));");
}

// The 3 s wait's result is ignored: the screenshot is taken even if some image never completes.
bool AppWindow::screenshot(const std::string& name) {
    // The screen as drawn once its images are decoded and two frames have passed.
    wait_until("[...document.images].every((i) => i.complete)", 3s);
    execute_async(
        "const done = arguments[arguments.length - 1];"
        "Promise.all([...document.images].map((i) => i.decode().catch(() => null)))"
        ".then(() => requestAnimationFrame(() => requestAnimationFrame(() => done(null))));");
    // Drawn without compositing, WebKit answers a screenshot after the page's next paint, which a
    // still page never makes: a transparent outline, painting no pixel, asks for one every 20 ms.
    execute(
        "window.__ravlinShot = setInterval(() => { const s = document.body.style;"
        " s.outline = s.outline ? '' : '1px solid transparent'; }, 20); return null;");
    const auto shot = get("/screenshot");
    // The interval is cleared whatever the screenshot answered; false is returned for a non-string
    // answer or empty decoded bytes, otherwise the PNG is written under the artifacts folder.
    execute("clearInterval(window.__ravlinShot); document.body.style.outline = ''; return null;");
    if (!shot.is_string()) return false;
    const auto bytes = base64_decode(shot.get<std::string>());
    if (bytes.empty()) return false;
    std::ofstream(artifacts_dir() / (name + ".png"), std::ios::binary) << bytes;
    return true;
}

// The process name is taken between the first '(' and the last ')' because it may itself hold ')'
// or spaces; "ravlin-recorder" is 15 characters, which fits the name the kernel keeps.
pid_t AppWindow::app_pid() const {
    const pid_t driver = m_driver.process().pid();
    // Parent and name of every process, then the one named ravlin-recorder below the driver.
    std::map<pid_t, std::pair<pid_t, std::string>> processes;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const auto name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(entry.path() / "stat");
        std::string stat((std::istreambuf_iterator<char>(in)), {});
        // "pid (comm) state ppid ..."
        const auto close = stat.rfind(')');
        const auto open = stat.find('(');
        if (close == std::string::npos || open == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 2));
        char state = 0;
        pid_t ppid = 0;
        rest >> state >> ppid;
        // Zombies are skipped, so an application that has exited but is not yet reaped is not
        // returned.
        if (state == 'Z') continue;
        processes[std::atoi(name.c_str())] = {ppid, stat.substr(open + 1, close - open - 1)};
    }
    // Walks up each ravlin-recorder's parents until it meets the driver, which also finds the
    // application under the sh wrapper; the walk stops at pid 1 or an unknown parent, and -1 means
    // none was found.
    for (const auto& [pid, info] : processes) {
        if (info.second != "ravlin-recorder") continue;
        for (pid_t up = info.first; up > 1;) {
            if (up == driver) return pid;
            const auto it = processes.find(up);
            if (it == processes.end()) break;
            up = it->second.first;
        }
    }
    return -1;
}

// Rereads the file every 50 ms until it holds an integer; without an exit status file, nullopt
// comes back once the timeout passes.
std::optional<int> AppWindow::exit_status(std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        std::ifstream in(m_exit_status_file);
        int status = -1;
        if (in >> status) return status;
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(50ms);
    }
}

// The application is polled with signal 0 every 20 ms, for at most 100 polls (2 s), before the
// driver's session is forgotten.
void AppWindow::kill9() {
    const pid_t app = app_pid();
    std::fprintf(stderr, "[e2e] kill -9 of the application (pid %d)\n", int(app));
    if (app <= 0) return;
    ::kill(app, SIGKILL);
    for (int i = 0; i < 100 && ::kill(app, 0) == 0; ++i) std::this_thread::sleep_for(20ms);
    m_driver.forget_session();
}

// Clicks the button, then rereads the fake browser's log every 50 ms for up to 10 s; true only
// once that log holds the connect URL.
bool press_sign_in(AppWindow& app, const fs::path& browser_log) {
    if (!app.click("[data-testid=connect-button]")) return false;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (true) {
        std::ifstream in(browser_log);
        const std::string opened{std::istreambuf_iterator<char>(in), {}};
        if (opened.find("/connect?app=recorder") != std::string::npos) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(50ms);
    }
}

}  // namespace ravlin::e2e
