/*
 * Tests start_app and on_loop_ready against FakeFramework, which is also the App and Tray and
 * returns from run() the first exit code asked for, or 0. parts() supplies four named plugins and
 * a set-up hook that appends to a shared log. By default it also supplies a context builder that
 * records whether it runs on a stack of at least 8 MiB. The tests check the order of assembly,
 * that a set-up error is fatal only once the window exists, and that a context or build failure
 * stops before any window.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <cstddef>
#include <string>
#include <vector>

#include "shell/framework.h"
#include "shell/transport/event_hub.h"

namespace ravlin::fw {
namespace {

// Records every call in order; its loop "runs" by calling on_loop_ready once.
class FakeFramework : public Framework, public App, public Tray {
  public:
    std::vector<std::string> calls;
    SetupHook hook;
    bool window_created = false;
    bool window_ok = true;
    // Only the first exit() sets it, so a later call cannot change what run() returns.
    std::optional<int> exit_code;
    std::expected<void, std::string> build_result;
    Outbox m_outbox{[] {}};
    EventHub hub{m_outbox};

    void add_plugin(Plugin plugin) override { calls.push_back("plugin " + plugin.name); }
    void set_setup_hook(SetupHook h) override {
        calls.emplace_back("setup hook");
        hook = std::move(h);
    }
    void set_command_handler(CommandHandler) override { calls.emplace_back("commands"); }
    std::expected<void, std::string> build(Context context) override {
        calls.push_back("build " + context.identifier);
        return build_result;
    }
    int run() override {
        calls.emplace_back("run");
        on_loop_ready(*this, hook);
        // start_app passes this value through as its own result.
        return exit_code.value_or(0);
    }
    bool create_main_window() override {
        calls.emplace_back("window main");
        window_created = true;
        return window_ok;
    }
    App& app() override { return *this; }
    Tray& tray() override { return *this; }
    void show_main_window() override { calls.emplace_back("show"); }
    void exit(int code) override {
        calls.push_back("exit " + std::to_string(code));
        if (!exit_code) exit_code = code;
    }
    EventHub& events() override { return hub; }
    Outbox& outbox() override { return m_outbox; }
    std::expected<void, std::string> set_menu(std::vector<TrayMenuItem>,
                                              std::function<void(std::string_view)>,
                                              std::function<void()>) override {
        // Tray set-up always succeeds in this fake.
        return {};
    }
};

// `log` is captured by reference in the set-up and default context closures, so it must outlive
// the start_app call.
StartParts parts(std::vector<std::string>& log, const std::function<Context()>& context = {}) {
    StartParts p;
    for (const char* name : {"deep-link", "opener", "process", "updater"}) {
        p.plugins.push_back({name, {}});
    }
    p.setup = [&log](App& app) -> std::expected<void, std::string> {
        log.emplace_back("setup ran");
        app.tray();
        return {};
    };
    p.commands = [](const std::string&, const std::string&, const ReplyFn&) {};
    // A given builder replaces the default, which is how a test injects one that throws.
    p.build_context = context ? context : [&log] {
        pthread_attr_t attr;
        std::size_t stack = 0;
        // Reads the stack size of the calling thread, which is the one start_app created.
        pthread_getattr_np(pthread_self(), &attr);
        pthread_attr_getstacksize(&attr, &stack);
        pthread_attr_destroy(&attr);
        log.emplace_back(stack >= std::size_t{8} * 1024 * 1024 ? "context on 8 MiB"
                                                               : "context on small stack");
        // The identifier shows up as the call "build app.ravlin.recorder".
        return Context{"app.ravlin.recorder", 0};
    };
    return p;
}

TEST(StartupTest, AssemblesInOrderThenWindowThenSetup) {
    FakeFramework fw;
    std::vector<std::string> log;
    EXPECT_EQ(start_app(fw, parts(log)), 0);
    const std::vector<std::string> expected{"plugin deep-link",
                                            "plugin opener",
                                            "plugin process",
                                            "plugin updater",
                                            "setup hook",
                                            "commands",
                                            "build app.ravlin.recorder",
                                            "run",
                                            "window main"};
    // "window main" comes after "run" because only on_loop_ready makes the window.
    EXPECT_EQ(fw.calls, expected);
    // The context line comes before "setup ran" because the context is built before run().
    EXPECT_EQ(log, (std::vector<std::string>{"context on 8 MiB", "setup ran"}));
}

TEST(StartupTest, SetupErrorIsFatalAfterTheWindow) {
    FakeFramework fw;
    std::vector<std::string> log;
    auto p = parts(log);
    p.setup = [](App&) -> std::expected<void, std::string> { return std::unexpected("disk"); };
    testing::internal::CaptureStderr();
    // The hook's error becomes exit(kFatalExitCode), which run() returns as start_app's result.
    EXPECT_EQ(start_app(fw, std::move(p)), kFatalExitCode);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Failed to setup app: disk\n");
    EXPECT_EQ(fw.calls.back(), "exit 101");
    EXPECT_TRUE(fw.window_created);
}

TEST(StartupTest, ContextFailureWritesOneLineAndNeverBuilds) {
    FakeFramework fw;
    std::vector<std::string> log;
    // A throwing builder, whose message must reach standard error as a single line.
    auto p = parts(log, []() -> Context { throw std::runtime_error("bad table"); });
    testing::internal::CaptureStderr();
    EXPECT_EQ(start_app(fw, std::move(p)), kFatalExitCode);
    const auto err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "creating the generated context failed: bad table\n");
    EXPECT_FALSE(fw.window_created);
    EXPECT_TRUE(log.empty());  // the set-up hook never ran
    // Assembly finishes before the context thread starts, so "commands" is the last call and build
    // never happens.
    EXPECT_EQ(fw.calls.back(), "commands");
}

TEST(StartupTest, BuildFailureIsFatal) {
    FakeFramework fw;
    // A failed build must stop before run(), so no window is created.
    fw.build_result = std::unexpected("no display");
    std::vector<std::string> log;
    testing::internal::CaptureStderr();
    EXPECT_EQ(start_app(fw, parts(log)), kFatalExitCode);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "error while running the application: no display\n");
    EXPECT_FALSE(fw.window_created);
}

}  // namespace
}  // namespace ravlin::fw
