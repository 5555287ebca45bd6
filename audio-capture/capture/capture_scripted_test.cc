// The capture on the device layer's scripted backend: endpoints, formats and streams go through
// the real device layer and the system-audio lookup; only the sound server is scripted.

#include <gtest/gtest.h>

#include <thread>

#include "audio-capture/capture/audio_capture.h"
#include "audio-capture/capture/testing/fake_devices.h"
#include "audio-capture/capture/testing/yielding_clock.h"
#include "device/audio_backend.h"
#include "device/platform/scripted/scripted_platform.h"
#include "tests/support/tone.h"

namespace ravlin::capture {
namespace {

using namespace std::chrono_literals;
using device::platform::DataFlow;
using device::platform::ScriptedDeviceSetup;
using device::platform::ScriptedPlatform;
using device::platform::ScriptedStream;

// Upper bound on each wait in these tests, so a stalled pipeline fails an assertion instead of
// hanging the run.
constexpr auto kWait = 10s;

using testing::YieldingClock;

// Returns the index-th stream the scripted platform opened, once that stream has started. It spins
// with yield until enough streams exist. It returns null when either wait passes kWait, and
// callers turn that into a failed assertion.
std::shared_ptr<ScriptedStream> wait_stream(ScriptedPlatform& audio, std::size_t index) {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (audio.stream_count() <= index && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    if (audio.stream_count() <= index) return nullptr;
    auto stream = audio.stream(index);
    return stream->wait_started(kWait) ? stream : nullptr;
}

// Members initialise in declaration order, so `audio` exists before `use` is built from it. The
// 44.1 kHz mono microphone has to be resampled and widened, while the speakers already deliver 48
// kHz stereo.
struct ScriptedHarness {
    ScriptedHarness() {
        audio->add_device(ScriptedDeviceSetup::input("USB Mic", 44100, 1));
        audio->add_device(ScriptedDeviceSetup::output("Speakers", 48000, 2));
        audio->set_default(DataFlow::kCapture, "USB Mic");
        audio->set_default(DataFlow::kRender, "Speakers");
        hooks.devices = default_capture_devices();
        hooks.clock = std::make_shared<YieldingClock>();
        hooks.encoder = encoder.function();
        hooks.watchdog_delay = 0ms;
        config.noise_suppression_enabled = false;
        // One-second chunks hold 48000 frames, or 96000 interleaved samples, which the size check
        // after the capture relies on.
        settings.chunk_duration_secs = 1.0;
    }
    std::shared_ptr<ScriptedPlatform> audio = std::make_shared<ScriptedPlatform>();
    device::ScopedAudioPlatform use{audio};
    testing::RecordingEncoder encoder;
    SessionHooks hooks;
    CaptureConfig config;
    ChunkSettings settings;
};

TEST(CaptureScripted, ResamplesTheMicrophoneAndMixesLoopbackAudio) {
    ScriptedHarness h;
    AudioCapture capture(h.hooks);
    auto [tx, rx] = ravlin::unbounded_channel<CaptureEvent>();
    ASSERT_TRUE(capture.start(h.config, std::move(tx), "/nonexistent", h.settings));
    auto mic = wait_stream(*h.audio, 0);
    auto system = wait_stream(*h.audio, 1);
    ASSERT_TRUE(mic && system);
    EXPECT_EQ(mic->call().device_id, "USB Mic");
    EXPECT_EQ(system->call().device_id, "Speakers");

    // 3 s: a 300 Hz tone at 44.1 kHz mono on the microphone, a constant on system audio.
    const std::vector<float> system_block(960, 0.05f);
    // 300 blocks of 10 ms each: 441 mono frames at 44.1 kHz for the microphone, and 960 samples
    // (480 stereo frames at 48 kHz) for system audio. b * 441 is passed as the tone's starting
    // sample so the blocks join up.
    for (std::size_t b = 0; b < 300; ++b) {
        const auto mic_block = test::tone(441, {300}, 0.3, 44100, b * 441);
        ASSERT_TRUE(mic->push_samples<float>(mic_block));
        ASSERT_TRUE(system->push_samples<float>(system_block));
    }
    ASSERT_TRUE(mic->wait_drained(kWait));
    ASSERT_TRUE(system->wait_drained(kWait));
    // Stop once two whole chunks are cut (the rest may still wait in the rings).
    bool second_chunk = false;
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (!second_chunk && std::chrono::steady_clock::now() < deadline) {
        // Events other than ChunkReady are skipped; index 1 is the second chunk cut.
        if (auto e = rx.recv_for(100ms); e && std::holds_alternative<ChunkReady>(*e)) {
            second_chunk = std::get<ChunkReady>(*e).index == 1;
        }
    }
    ASSERT_TRUE(second_chunk);
    capture.stop();

    std::vector<float> mixed;
    for (const auto& c : h.encoder.chunks) {
        mixed.insert(mixed.end(), c.samples.begin(), c.samples.end());
    }
    // Two full chunks are 2 * 96000 samples.
    ASSERT_GE(mixed.size(), 2u * 96000);
    // Left and right carry the same microphone tone plus half the system constant.
    std::size_t crossings = 0;
    const std::size_t frames = mixed.size() / 2;
    const std::size_t first = frames / 2 + 1;
    for (std::size_t i = first; i < frames; ++i) {
        ASSERT_FLOAT_EQ(mixed[2 * i], mixed[2 * i + 1]);
        // 0.025 is the centre the tone swings around, half of the 0.05 constant, so each sign
        // change against it is one crossing. A 300 Hz tone makes two crossings per period.
        if ((mixed[2 * (i - 1)] - 0.025f < 0) != (mixed[2 * i] - 0.025f < 0)) ++crossings;
    }
    // Crossings per second over the checked frames. For example, 48000 frames with 600 crossings
    // gives 600, the rate of a 300 Hz tone; a wrong resampling ratio would shift it beyond ±10.
    EXPECT_NEAR(crossings / (double(frames - first) / 48000.0), 600.0, 10.0);
}

// With system audio off only one stream opens, so stream 0 is the microphone. Its next packet-size
// call fails as invalidated, and that must come back as SourceLost.
TEST(CaptureScripted, UnpluggedMicrophoneIsReportedAsALostSource) {
    ScriptedHarness h;
    h.config.capture_system_audio = false;
    AudioCapture capture(h.hooks);
    auto [tx, rx] = ravlin::unbounded_channel<CaptureEvent>();
    ASSERT_TRUE(capture.start(h.config, std::move(tx), "/nonexistent", h.settings));
    auto mic = wait_stream(*h.audio, 0);
    ASSERT_TRUE(mic);
    mic->fail_next(ScriptedStream::Call::kPacketSize,
                   device::platform::StatusCode::kDeviceInvalidated);
    std::optional<std::string> error;
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (!error && std::chrono::steady_clock::now() < deadline) {
        if (auto e = rx.recv_for(100ms); e && std::holds_alternative<SourceLost>(*e)) {
            error = std::get<SourceLost>(*e).message;
        }
    }
    capture.stop();
    ASSERT_TRUE(error);
    // The session puts "Mic stream error: " in front of the stream's end text.
    EXPECT_EQ(*error,
              "Mic stream error: The requested device is no longer available. For example, it has "
              "been unplugged.");
}

// start still returns true with no capture endpoint. The failure arrives as events from the
// capture thread, and the loop below ends when recv returns empty.
TEST(CaptureScripted, NoCaptureEndpointEndsTheCapture) {
    ScriptedHarness h;
    h.audio->remove_device("USB Mic");
    AudioCapture capture(h.hooks);
    auto [tx, rx] = ravlin::unbounded_channel<CaptureEvent>();
    ASSERT_TRUE(capture.start(h.config, std::move(tx), "/nonexistent", h.settings));
    std::vector<CaptureEvent> events;
    while (auto e = rx.recv()) events.push_back(std::move(*e));
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(std::get<Error>(events[1]).message,
              "Failed to create microphone stream: No microphone device available");
    EXPECT_EQ(capture.state(), CaptureState::Idle);
    capture.stop();
}

}  // namespace
}  // namespace ravlin::capture
