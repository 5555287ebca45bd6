// The capture handle under failure and under concurrent callers.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <thread>

#include "audio-capture/capture/audio_capture.h"
#include "audio-capture/capture/testing/fake_devices.h"
#include "audio-capture/capture/testing/yielding_clock.h"

namespace ravlin::capture {
namespace {

using testing::FakeDevices;
using testing::FakeEndpoint;

using testing::YieldingClock;

// One stereo 48 kHz input named Mic as the default, a yielding clock and no watchdog delay; the
// caller keeps the devices to inspect counters afterwards.
SessionHooks fake_hooks(std::shared_ptr<FakeDevices> devices) {
    auto mic = std::make_shared<FakeEndpoint>("Mic", true, EndpointFormat{48000, 2});
    devices->endpoints = {mic};
    devices->default_input = mic;
    SessionHooks hooks;
    hooks.devices = std::move(devices);
    hooks.clock = std::make_shared<YieldingClock>();
    hooks.watchdog_delay = std::chrono::milliseconds(0);
    return hooks;
}

// An encoder whose copies throw once armed: the copy start makes of the hooks fails.
struct ThrowingCopy {
    // The flag is shared by every copy, so arming it after AudioCapture has copied the hooks makes
    // only later copies throw.
    std::shared_ptr<std::atomic<bool>> armed = std::make_shared<std::atomic<bool>>(false);
    ThrowingCopy() = default;
    ThrowingCopy(const ThrowingCopy& other) : armed(other.armed) {
        if (*armed) throw std::bad_alloc();
    }
    // Moves never throw, so only the copy inside start can fail.
    ThrowingCopy(ThrowingCopy&&) = default;
    ThrowingCopy& operator=(const ThrowingCopy&) = delete;
    ThrowingCopy& operator=(ThrowingCopy&&) = delete;
    ~ThrowingCopy() = default;
    void operator()(const EventSender&, ravlin::Receiver<ChunkPiece> rx,
                    const std::filesystem::path&, uint32_t, ChunkFormat) const {
        // Drains pieces until the channel ends, writing nothing.
        while (rx.recv()) {
        }
    }
};

TEST(AudioCaptureLifecycle, AnyExceptionInStartReturnsAnErrorAndLeavesTheHandleIdle) {
    auto devices = std::make_shared<FakeDevices>();
    SessionHooks hooks = fake_hooks(devices);
    ThrowingCopy encoder;
    hooks.encoder = encoder;
    // The handle's copy of the hooks is made while the flag is still false.
    AudioCapture capture(hooks);
    *encoder.armed = true;

    auto [tx, rx] = ravlin::unbounded_channel<CaptureEvent>();
    // The hooks copy in start's thread lambda throws std::bad_alloc after Recording has been sent.
    auto started = capture.start({}, tx, "/nonexistent", {});
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().kind(), CaptureError::Kind::Capture);
    EXPECT_EQ(started.error().text(), "Failed to spawn audio thread: std::bad_alloc");
    EXPECT_EQ(capture.state(), CaptureState::Idle);
    std::vector<CaptureState> states;
    while (auto e = rx.try_recv()) {
        if (auto* s = std::get_if<StateChanged>(&*e)) states.push_back(s->state);
    }
    // Recording from start, then Idle from its failure path.
    EXPECT_EQ(states, (std::vector{CaptureState::Recording, CaptureState::Idle}));
    // No sender was stored, so the handle reports NotRecording, not Channel.
    EXPECT_EQ(capture.pause().error().kind(), CaptureError::Kind::NotRecording);

    // Not stuck: the next start succeeds.
    *encoder.armed = false;
    // The failed start reset the state to Idle, so the exchange passes again.
    ASSERT_TRUE(capture.start({}, tx, "/nonexistent", {}));
    EXPECT_EQ(capture.state(), CaptureState::Recording);
    capture.stop();
    EXPECT_EQ(capture.state(), CaptureState::Idle);
}

// Four threads start, stop, pause and resume at random. Each successful start must give exactly
// one capture: its own folder reaches the encoder once, its events run Recording ... Idle once,
// and no two captures are ever open at the same time.
TEST(AudioCaptureLifecycle, ConcurrentCallersGetOneWholeCapturePerSuccessfulStart) {
    auto devices = std::make_shared<FakeDevices>();
    SessionHooks hooks = fake_hooks(devices);
    std::mutex mutex;
    std::vector<std::filesystem::path> encoded_folders;
    std::atomic<int> sequence{0};
    std::vector<std::pair<int, int>> spans;  // encoder begin and end, on one shared sequence
    // Runs on each capture's encoding thread; begin and end draw from one counter, so the spans of
    // different captures can be ordered against each other.
    hooks.encoder = [&](const EventSender&, ravlin::Receiver<ChunkPiece> rx,
                        std::filesystem::path folder, uint32_t, ChunkFormat) {
        const int begin = ++sequence;
        while (rx.recv()) {
        }
        const int end = ++sequence;
        std::lock_guard lock(mutex);
        encoded_folders.push_back(std::move(folder));
        spans.emplace_back(begin, end);
    };
    AudioCapture capture(hooks);

    // Each receiver is kept until the end so its whole event stream can be read after every
    // capture has finished.
    struct Started {
        std::filesystem::path folder;
        ravlin::Receiver<CaptureEvent> events;
    };
    std::vector<Started> started;
    std::vector<std::thread> callers;
    callers.reserve(4);
    for (int t = 0; t < 4; ++t) {
        callers.emplace_back([&, t] {
            // Seeded by thread index: each thread's sequence of operations repeats from run to
            // run, though their interleaving does not.
            std::mt19937 rng(static_cast<unsigned>(t));
            for (int i = 0; i < 40; ++i) {
                switch (rng() % 4) {
                    case 0: {
                        const std::filesystem::path folder =
                            "/capture-" + std::to_string(t) + "-" + std::to_string(i);
                        auto [tx, rx] = ravlin::unbounded_channel<CaptureEvent>();
                        // A refused start is not recorded; its receiver is dropped with the
                        // refused sender.
                        if (capture.start({}, std::move(tx), folder, {})) {
                            std::lock_guard lock(mutex);
                            started.push_back({folder, std::move(rx)});
                        }
                        break;
                    }
                    case 1:
                        capture.stop();
                        break;
                    case 2:
                        (void)capture.pause();
                        break;
                    default:
                        (void)capture.resume();
                        break;
                }
            }
        });
    }
    for (auto& c : callers) c.join();
    // Ends any capture the callers left running.
    capture.stop();
    EXPECT_EQ(capture.state(), CaptureState::Idle);
    ASSERT_FALSE(started.empty());

    // One encoder run per successful start, for that start's folder.
    std::map<std::filesystem::path, int> runs;
    for (const auto& folder : encoded_folders) ++runs[folder];
    // As many encoder runs as successful starts, and each folder counted once below.
    EXPECT_EQ(encoded_folders.size(), started.size());
    for (auto& s : started) {
        SCOPED_TRACE(s.folder.string());
        EXPECT_EQ(runs[s.folder], 1);
        // Every capture has ended, so its channel ends: Recording first, Idle last and only there.
        std::vector<CaptureState> states;
        // Blocks until the channel ends, which it does once the capture holding the senders has
        // finished.
        while (auto e = s.events.recv()) {
            if (auto* changed = std::get_if<StateChanged>(&*e)) states.push_back(changed->state);
        }
        ASSERT_GE(states.size(), 2u);
        EXPECT_EQ(states.front(), CaptureState::Recording);
        EXPECT_EQ(states.back(), CaptureState::Idle);
        // A single Idle: no capture reports Idle from both a failure path and its thread.
        EXPECT_EQ(std::count(states.begin(), states.end(), CaptureState::Idle), 1);
    }
    // Never two at once.
    std::ranges::sort(spans);
    for (std::size_t i = 1; i < spans.size(); ++i) {
        // Sorted by begin, so each encoder must end before the next one begins.
        EXPECT_LT(spans[i - 1].second, spans[i].first) << "captures overlap";
    }
    // The fake devices count concurrently open microphone streams; more than one would mean
    // overlapping captures.
    EXPECT_LE(devices->max_open_mic_streams, 1);
}

}  // namespace
}  // namespace ravlin::capture
