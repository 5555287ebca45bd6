/*
 * Tests setup_app against a FakeApp that is both App and Tray and records each call as a string in
 * `calls`, so the order across tray, parts and app can be compared as one list. parts() builds
 * SetupParts whose create_state fails with a given StateFailure or else returns an empty AppState
 * pointer. Its deep-link registration always fails and its resume only records a call. SetUp
 * routes logging into a LineSink, so each test checks log lines by their text.
 */
#include "shell/program/setup_app.h"

#include <gtest/gtest.h>

#include "common/log.h"
#include "shell/transport/event_hub.h"
#include "shell/transport/outbox.h"
#include "tests/support/log_capture.h"

namespace ravlin::fw {
namespace {

// set_menu keeps the menu and both callbacks so that a test can call them later, and returns
// tray_result, which starts out as success.
class FakeApp : public App, public Tray {
  public:
    std::expected<void, std::string> tray_result;
    std::vector<TrayMenuItem> items;
    std::function<void(std::string_view)> on_menu;
    std::function<void()> on_activate;
    std::vector<std::string> calls;
    // The outbox gets a callback that does nothing; `hub` is built on it and so must be declared
    // after it.
    Outbox m_outbox{[] {}};
    EventHub hub{m_outbox};

    Tray& tray() override { return *this; }
    void show_main_window() override { calls.emplace_back("show"); }
    void exit(int code) override { calls.push_back("exit " + std::to_string(code)); }
    EventHub& events() override { return hub; }
    Outbox& outbox() override { return m_outbox; }
    std::expected<void, std::string> set_menu(std::vector<TrayMenuItem> menu,
                                              std::function<void(std::string_view)> menu_handler,
                                              std::function<void()> activate) override {
        calls.emplace_back("tray");
        items = std::move(menu);
        on_menu = std::move(menu_handler);
        on_activate = std::move(activate);
        return tray_result;
    }
};

class SetupAppTest : public ::testing::Test {
  protected:
    void SetUp() override {
        sink = std::make_shared<ravlin::test::LineSink>();
        // Every test in the fixture logs into this sink with the default filter.
        log::set_sink_for_tests(sink, log::Filter::defaults(), false);
    }

    SetupParts parts(const std::optional<StateFailure>& failure) {
        SetupParts p;
        p.create_state =
            [this, failure]() -> std::expected<std::shared_ptr<app::AppState>, StateFailure> {
            app.calls.emplace_back("state");
            if (failure) return std::unexpected(*failure);
            // A null AppState is enough, because setup_app only stores it and passes it to
            // resume_uploads.
            return std::shared_ptr<app::AppState>();
        };
        p.register_deep_link = [this]() -> std::expected<void, std::string> {
            app.calls.emplace_back("deep link");
            // Always fails, so every successful set-up also runs the non-fatal warning path.
            return std::unexpected("no desktop database");
        };
        p.resume_uploads = [this](const std::shared_ptr<app::AppState>&) {
            app.calls.emplace_back("resume");
        };
        return p;
    }

    FakeApp app;
    std::shared_ptr<ravlin::test::LineSink> sink;
    std::shared_ptr<app::AppState> state;
};

TEST_F(SetupAppTest, RunsInOrderAndTheTrayMenuDoesWhatItSays) {
    // A failing tray must still let the state, deep-link and resume steps run.
    app.tray_result = std::unexpected("no StatusNotifierWatcher on the session bus");
    ASSERT_TRUE(setup_app(app, parts(std::nullopt), state).has_value());
    EXPECT_EQ(app.calls, (std::vector<std::string>{"tray", "state", "deep link", "resume"}));
    EXPECT_TRUE(
        sink->contains("ERROR quillbox_lib: Failed to setup tray: no StatusNotifierWatcher"));
    EXPECT_TRUE(sink->contains(
        "WARN quillbox_lib: Deep link registration failed (non-fatal): no desktop database"));

    ASSERT_EQ(app.items.size(), 3u);
    EXPECT_EQ(app.items[0].id, "show");
    EXPECT_EQ(app.items[0].text, "Show");
    EXPECT_EQ(app.items[1].id, "toggle_recording");
    EXPECT_EQ(app.items[1].text, "Start Recording");
    EXPECT_EQ(app.items[2].id, "quit");
    EXPECT_EQ(app.items[2].text, "Quit");
    // Cleared so that only the calls made by the callbacks below are compared.
    app.calls.clear();
    app.on_activate();
    app.on_menu("show");
    app.on_menu("toggle_recording");
    // An unknown id does nothing and toggle_recording only logs, so these five calls yield show,
    // show, exit 0.
    app.on_menu("other");
    app.on_menu("quit");
    EXPECT_EQ(app.calls, (std::vector<std::string>{"show", "show", "exit 0"}));
    EXPECT_EQ(sink->count("INFO quillbox_lib: Toggle recording from tray"), 1);
}

// A store held by a running instance means that this process reached set-up without handing its
// links over: it ends with 1 and says so, never with 0 as if its link had been taken.
TEST_F(SetupAppTest, HeldStoreEndsWithOneAndALineOtherFailuresAreFatal) {
    ::testing::internal::CaptureStderr();
    // A held store still returns success; the exit request is what signals it, and no deep-link or
    // resume call follows.
    ASSERT_TRUE(setup_app(app, parts(StateFailure{true, "store held"}), state).has_value());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Another instance is running and holds the store, but this one could not hand over "
              "to it\n");
    EXPECT_EQ(app.calls, (std::vector<std::string>{"tray", "state", "exit 1"}));
    EXPECT_TRUE(
        sink->contains("ERROR quillbox_lib: Another instance is running and holds the "
                       "store, but this one could not hand over to it"));

    // The fixture is reused; clearing `calls` isolates the second run, and the first run never set
    // `state`.
    app.calls.clear();
    ::testing::internal::CaptureStderr();
    const auto result =
        setup_app(app, parts(StateFailure{false, "Database error: damaged"}), state);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "FATAL: Failed to initialize app state: Database error: damaged\n");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "Database error: damaged");
    // A fatal failure leaves out the deep-link and resume steps.
    EXPECT_EQ(app.calls, (std::vector<std::string>{"tray", "state"}));
    EXPECT_TRUE(sink->contains(
        "ERROR quillbox_lib: FATAL: Failed to initialize app state: Database error: damaged"));
}

}  // namespace
}  // namespace ravlin::fw
