// The real application and the real web view under Xvfb, a private session bus and a fake
// StatusNotifierWatcher, driven through WebKitWebDriver.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <span>
#include <sstream>
#include <thread>

#include "common/version.h"
#include "shell/testing/page_probes.h"
#include "tests/support/desktop.h"
#include "tests/support/program.h"
#include "tests/support/scoped_env.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace ravlin::fw::testing {
namespace {

using test::Child;
using test::DesktopSession;
using test::WebDriver;

// Runs a tool of the test; what it printed, standard output first.
std::string run(const std::vector<std::string>& argv, const test::ProgramOptions& options = {}) {
    // Waits at most 60 s; the exit code is dropped, so callers judge only by the printed text.
    const auto result = test::run_program(argv, 60s, options);
    return result.output + result.error_output;
}

// cmd and args are JavaScript source pasted into invoke_script, so a command name carries its own
// quotes ('echo'); expected is the value when ok is true and the error otherwise.
struct InvokeCase {
    std::string cmd, args;
    bool ok;
    json::Value expected;
};

// Each case invoked from the page: the value, or the raw error value (never an Error instance).
void expect_answers(WebDriver& driver, std::span<const InvokeCase> cases) {
    for (const auto& c : cases) {
        const auto answer = driver.execute_async(invoke_script(c.cmd, c.args));
        EXPECT_EQ(answer["ok"], c.ok) << c.cmd << " " << answer;
        // Picks value or error by c.ok; both sides pass through json::sorted before they are
        // compared.
        EXPECT_EQ(json::sorted(answer[c.ok ? "value" : "error"]), json::sorted(c.expected))
            << c.cmd << " " << answer;
        if (!c.ok) {
            // A rejection with a plain value, not an Error object, gives isError false in
            // invoke_script's answer.
            EXPECT_EQ(answer["isError"], false) << c.cmd;
        }
    }
}

TEST(ShellSmokeTest, InvokesAnswerWithValuesObjectsAndStrings) {
    DesktopSession desktop;
    WebDriver driver(desktop, RAVLIN_TEST_HOST);
    ASSERT_TRUE(driver.ok());
    const InvokeCase cases[] = {
        {"'echo'", "{a: 1, s: 'x\\u2028y', n: null}", true,
         json::Value{{"a", 1}, {"s", "x\u2028y"}, {"n", nullptr}}},
        {"'echo'", "undefined", true, json::Value::object()},
        {"'fail'", "{}", false, json::Value{{"code", "TEST"}, {"message", "failed on purpose"}}},
        {"'missing'", "{}", false, "Command missing not found"},
        {"'plugin:fs|read_file'", "{path: '/etc/passwd'}", false,
         "plugin:fs|read_file not allowed"},
        {"'plugin:process|exit'", "{}", false, "plugin:process|exit not allowed"},
        {"'plugin:app|version'", "{}", true, kAppVersion},
    };
    expect_answers(driver, cases);
}

TEST(ShellSmokeTest, ChannelMessagesArriveInOrderAndEventsReachListeners) {
    DesktopSession desktop;
    WebDriver driver(desktop, RAVLIN_TEST_HOST);
    ASSERT_TRUE(driver.ok());
    // 500 messages 200 µs apart; each packet's index and message.i are folded into index*1000+i,
    // the end packet carries the count, and done fires once that many were seen.
    const auto result = driver.execute_async(R"JS(
        const done = arguments[arguments.length - 1];
        const R = window.__RAVLIN_INTERNALS__;
        const seen = [];
        let end = null;
        const id = R.transformCallback((packet) => {
          if (packet.end) { end = packet.index; } else { seen.push(packet.index * 1000 + packet.message.i); }
          if (end !== null && seen.length === end) done({seen, end});
        });
        R.invoke("stream", {onEvent: "__CHANNEL__:" + id, count: 500, interval_us: 200})
          .catch((e) => done({error: e}));
    )JS");
    ASSERT_TRUE(result.contains("seen")) << result;
    EXPECT_EQ(result["end"], 500);
    ASSERT_EQ(result["seen"].size(), 500u);
    // index*1000+i equals i*1001 only when packet index and message number both equal the
    // position: the third message must be 2*1000+2 = 2002.
    for (int i = 0; i < 500; ++i) ASSERT_EQ(result["seen"][i], i * 1001) << i;

    const auto answer = driver.execute_async(R"JS(
        const done = arguments[arguments.length - 1];
        const R = window.__RAVLIN_INTERNALS__;
        let listenId = null;
        const handler = R.transformCallback((e) => done({e, listenId}));
        R.invoke("plugin:event|listen", {event: "ping", target: {kind: "Any"}, handler})
          .then((id) => { listenId = id; return R.invoke("plugin:event|emit", {event: "ping", payload: ["a\u2029b"]}); });
    )JS");
    ASSERT_TRUE(answer.contains("e")) << answer;
    const auto& event = answer["e"];
    EXPECT_EQ(event["event"], "ping");
    // The page's own listeners took ids before ours: the one the listen call answered.
    EXPECT_EQ(event["id"], answer["listenId"]);
    EXPECT_EQ(event["payload"], json::Value::array({"a\u2029b"}));
}

TEST(ShellSmokeTest, TheApplicationsCommandsAnswerThroughTheView) {
    DesktopSession desktop;
    WebDriver driver(desktop, RAVLIN_RECORDER);
    ASSERT_TRUE(driver.ok());
    // Same bridge as the test host, but answered by the application's own commands.
    const auto settings = driver.execute_async(invoke_script("'get_settings'", "{}"));
    EXPECT_EQ(settings["ok"], true) << settings;
    EXPECT_TRUE(settings["value"].contains("audio")) << settings;
    // With no recording running, pause is refused with a structured {code, message} error rather
    // than a string.
    const auto failed = driver.execute_async(invoke_script("'pause_recording'", "{}"));
    EXPECT_EQ(failed["error"],
              (json::Value{{"code", "AUDIO_CAPTURE"},
                           {"message", "Audio capture error: Recording is not active"}}))
        << failed;
    // A session id that climbs out with ../ is refused; only that the error is a string is
    // checked.
    const auto bad = driver.execute_async(
        invoke_script("'update_session_name'", "{sessionId: '../x', name: 'n'}"));
    EXPECT_TRUE(bad["error"].is_string()) << bad;
    const auto unknown = driver.execute_async(invoke_script("'nope'", "{}"));
    EXPECT_EQ(unknown["error"], "Command nope not found") << unknown;
    const auto plugin = driver.execute_async(invoke_script("'plugin:shell|open'", "{}"));
    EXPECT_EQ(plugin["error"], "plugin:shell|open not allowed") << plugin;
}

// Each plugin command is refused by the tables, refused by the opener's own checks, or reaches its
// plugin, whose answer is checked.
TEST(ShellSmokeTest, PluginCommandsPassThePermissionTablesAndReachThePlugins) {
    DesktopSession desktop;
    WebDriver driver(desktop, RAVLIN_RECORDER);
    ASSERT_TRUE(driver.ok());
    const InvokeCase cases[] = {
        // Outside the tables.
        {"'plugin:process|exit'", "{code: 0}", false, "plugin:process|exit not allowed"},
        {"'plugin:fs|read_file'", "{path: '/etc/passwd'}", false,
         "plugin:fs|read_file not allowed"},
        {"'plugin:deep-link|register'", "{}", false, "plugin:deep-link|register not allowed"},
        // The opener's scope.
        {"'plugin:opener|open_url'", "{url: 'file:///etc/passwd'}", false,
         "plugin:opener|open_url: URL not allowed by the opener scope"},
        {"'plugin:opener|open_url'", "{url: 'javascript:alert(1)'}", false,
         "plugin:opener|open_url: URL not allowed by the opener scope"},
        {"'plugin:opener|open_url'", "{url: 'https://example.com/', with: 'sh'}", false,
         "Opening a URL with a chosen program is not allowed"},
        {"'plugin:opener|reveal_item_in_dir'", "{paths: ['relative/x']}", false,
         "Cannot reveal a path that is not an existing absolute path"},
        // Started without links.
        {"'plugin:deep-link|get_current'", "{}", true, nullptr},
        // Answered by the updater's worker thread.
        {"'plugin:updater|install'", "{updateRid: 7, bytesRid: 8}", false,
         "Update.install called before Update.download"},
    };
    expect_answers(driver, cases);
}

TEST(ShellSmokeTest, ASecondProcessHandsItsLinkToTheRunningOneAndExitsZero) {
    DesktopSession desktop;
    WebDriver driver(desktop, RAVLIN_RECORDER);
    ASSERT_TRUE(driver.ok());
    ASSERT_EQ(rendered_page(driver)["rendered"], true);
    // Registered for the user in the set-up hook.
    const auto data_home = desktop.root() / "data";
    // The desktop entry must claim the ravlin-recorder scheme, and the 32x32 icon must be
    // installed under the test's data folder.
    std::ifstream entry(data_home / "applications" / "app.ravlin.recorder.desktop");
    std::stringstream entry_text;
    entry_text << entry.rdbuf();
    EXPECT_NE(entry_text.str().find("x-scheme-handler/ravlin-recorder"), std::string::npos);
    EXPECT_TRUE(fs::exists(data_home / "icons/hicolor/32x32/apps/app.ravlin.recorder.png"));

    const auto listening = driver.execute_async(R"JS(
        const done = arguments[arguments.length - 1];
        const R = window.__RAVLIN_INTERNALS__;
        window.__links = [];
        const handler = R.transformCallback((e) => window.__links.push(e.payload));
        R.invoke("plugin:event|listen", {event: "deep-link://new-url", target: {kind: "Any"}, handler})
          .then((id) => done({id}), (e) => done({error: e}));
    )JS");
    ASSERT_TRUE(listening.contains("id")) << listening;

    // No sign-in values: the page looks at the link and leaves it.
    const std::string link = "ravlin-recorder://callback?state=smoke";
    // Runs with the desktop's child options, the same environment as the running instance.
    Child second({RAVLIN_RECORDER, link}, desktop.child_options());
    EXPECT_EQ(second.wait_exit_code(30s), 0);
    // Polls every 20 ms for up to 10 s; after the time-out it answers the list as it is, possibly
    // empty.
    const auto links = driver.execute_async(R"JS(
        const done = arguments[arguments.length - 1];
        const started = Date.now();
        const check = () => {
          if (window.__links.length > 0 || Date.now() - started > 10000) return done(window.__links);
          setTimeout(check, 20);
        };
        check();
    )JS");
    // One event whose payload is the list of links: [[link]].
    EXPECT_EQ(links, json::Value::array({json::Value::array({link})})) << links;
    // The first one still runs.
    EXPECT_EQ(driver.execute("return location.href;"), "app://localhost/index.html");
}

void write_session_file(const fs::path& path) {
    fs::create_directories(path.parent_path());
    // A 4 s, 440 Hz sine, stereo at 48 kHz, as MP3 at 128 kbit/s; -y overwrites, and ffmpeg's own
    // errors appear in the failure message.
    const auto out = run({"ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                          "sine=frequency=440:duration=4", "-ac", "2", "-ar", "48000", "-c:a",
                          "libmp3lame", "-b:a", "128k", "-y", path.string()});
    ASSERT_TRUE(fs::exists(path)) << out;
}

TEST(ShellSmokeTest, SessionFilePlaysAndSeeksWhileOutsideTheScopeIsRefused) {
    DesktopSession desktop;
    const auto id = std::string("0f8fad5b-d9cb-469f-a165-70867728950e");
    // The file sits at <data folder>/captures/<id>/session_<id>.mp3; auth.json sits in the same
    // data folder as a file that must still be refused.
    const fs::path session = desktop.data_folder() / "captures" / id / ("session_" + id + ".mp3");
    write_session_file(session);
    std::ofstream(desktop.data_folder() / "auth.json") << "{}";
    WebDriver driver(desktop, RAVLIN_RECORDER);
    ASSERT_TRUE(driver.ok());

    // The URLs the page gets, fetched by an independent client.
    const auto urls = driver.execute(
        "const R = window.__RAVLIN_INTERNALS__; return [R.convertFileSrc(" +
        json::compact(json::Value(session.string())) +
        "), R.convertFileSrc('/etc/passwd'), "
        "R.convertFileSrc(" +
        json::compact(json::Value((desktop.data_folder() / "auth.json").string())) + ")];");
    // json::compact of a string value yields a quoted, escaped JavaScript literal, which is how
    // the paths above entered the script; the three URLs come back in that order.
    ASSERT_EQ(urls.size(), 3u) << urls;
    // curl prints only the HTTP status code; -o /dev/null drops the body.
    const auto status = [](const json::Value& url) {
        return run({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", url.get<std::string>()});
    };
    EXPECT_EQ(status(urls[0]), "200");
    EXPECT_EQ(status(urls[1]), "404");
    EXPECT_EQ(status(urls[2]), "404");

    // A refused path fails to load in the view.
    const auto refused = driver.execute_async(
        "const done = arguments[arguments.length - 1];"
        "const a = new Audio(); a.onerror = () => done({error: a.error && a.error.code});"
        "a.oncanplay = () => done({played: true}); a.src = " +
        json::compact(urls[1]) + ";");
    // The refused URL must end in onerror inside the view too, not only for curl.
    EXPECT_TRUE(refused.contains("error")) << refused;

    // The session file plays (a click is a user gesture) and seeks.
    driver.execute(
        "const a = document.createElement('audio'); a.id = 'player'; a.src = " +
        json::compact(urls[0]) +
        "; document.body.append(a);"
        "const b = document.createElement('button'); b.id = 'play'; b.textContent = 'Play';"
        "b.onclick = () => a.play(); document.body.append(b); return null;");
    // WebDriver's find element by CSS selector; the answer is an object whose single value is the
    // element's id.
    json::Value find = json::Value::object();
    find["using"] = "css selector";
    find["value"] = "#play";
    const auto element = driver.post("/element", find);
    ASSERT_TRUE(element.is_object() && !element.empty()) << element;
    const auto element_id = element.begin().value().get<std::string>();
    // A WebDriver click counts as a user gesture, so play() is allowed.
    driver.post("/element/" + element_id + "/click", json::Value::object());
    // Once 0.3 s has played, seeks to 2.5 and answers on seeked; a media error or 15 s without
    // progress ends it early.
    const auto played = driver.execute_async(R"JS(
        const done = arguments[arguments.length - 1];
        const a = document.getElementById('player');
        const started = Date.now();
        const check = () => {
          if (a.error) return done({error: a.error.code});
          if (a.currentTime > 0.3) {
            a.onseeked = () => done({duration: a.duration, seekedTo: a.currentTime});
            a.currentTime = 2.5;
            return;
          }
          if (Date.now() - started > 15000) return done({timeout: a.currentTime, state: a.readyState});
          setTimeout(check, 50);
        };
        check();
    )JS");
    ASSERT_TRUE(played.contains("seekedTo")) << played;
    // The 4 s tone's duration within 0.2 s, and the seek landed at 2.4 or later.
    EXPECT_NEAR(played["duration"].get<double>(), 4.0, 0.2);
    EXPECT_GE(played["seekedTo"].get<double>(), 2.4);
}

// The bus name the watcher was given, after the application registered its item.
std::string registered_item(DesktopSession& desktop) {
    // Waits up to 20 s for one watcher line; anything but "registered <name>" gives an empty name,
    // and 11 is the length of "registered ".
    const auto line = desktop.watcher_line(20s);
    if (!line || !line->starts_with("registered ")) return {};
    return line->substr(11);
}

TEST(ShellSmokeTest, TrayMenuWorksOverDBusAndQuitExitsZero) {
    DesktopSession desktop;
    Child app({RAVLIN_RECORDER}, desktop.child_options());
    const auto item = registered_item(desktop);
    ASSERT_FALSE(item.empty());
    // gdbus must talk to the private session bus, not the caller's.
    const test::ProgramOptions on_bus{
        .environment = {"DBUS_SESSION_BUS_ADDRESS=" +
                        desktop.env().at("DBUS_SESSION_BUS_ADDRESS")}};
    const auto gdbus = [&](const std::string& path, std::vector<std::string> method) {
        std::vector<std::string> argv{"gdbus",  "call", "--session",     "--timeout", "5",
                                      "--dest", item,   "--object-path", path,        "--method"};
        argv.insert(argv.end(), method.begin(), method.end());
        return run(argv, on_bus);
    };

    // The item's Menu property must name /MenuBar; Activate at (0, 0) answers the empty tuple
    // "()".
    const auto status = gdbus("/StatusNotifierItem", {"org.freedesktop.DBus.Properties.Get",
                                                      "org.kde.StatusNotifierItem", "Menu"});
    EXPECT_NE(status.find("/MenuBar"), std::string::npos) << status;
    EXPECT_EQ(gdbus("/StatusNotifierItem", {"org.kde.StatusNotifierItem.Activate", "0", "0"}),
              "()\n");
    // GetLayout from the root (0) at unlimited depth (-1) with no property filter.
    const auto layout =
        gdbus("/MenuBar", {"com.canonical.dbusmenu.GetLayout", "--", "0", "-1", "@as []"});
    // Each item reads "<(ID, {'label': <'TEXT'>, ...".
    const auto item_id = [&](const std::string& text) {
        const auto at = layout.find("'label': <'" + text + "'>");
        if (at == std::string::npos) return -1;
        // The nearest "<(" before the label opens that item, and atoi reads the number after it:
        // "<(3, {'label': <'Show'>" gives 3.
        const auto open = layout.rfind("<(", at);
        return open == std::string::npos ? -1 : std::atoi(layout.c_str() + open + 2);
    };
    const int show = item_id("Show");
    const int toggle = item_id("Start Recording");
    const int quit = item_id("Quit");
    // Ids must be positive: -1 means not found, and 0 is the root the layout was asked from.
    ASSERT_GT(show, 0) << layout;
    ASSERT_GT(toggle, 0) << layout;
    ASSERT_GT(quit, 0) << layout;
    // Show, Start Recording and Quit must appear in that order in the layout text.
    EXPECT_LT(layout.find("'Show'"), layout.find("'Start Recording'"));
    EXPECT_LT(layout.find("'Start Recording'"), layout.find("'Quit'"));
    const auto click = [&](int id) {
        // A dbusmenu "clicked" event with an int32 0 payload and timestamp 0.
        return gdbus("/MenuBar", {"com.canonical.dbusmenu.Event", "--", std::to_string(id),
                                  "clicked", "<int32 0>", "0"});
    };
    EXPECT_EQ(click(show), "()\n");
    EXPECT_EQ(click(toggle), "()\n");
    bool logged = false;
    // Reads up to 200 of the app's lines, each waited for up to 10 s, looking for the tray's
    // toggle log line.
    for (int i = 0; i < 200 && !logged; ++i) {
        const auto line = app.read_line(10s);
        if (!line) break;
        logged = line->find("Toggle recording from tray") != std::string::npos;
    }
    EXPECT_TRUE(logged);
    // Quit's own reply is not checked; the exit code is.
    click(quit);
    EXPECT_EQ(app.wait_exit_code(20s), 0);
}

// The first running WebKitWebProcess below `pid`, waited for up to `timeout`; 0 when none came.
pid_t web_process_of(pid_t pid, std::chrono::milliseconds timeout) {
    // Rescans /proc every 100 ms until the deadline.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        std::map<pid_t, pid_t> parent;
        std::vector<pid_t> web;
        for (const auto& entry : fs::directory_iterator("/proc")) {
            const auto name = entry.path().filename().string();
            // Only numeric entries are processes.
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            std::ifstream in(entry.path() / "stat");
            const std::string stat((std::istreambuf_iterator<char>(in)), {});
            // The name in parentheses may hold spaces or ')', so state and parent id are read
            // after the last ')', skipping ") ".
            const auto close = stat.rfind(')');
            if (close == std::string::npos) continue;
            std::istringstream rest(stat.substr(close + 2));
            char state = 0;
            pid_t ppid = 0;
            rest >> state >> ppid;
            // Every process's parent is kept for the walk below.
            parent[std::stoi(name)] = ppid;
            // One that has ended and is not yet reaped has no environment or threads to read.
            if (stat.find("(WebKitWebProces") != std::string::npos && state != 'Z') {
                web.push_back(std::stoi(name));
            }
        }
        for (const pid_t w : web) {
            pid_t up = w;
            // Climbs at most eight parents; a parent not seen maps to 0 and stops the walk, as
            // does reaching 1.
            for (int depth = 0; depth < 8 && up > 1 && up != pid; ++depth) up = parent[up];
            if (up == pid) return w;
        }
        std::this_thread::sleep_for(100ms);
    }
    return 0;
}

// A process's environment as "NAME=value" entries.
std::vector<std::string> environment_of(pid_t pid) {
    std::ifstream in(fs::path("/proc") / std::to_string(pid) / "environ");
    std::vector<std::string> entries;
    // /proc/<pid>/environ separates entries with NUL bytes.
    for (std::string e; std::getline(in, e, '\0');) entries.push_back(e);
    return entries;
}

// Whether a process runs WebKit's compositor thread ("ThreadedCompositor", of which Linux keeps
// the last 15 characters).
bool runs_compositor(pid_t pid) {
    std::error_code ec;
    // The error_code overload makes a process that ended meanwhile count as having no such thread
    // instead of throwing.
    for (const auto& task :
         fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task", ec)) {
        std::ifstream in(task.path() / "comm");
        std::string name;
        std::getline(in, name);
        if (name.find("Compositor") != std::string::npos) return true;
    }
    return false;
}

// Xvfb's GL is Mesa's llvmpipe: the web process paints with Skia's CPU painter and the page is
// drawn without compositing, unless the user's environment says otherwise.
TEST(ShellSmokeTest, OnSoftwareGlThePageIsPaintedOnTheCpuWithoutCompositingUnlessTheUserChose) {
    DesktopSession desktop;
    struct Drawing {
        std::string cpu;  // WEBKIT_SKIA_ENABLE_CPU_RENDERING in the web process
        bool compositor = false;
    };
    const auto drawing_of = [&](const std::vector<std::pair<std::string, std::string>>& chosen) {
        // All three variables are cleared before the case's own are set, so the outer environment
        // cannot decide a case.
        test::ScopedEnv env;
        for (const char* name :
             {"WEBKIT_SKIA_ENABLE_CPU_RENDERING", "WEBKIT_DISABLE_COMPOSITING_MODE",
              "WEBKIT_FORCE_COMPOSITING_MODE"}) {
            env.set(name, std::nullopt);
        }
        for (const auto& [name, value] : chosen) env.set(name, value);
        WebDriver driver(desktop, RAVLIN_RECORDER);
        // Stays "(no web process)" when the driver or web process is not found, and becomes
        // "(unset)" once a web process is found without the variable.
        Drawing drawing{"(no web process)"};
        if (!driver.ok()) return drawing;
        // The page rendered and two frames drawn since.
        EXPECT_EQ(rendered_page(driver)["rendered"], true);
        driver.execute_async(
            "const done = arguments[arguments.length - 1];"
            "requestAnimationFrame(() => requestAnimationFrame(() => done(true)));");
        // Looked for below the driver's process, for up to 10 s.
        const pid_t web = web_process_of(driver.process().pid(), 10s);
        if (web <= 0) return drawing;
        drawing.cpu = "(unset)";
        for (const auto& e : environment_of(web)) {
            // 33 is the length of "WEBKIT_SKIA_ENABLE_CPU_RENDERING=".
            if (e.starts_with("WEBKIT_SKIA_ENABLE_CPU_RENDERING=")) drawing.cpu = e.substr(33);
        }
        drawing.compositor = runs_compositor(web);
        return drawing;
    };
    // Three cases: none chosen gives CPU painting without compositor; CPU rendering set to 0 is
    // kept as 0, still without compositor; forced compositing keeps the CPU painter but runs the
    // compositor thread.
    const auto chosen_by_us = drawing_of({});
    EXPECT_EQ(chosen_by_us.cpu, "1");
    EXPECT_FALSE(chosen_by_us.compositor);
    const auto gpu = drawing_of({{"WEBKIT_SKIA_ENABLE_CPU_RENDERING", "0"}});
    EXPECT_EQ(gpu.cpu, "0");
    EXPECT_FALSE(gpu.compositor);
    const auto composited = drawing_of({{"WEBKIT_FORCE_COMPOSITING_MODE", "1"}});
    EXPECT_EQ(composited.cpu, "1");
    EXPECT_TRUE(composited.compositor);
}

std::string snapshot(const fs::path& folder) {
    std::ostringstream out;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (!entry.is_regular_file()) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        std::ostringstream bytes;
        bytes << in.rdbuf();
        // Per regular file: path, byte count, hash of the bytes and last write time, so a change
        // of content, size or time changes the text.
        out << entry.path().string() << " " << bytes.str().size() << " "
            << std::hash<std::string>{}(bytes.str()) << " "
            << fs::last_write_time(entry.path()).time_since_epoch().count() << "\n";
    }
    return out.str();
}

TEST(ShellSmokeTest, SecondInstanceLeavesTheFirstsStoreUntouched) {
    DesktopSession desktop;
    Child first({RAVLIN_RECORDER}, desktop.child_options());
    ASSERT_FALSE(registered_item(desktop).empty());
    // The tray comes first in the set-up hook; the store right after it.
    const auto store = desktop.data_folder() / "upload_queue";
    // Waits up to 10 s (200 × 50 ms) for the store to appear.
    for (int i = 0; i < 200 && !fs::exists(store); ++i) std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(fs::exists(store));
    // Settled: the first instance has finished opening its store.
    auto before = snapshot(store);
    // Up to 50 checks 200 ms apart, stopping when two snapshots in a row match and a file named
    // with -wal is among them.
    for (int i = 0; i < 50; ++i) {
        std::this_thread::sleep_for(200ms);
        const auto now = snapshot(store);
        if (now == before && now.find("-wal") != std::string::npos) break;
        before = now;
    }
    Child second({RAVLIN_RECORDER}, desktop.child_options());
    // The second instance must exit 0 without touching the store: same snapshot, and the first has
    // not exited.
    EXPECT_EQ(second.wait_exit_code(30s), 0);
    EXPECT_EQ(snapshot(store), before);
    EXPECT_FALSE(first.exited());  // the first one still runs
}

}  // namespace
}  // namespace ravlin::fw::testing
