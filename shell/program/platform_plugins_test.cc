/*
 * Tests PlatformPlugins through a real InvokeRouter and a FakeApp whose outbox and event hub are
 * real, so replies and page scripts can be read back. The fixture builds the plugins with a
 * counting exec stub and installs every framework plugin into the router and the fake app. The
 * tests check the start-up order, the permission and scope refusals, channel numbering, the
 * holding of handed-over links until the page listens, and setup_app with the scheme registration
 * step against temporary XDG folders.
 */
#include "shell/program/platform_plugins.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "common/log.h"
#include "shell/program/setup_app.h"
#include "shell/transport/event_hub.h"
#include "shell/transport/outbox.h"
#include "tests/support/log_capture.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace ravlin::fw {
namespace {

// The fake app is its own tray. Only the outbox and the event hub do real work; the other
// overrides do nothing.
class FakeApp : public App, public Tray {
  public:
    // The outbox's wake-up callback does nothing; the tests read queued scripts with take_script.
    Outbox m_outbox{[] {}};
    EventHub hub{m_outbox};

    Tray& tray() override { return *this; }
    void show_main_window() override {}
    void exit(int) override {}
    EventHub& events() override { return hub; }
    Outbox& outbox() override { return m_outbox; }
    std::expected<void, std::string> set_menu(std::vector<TrayMenuItem>,
                                              std::function<void(std::string_view)>,
                                              std::function<void()>) override {
        return {};
    }
};

// The page that invokes: the window "main" at the app's own index URL.
const PageInfo kOwnPage{"main", "app://localhost/index.html"};

class PlatformPluginsTest : public ::testing::Test {
  protected:
    PlatformPluginsTest() {
        plugins::PluginsOptions options;
        options.image = {"/usr/bin/ravlin-recorder", {"ravlin-recorder"}};
        // Keeps any updater downloads in the test's temporary folder.
        options.updater_download_folder = folder.path();
        options.exec = [this](const std::filesystem::path&, const std::vector<std::string>&) {
            ++execs;
            return std::string("exec recorded");
        };
        // Each install stores &app, so after this loop channels and the link handler can reach the
        // fake app's outbox.
        host = std::make_unique<PlatformPlugins>(std::move(options));
        for (auto& plugin : host->framework_plugins()) {
            names.push_back(plugin.name);
            plugin.install(router, app);
        }
    }

    // Sends one invoke and waits for its answer, which may come from another thread.
    std::pair<bool, std::string> invoke(const std::string& cmd, const std::string& args) {
        // The router's reply sets the promise once; get blocks until then, and the reply may come
        // from the updater's worker thread.
        std::promise<std::pair<bool, std::string>> answer;
        // Builds {"cmd":…,"args":…}; args is raw JSON text inserted as it is.
        router.handle(R"({"cmd":")" + cmd + R"(","args":)" + args + "}", kOwnPage,
                      [&answer](bool ok, const std::string& json) {
                          answer.set_value({ok, json});
                      });
        return answer.get_future().get();
    }

    test::TempDir folder;
    int execs = 0;
    FakeApp app;
    // Fallback for commands that no plugin installed: a refusal naming the command.
    InvokeRouter router{[](const std::string& name, const std::string&, const ReplyFn& reply) {
        reply(false, refusal_json("Command " + name + " not found"));
    }};
    std::unique_ptr<PlatformPlugins> host;
    std::vector<std::string> names;
};

TEST_F(PlatformPluginsTest, InstallsThePluginsInStartUpOrderBehindBothTables) {
    EXPECT_EQ(names, (std::vector<std::string>{"deep-link", "opener", "process", "updater"}));
    struct Case {
        std::string cmd, args;
        bool ok;
        std::string json;
    };
    // Each row gives the command, its args, the expected ok flag and the reply as JSON text; error
    // replies are JSON strings.
    const Case cases[] = {
        {"plugin:deep-link|get_current", "{}", true, "null"},
        {"plugin:process|exit", "{}", false, R"("plugin:process|exit not allowed")"},
        {"plugin:opener|open_url", R"({"url":"file:///etc/passwd"})", false,
         R"("plugin:opener|open_url: URL not allowed by the opener scope")"},
        {"plugin:opener|open_url", R"({"url":"https://example.com/","with":"sh"})", false,
         R"("Opening a URL with a chosen program is not allowed")"},
        {"plugin:updater|install", R"({"updateRid":1})", false,
         R"("Update.install called before Update.download")"},
        // Answered on the updater's worker thread.
        {"plugin:updater|download", R"({"rid":5})", false, R"("no update with resource id 5")"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(invoke(c.cmd, c.args), std::make_pair(c.ok, c.json)) << c.cmd;
    }
    // Restart reaches the exec stub: its reply is an error carrying the stub's string, and execs
    // counts one.
    EXPECT_EQ(invoke("plugin:process|restart", "{}"),
              std::make_pair(false, std::string(R"("exec recorded")")));
    EXPECT_EQ(execs, 1);
}

TEST_F(PlatformPluginsTest, PluginChannelsAreNumberedAndEnded) {
    // A download of an unknown update ends its channel on the worker thread, then answers.
    EXPECT_EQ(invoke("plugin:updater|download", R"({"rid":9,"onEvent":"__CHANNEL__:4242"})"),
              std::make_pair(false, std::string(R"("no update with resource id 9")")));
    // The outbox delivers the queued packets to the page as one script.
    EXPECT_EQ(app.m_outbox.take_script(),
              R"(window.__RAVLIN_INTERNALS__.deliver([[4242,{"index":0,"end":true}]]);)");
}

TEST_F(PlatformPluginsTest, HandedOverLinksWaitForThePagesNewUrlListener) {
    const std::string event(plugins::kNewUrlEvent);
    const auto handler = host->link_handler();
    // No page listener yet, so the deep-link plugin is not attached and nothing reaches the
    // outbox; the plugin keeps the link.
    handler({"ravlin-recorder://callback?state=1"});
    EXPECT_FALSE(app.m_outbox.take_script().has_value());

    // The first listener attaches the plugin, and the held link is emitted at once.
    const auto first = app.hub.listen(event, 11);
    auto script = app.m_outbox.take_script();
    ASSERT_TRUE(script.has_value());
    EXPECT_NE(script->find(R"("payload":["ravlin-recorder://callback?state=1"])"),
              std::string::npos)
        << *script;
    const auto second = app.hub.listen(event, 12);
    // Removing one of two listeners leaves the plugin attached, so the next link goes to listener
    // 12.
    ASSERT_TRUE(app.hub.unlisten(event, first));
    handler({"ravlin-recorder://callback?state=2"});
    script = app.m_outbox.take_script();
    ASSERT_TRUE(script.has_value());
    EXPECT_NE(script->find("[12,"), std::string::npos) << *script;

    // The last listener went: links are held by the plugin again.
    ASSERT_TRUE(app.hub.unlisten(event, second));
    // With the plugin detached again, link 3 is held until listener 13 arrives.
    handler({"ravlin-recorder://callback?state=3"});
    EXPECT_FALSE(app.m_outbox.take_script().has_value());
    app.hub.listen(event, 13);
    script = app.m_outbox.take_script();
    ASSERT_TRUE(script.has_value());
    EXPECT_NE(script->find(R"([13,{"event":"deep-link://new-url","id":3,)"
                           R"("payload":["ravlin-recorder://callback?state=3"]}])"),
              std::string::npos)
        << *script;
}

// The set-up hook with the program's deep-link step: a data home that cannot be written gives one
// WARN line and set-up goes on; a writable one gets the scheme's entry.
TEST(SchemeRegistrationAtSetUp, AFailureIsOneWarningLineAndSetUpGoesOn) {
    test::TempDir root;
    // A file in place of XDG_DATA_HOME means the applications folder beneath it cannot be created.
    std::ofstream(root / "blocker") << "a file, not a folder";
    test::ScopedEnv env;
    // Every XDG folder points into the temporary root, so only these folders are read or written.
    env.set("XDG_DATA_HOME", (root / "blocker").string())
        .set("XDG_CONFIG_HOME", (root / "config").string())
        .set("XDG_DATA_DIRS", (root / "system").string())
        .set("XDG_CONFIG_DIRS", (root / "system").string());
    // GIO takes only entries whose program exists.
    const std::filesystem::path executable = root / "bin" / "ravlin-recorder";
    std::filesystem::create_directories(executable.parent_path());
    std::ofstream(executable) << "#!/bin/sh\n";
    std::filesystem::permissions(executable, std::filesystem::perms(0755));
    // Captures log lines, so the test can check that exactly one warning was written.
    auto sink = std::make_shared<test::LineSink>();
    log::set_sink_for_tests(sink, log::Filter::defaults(), false);

    FakeApp app;
    SetupParts parts;
    bool resumed = false;
    // A successful state creation that yields no AppState, so set-up runs its other steps and
    // still resumes uploads.
    parts.create_state = [] {
        return std::expected<std::shared_ptr<app::AppState>, StateFailure>(nullptr);
    };
    parts.register_deep_link = [&] { return register_deep_link_scheme(executable); };
    parts.resume_uploads = [&](const std::shared_ptr<app::AppState>&) { resumed = true; };
    std::shared_ptr<app::AppState> state;
    // Set-up succeeds even though the scheme registration failed.
    ASSERT_TRUE(setup_app(app, parts, state).has_value());
    EXPECT_TRUE(resumed);
    ASSERT_EQ(sink->lines().size(), 1u) << sink->text();
    EXPECT_EQ(sink->count("WARN quillbox_lib: Deep link registration failed (non-fatal): "), 1);

    // With a writable data home, registration writes the desktop entry under applications.
    env.set("XDG_DATA_HOME", (root / "data").string());
    ASSERT_TRUE(register_deep_link_scheme(executable).has_value());
    EXPECT_TRUE(std::filesystem::is_regular_file(root / "data" / "applications" /
                                                 plugins::desktop_file_id()));
}

}  // namespace
}  // namespace ravlin::fw
