// AppState on scripted capture devices, for the core's tests: one fake microphone, a clock whose
// pauses only yield, an encoder that records chunks without writing files; a user and a campaign
// id that bind a recording to a notebook.
#pragma once

#include <memory>

#include "audio-capture/capture/audio_capture.h"
#include "audio-capture/capture/testing/fake_devices.h"
#include "audio-capture/capture/testing/yielding_clock.h"

namespace ravlin::app::testing {

inline constexpr const char* kCampaign = "0b6c2b58-3b7d-4f0e-8c44-7d2c1e9a5f10";
inline constexpr const char* kUser = "9e2d6a41-1c3b-4c8e-b5f7-3a0d2e6c4b89";

struct ScriptedCapture {
    ScriptedCapture() {
        auto mic = std::make_shared<capture::testing::FakeEndpoint>(
            "Mic", true, capture::EndpointFormat{48000, 2});
        devices->endpoints = {mic};
        devices->default_input = mic;
        hooks.devices = devices;
        hooks.clock = std::make_shared<capture::testing::YieldingClock>();
        hooks.encoder = encoder.function();
        hooks.watchdog_delay = std::chrono::milliseconds(0);
    }
    [[nodiscard]] std::shared_ptr<capture::AudioCapture> make() const {
        return std::make_shared<capture::AudioCapture>(hooks);
    }
    std::shared_ptr<capture::testing::FakeDevices> devices =
        std::make_shared<capture::testing::FakeDevices>();
    capture::testing::RecordingEncoder encoder;
    capture::SessionHooks hooks;
};

}  // namespace ravlin::app::testing
