// The lookup, the probe and the device list on a real (private) PulseAudio daemon.
#include <gtest/gtest.h>

#include <algorithm>

#include "audio-capture/capture/platform/device_list.h"
#include "audio-capture/capture/platform/system_audio.h"
#include "device/audio_backend.h"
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
    }
    void TearDown() override {
        m_use.reset();
        m_daemon.reset();
    }

    std::unique_ptr<test::PulseDaemon> m_daemon;
    std::optional<device::ScopedAudioPlatform> m_use;
};

TEST_F(PulseSystemAudioTest, ProbeHearsTheSinkThroughItsLoopback) {
    start();  // a 1 kHz tone plays into the null sink
    auto found = find_system_audio_device();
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
    auto found = find_system_audio_device();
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
    const AudioDeviceInfo mic{"Ravlin Test Microphone", "Ravlin Test Microphone", DeviceType::Input, true, 48000, 1};
    const AudioDeviceInfo output{"Ravlin Test Output", "Ravlin Test Output", DeviceType::Output, true, 48000, 2};
    ASSERT_EQ(devices->size(), 2u);  // the sink's monitor is no capture endpoint
    EXPECT_EQ((*devices)[0], mic);
    EXPECT_EQ((*devices)[1], output);
}

}  // namespace
}  // namespace ravlin::capture
