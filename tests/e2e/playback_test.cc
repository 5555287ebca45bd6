// Playback in the real window when the user takes a while: a session's player that has loaded and
// then sat for 10 s before play is pressed plays, at a 44.1 kHz and at a 48 kHz output; paused a
// while, it goes on from where it stopped.
#include <gtest/gtest.h>

#include <cstdio>
#include <thread>

#include "tests/e2e/harness.h"

namespace ravlin::e2e {
namespace {

const std::string kStatus = "document.querySelector('[data-testid=status-display] [data-status]')";
const std::string kPlayer = "document.querySelector('[data-testid=session-audio]')";
// The bound of the other real-window waits on the page: a busy machine may take seconds before the
// position moves; playback that never starts still fails.
constexpr auto kPageWait = 20s;

TEST(RealWindow, ASessionPlaysWhenPlayIsPressedLongAfterItsPlayerLoaded) {
    for (const std::uint32_t rate : {44100U, 48000U}) {
        SCOPED_TRACE("output at " + std::to_string(rate) + " Hz");
        auto world = make_world(true, json::Value::object(), false, rate);
        ASSERT_EQ(world->error, "");
        AppWindow app(*world->desktop);
        ASSERT_TRUE(app.ok()) << app.failure();
        ASSERT_TRUE(app.wait_for("[data-testid=main-screen]", 20s));

        // A short session of our own to play.
        ASSERT_TRUE(app.click("[aria-label='Start recording']"));
        ASSERT_TRUE(app.wait_until(kStatus + ".dataset.status === 'recording'", 10s));
        std::this_thread::sleep_for(4s);
        ASSERT_TRUE(app.click("[aria-label='Stop recording']"));
        ASSERT_TRUE(app.wait_until(kStatus + ".dataset.status === 'idle'", 30s));
        ASSERT_TRUE(app.wait_until(kPlayer + " && " + kPlayer + ".readyState >= 1 && " + kPlayer +
                                       ".duration > 2",
                                   60s))
            << app.execute("return document.body.innerText;");

        // A user reads the list first.
        std::this_thread::sleep_for(10s);
        const auto pressed = std::chrono::steady_clock::now();
        ASSERT_TRUE(app.click_at("[data-testid=session-audio]", 24, 16));
        const bool moved = app.wait_until(kPlayer + ".currentTime > 0.3", kPageWait);
        const auto took = std::chrono::steady_clock::now() - pressed;
        EXPECT_TRUE(moved) << app.execute(
            "const a = " + kPlayer +
            "; return {t: a.currentTime, paused: a.paused, error: a.error && a.error.code, "
            "state: a.readyState, network: a.networkState};");
        if (!moved) continue;
        std::printf("[e2e] %u Hz: position moving %.2f s after play was pressed\n", rate,
                    std::chrono::duration<double>(took).count());
        app.screenshot("playback-after-a-wait-" + std::to_string(rate));

        // Paused a while, it goes on from where it stopped.
        ASSERT_TRUE(app.click_at("[data-testid=session-audio]", 24, 16));
        ASSERT_TRUE(app.wait_until(kPlayer + ".paused", kPageWait));
        std::this_thread::sleep_for(5s);
        const double stopped = app.execute("return " + kPlayer + ".currentTime;").get<double>();
        ASSERT_TRUE(app.click_at("[data-testid=session-audio]", 24, 16));
        EXPECT_TRUE(
            app.wait_until(kPlayer + ".currentTime > " + std::to_string(stopped + 0.3), kPageWait))
            << "paused at " << stopped << ", now "
            << app.execute("return " + kPlayer + ".currentTime;");
        EXPECT_GE(app.execute("return " + kPlayer + ".currentTime;").get<double>(),
                  stopped - 0.1);
    }
}

}  // namespace
}  // namespace ravlin::e2e
