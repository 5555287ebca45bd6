// AppState on scripted capture devices, for the core's tests: one fake microphone, a clock whose
// pauses only yield, an encoder that records chunks without writing files, and JWT-shaped tokens.
#pragma once

#include <sodium.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "audio-capture/capture/audio_capture.h"
#include "audio-capture/capture/testing/fake_devices.h"

namespace ravlin::app::testing {

inline constexpr const char* kCampaign = "0b6c2b58-3b7d-4f0e-8c44-7d2c1e9a5f10";
inline constexpr const char* kUser = "9e2d6a41-1c3b-4c8e-b5f7-3a0d2e6c4b89";

// A JWT-shaped token whose payload is {"sub": <sub>, "exp": <exp>} (no real signature).
inline std::string make_token(const std::string& sub, std::int64_t exp) {
    const std::string payload = R"({"sub":")" + sub + R"(","exp":)" + std::to_string(exp) + "}";
    std::string encoded(
        sodium_base64_encoded_len(payload.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
    sodium_bin2base64(encoded.data(), encoded.size(),
                      reinterpret_cast<const unsigned char*>(payload.data()), payload.size(),
                      sodium_base64_VARIANT_URLSAFE_NO_PADDING);
    encoded.resize(std::strlen(encoded.c_str()));
    return "eyJhbGciOiJub25lIn0." + encoded + ".c2VjcmV0LXNpZ25hdHVyZQ";
}

// Real time, but the capture loop's pauses only yield.
class YieldingClock final : public capture::SessionClock {
  public:
    int64_t wall_epoch_ms() override { return m_system->wall_epoch_ms(); }
    uint64_t monotonic_ms() override { return m_system->monotonic_ms(); }
    void sleep_for(std::chrono::milliseconds) override { std::this_thread::yield(); }
    void yield() override { std::this_thread::yield(); }

  private:
    std::shared_ptr<capture::SessionClock> m_system = capture::system_session_clock();
};

struct ScriptedCapture {
    ScriptedCapture() {
        auto mic = std::make_shared<capture::testing::FakeEndpoint>(
            "Mic", true, capture::EndpointFormat{48000, 2});
        devices->endpoints = {mic};
        devices->default_input = mic;
        hooks.devices = devices;
        hooks.clock = std::make_shared<YieldingClock>();
        hooks.encoder = encoder.function();
        hooks.watchdog_delay = std::chrono::milliseconds(0);
    }
    std::shared_ptr<capture::AudioCapture> make() const {
        return std::make_shared<capture::AudioCapture>(hooks);
    }
    std::shared_ptr<capture::testing::FakeDevices> devices =
        std::make_shared<capture::testing::FakeDevices>();
    capture::testing::RecordingEncoder encoder;
    capture::SessionHooks hooks;
};

}  // namespace ravlin::app::testing
