/*
 * Checks the capture handle with a single caller on fake devices: an idle handle, a start followed
 * by a refused second start, the pause and resume states, stop leaving the event stream complete
 * and ended, a capture that ends by itself and can be started again, and a destroyed handle
 * stopping its capture. HandleHarness builds hooks around one fake microphone and a recording
 * encoder. drain reads only what is already queued, while next_state waits. The fixture sends log
 * output to a ring buffer so tests can look for log lines.
 */
#include "audio-capture/capture/audio_capture.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <algorithm>
#include <thread>

#include "audio-capture/capture/testing/fake_devices.h"
#include "audio-capture/capture/testing/yielding_clock.h"
#include "common/log.h"

namespace ravlin::capture {
namespace {

using testing::FakeDevices;
using testing::FakeEndpoint;
using testing::RecordingEncoder;

using testing::YieldingClock;

// Holds the devices and encoder that the hooks point to, so they outlive every handle built from
// h.hooks.
struct HandleHarness {
    HandleHarness() {
        auto mic = std::make_shared<FakeEndpoint>("Mic", true, EndpointFormat{48000, 2});
        devices->endpoints = {mic};
        devices->default_input = mic;
        hooks.devices = devices;
        hooks.clock = std::make_shared<YieldingClock>();
        // The encoder's run count is checked later through encoder.runs.
        hooks.encoder = encoder.function();
        hooks.watchdog_delay = std::chrono::milliseconds(0);
    }
    std::shared_ptr<FakeDevices> devices = std::make_shared<FakeDevices>();
    RecordingEncoder encoder;
    SessionHooks hooks;
};

// Takes only what is queued at the moment, without waiting; used after stop or destruction, when
// every event has already been sent.
std::vector<CaptureEvent> drain(ravlin::Receiver<CaptureEvent>& rx) {
    std::vector<CaptureEvent> out;
    while (auto e = rx.try_recv()) out.push_back(std::move(*e));
    return out;
}

// Waits, skipping level, error and other events. If the channel ends it records a failure and
// returns Stopping, a value no test expects.
CaptureState next_state(ravlin::Receiver<CaptureEvent>& rx) {
    while (auto e = rx.recv()) {
        if (auto* s = std::get_if<StateChanged>(&*e)) return s->state;
    }
    ADD_FAILURE() << "event channel ended";
    return CaptureState::Stopping;
}

class AudioCaptureTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Keeps the last 256 formatted lines at debug level, so the DEBUG line from stop is
        // captured too.
        m_sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(256);
        ravlin::log::set_sink_for_tests(m_sink, *ravlin::log::Filter::parse("debug"), false);
    }
    bool logged(const std::string& text) {
        return std::ranges::any_of(m_sink->last_formatted(), [&](const std::string& line) {
            return line.find(text) != std::string::npos;
        });
    }
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> m_sink;
};

TEST_F(AudioCaptureTest, NewHandleIsIdleAndRefusesPauseAndResume) {
    HandleHarness h;
    AudioCapture capture(h.hooks);
    EXPECT_EQ(capture.state(), CaptureState::Idle);
    EXPECT_EQ(capture.pause().error().kind(), CaptureError::Kind::NotRecording);
    EXPECT_EQ(capture.resume().error().display(), "Recording is not active");
    // Stop without a capture only logs.
    capture.stop();
    EXPECT_TRUE(logged("stop() called but recording is not active, ignoring"));
}

TEST_F(AudioCaptureTest, StartReportsRecordingFirstAndRefusesASecondStart) {
    HandleHarness h;
    AudioCapture capture(h.hooks);
    auto [tx, rx] = ravlin::unbounded_channel<CaptureEvent>();
    ASSERT_TRUE(capture.start({}, tx, "/nonexistent", {}));
    // Drops the test's own sender, so rx sees the channel end once the capture releases its
    // senders (checked after stop).
    tx = ravlin::unbounded_channel<CaptureEvent>().first;  // only the capture holds senders now
    EXPECT_EQ(capture.state(), CaptureState::Recording);

    auto [other_tx, other_rx] = ravlin::unbounded_channel<CaptureEvent>();
    auto refused = capture.start({}, std::move(other_tx), "/nonexistent", {});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "Recording is already active");
    // The refused start destroyed other_tx, so its receiver sees Disconnected rather than an empty
    // queue.
    EXPECT_EQ(other_rx.try_recv().error(), ravlin::RecvError::Disconnected);

    ASSERT_TRUE(capture.pause());
    // The Recording event from start is still first in the queue.
    EXPECT_EQ(next_state(rx), CaptureState::Recording);
    EXPECT_EQ(next_state(rx), CaptureState::Paused);
    EXPECT_EQ(capture.state(), CaptureState::Paused);
    ASSERT_TRUE(capture.resume());
    EXPECT_EQ(next_state(rx), CaptureState::Recording);

    capture.stop();
    // Every event has been sent when stop returns; the last one is Idle and the stream has ended.
    const auto rest = drain(rx);
    ASSERT_FALSE(rest.empty());
    EXPECT_EQ(std::get<StateChanged>(rest.back()).state, CaptureState::Idle);
    EXPECT_EQ(rx.try_recv().error(), ravlin::RecvError::Disconnected);
    EXPECT_EQ(capture.state(), CaptureState::Idle);
    EXPECT_TRUE(logged("Recording stopped"));
    EXPECT_EQ(capture.pause().error().kind(), CaptureError::Kind::NotRecording);
}

TEST_F(AudioCaptureTest, CaptureThatEndsByItselfLeavesTheHandleRestartable) {
    HandleHarness h;
    // Without any endpoint or default input the microphone stream cannot open, so the session ends
    // by itself.
    h.devices->endpoints.clear();
    h.devices->default_input = nullptr;
    AudioCapture capture(h.hooks);
    auto [tx, rx] = ravlin::unbounded_channel<CaptureEvent>();
    ASSERT_TRUE(capture.start({}, std::move(tx), "/nonexistent", {}));
    std::vector<CaptureEvent> events;
    while (auto e = rx.recv()) events.push_back(std::move(*e));  // ends when the thread has ended
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(std::get<StateChanged>(events[0]).state, CaptureState::Recording);
    EXPECT_EQ(std::get<Error>(events[1]).message,
              "Failed to create microphone stream: No microphone device available");
    EXPECT_EQ(std::get<StateChanged>(events[2]).state, CaptureState::Idle);
    EXPECT_EQ(capture.state(), CaptureState::Idle);
    // The encoder never ran for the failed session.
    EXPECT_EQ(h.encoder.runs, 0);

    // The sender is still stored but its receiver is gone, so the send fails with the Channel
    // kind.
    auto paused = capture.pause();
    ASSERT_FALSE(paused);
    EXPECT_EQ(paused.error().kind(), CaptureError::Kind::Channel);
    EXPECT_EQ(paused.error().text(), "Failed to send pause command");
    EXPECT_EQ(capture.resume().error().text(), "Failed to send resume command");

    auto [again_tx, again_rx] = ravlin::unbounded_channel<CaptureEvent>();
    // start joins the ended thread before spawning a new one.
    ASSERT_TRUE(capture.start({}, std::move(again_tx), "/nonexistent", {}));
    EXPECT_EQ(next_state(again_rx), CaptureState::Recording);
    capture.stop();
    EXPECT_TRUE(logged("Recording stopped"));
}

TEST_F(AudioCaptureTest, DestroyingTheHandleStopsTheCapture) {
    HandleHarness h;
    auto [tx, rx] = ravlin::unbounded_channel<CaptureEvent>();
    {
        AudioCapture capture(h.hooks);
        // Leaving the scope runs the destructor, which sends Stop and joins, so the events are
        // complete right after it.
        ASSERT_TRUE(capture.start({}, std::move(tx), "/nonexistent", {}));
    }
    const auto events = drain(rx);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(std::get<StateChanged>(events.back()).state, CaptureState::Idle);
    EXPECT_EQ(rx.try_recv().error(), ravlin::RecvError::Disconnected);
}

}  // namespace
}  // namespace ravlin::capture
