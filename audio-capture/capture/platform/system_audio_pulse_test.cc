// The lookup, the probe and the device list on a real (private) PulseAudio daemon.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "audio-capture/capture/platform/device_list.h"
#include "audio-capture/capture/platform/system_audio.h"
#include "device/audio_backend.h"
#include "device/capture_stream.h"
#include "tests/support/pulse_daemon.h"

namespace ravlin::capture {
namespace {

// A daemon of its own and a device layer connected to it (made after PULSE_SERVER is set).
class PulseSystemAudioTest : public ::testing::Test {
  protected:
    void start(test::PulseDaemonOptions options = {}) {
        auto daemon = test::PulseDaemon::start(std::move(options));
        ASSERT_TRUE(daemon.has_value()) << daemon.error();
        m_daemon = std::move(*daemon);
        m_use.emplace(device::make_default_audio_platform());
        wake_sink();
    }
    void TearDown() override {
        m_awake.reset();
        m_use.reset();
        m_daemon.reset();
    }

    // An idle null sink renders in blocks of its longest latency (2 s), so a loopback stream opened
    // on it may wait that long for its first data, as long as the probe itself. A low-latency
    // stream kept open on its monitor wakes it, as a sound card would be.
    void wake_sink() {
        auto output = device::default_output_endpoint();
        ASSERT_TRUE(output.has_value());
        auto delivered = std::make_shared<std::atomic<bool>>(false);
        auto stream = device::open_capture_stream<float>(
            *output, {device::BufferSize::default_size(), 48000, 2}, device::SampleType::F32,
            [delivered](std::span<const float>, const device::StreamTimestamps&) {
                delivered->store(true);
            },
            [](const device::StreamRuntimeError&) {});
        ASSERT_TRUE(stream.has_value()) << stream.error().to_string();
        ASSERT_TRUE(stream->play().has_value());
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!delivered->load() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ASSERT_TRUE(delivered->load());
        m_awake.emplace(std::move(*stream));
    }

    std::unique_ptr<test::PulseDaemon> m_daemon;
    std::optional<device::ScopedAudioPlatform> m_use;
    std::optional<device::CaptureStream> m_awake;
};

TEST_F(PulseSystemAudioTest, ProbeHearsTheSinkThroughItsLoopback) {
    start();  // a 1 kHz tone plays into the null sink
    auto found = system_audio_device();
    ASSERT_TRUE(found.has_value()) << found.error().display();
    EXPECT_EQ(found->first.name().value_or(""), "Ravlin Test Output");
    EXPECT_TRUE(device::supports_output(found->first));
    EXPECT_EQ(found->second.sample_rate, 48000u);
    EXPECT_EQ(found->second.channels, 2);

    auto outcome = listen_system_audio();
    ASSERT_TRUE(outcome.has_value()) << outcome.error().display();
    EXPECT_EQ(*outcome, ProbeOutcome::Sound) << m_daemon->log_text();
}

TEST_F(PulseSystemAudioTest, ProbeIsSilentWhenNothingPlays) {
    test::PulseDaemonOptions options;
    options.sink_tone_hz = 0;
    start(options);
    auto outcome = listen_system_audio();
    ASSERT_TRUE(outcome.has_value()) << outcome.error().display();
    EXPECT_EQ(*outcome, ProbeOutcome::Silent);
}

TEST_F(PulseSystemAudioTest, LookupPrefersAStereoMixInput) {
    test::PulseDaemonOptions options;
    // A real capture endpoint (not a monitor) that carries what the sink plays.
    options.extra_commands = {
        "load-module module-remap-source master=ravlin_sink.monitor source_name=stereo_mix "
        "source_properties='device.description=\"Stereo Mix\"'"};
    start(options);
    auto found = system_audio_device();
    ASSERT_TRUE(found.has_value()) << found.error().display();
    EXPECT_EQ(found->first.name().value_or(""), "Stereo Mix");
    EXPECT_TRUE(device::supports_input(found->first));

    auto outcome = listen_system_audio();
    ASSERT_TRUE(outcome.has_value()) << outcome.error().display();
    EXPECT_EQ(*outcome, ProbeOutcome::Sound);
}

TEST_F(PulseSystemAudioTest, DeviceListShowsTheServersEndpoints) {
    start();
    auto devices = list_audio_devices();
    ASSERT_TRUE(devices.has_value()) << devices.error().display();
    const AudioDeviceInfo mic{
        "Ravlin Test Microphone", "Ravlin Test Microphone", DeviceType::Input, true, 48000, 1};
    const AudioDeviceInfo output{
        "Ravlin Test Output", "Ravlin Test Output", DeviceType::Output, true, 48000, 2};
    ASSERT_EQ(devices->size(), 2u);  // the sink's monitor is no capture endpoint
    EXPECT_EQ((*devices)[0], mic);
    EXPECT_EQ((*devices)[1], output);
}

}  // namespace
}  // namespace ravlin::capture
