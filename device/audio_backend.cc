/*
 * Chooses and holds the process-wide audio platform for the device layer.
 * make_default_audio_platform returns the PulseAudio platform when RAVLIN_HAVE_PULSE is defined;
 * otherwise it returns a platform whose enumerator answers every call with kServiceNotRunning.
 * audio_platform() builds that default lazily under g_mutex. set_audio_platform and
 * ScopedAudioPlatform replace it under the same mutex, and endpoint_enumerator asks whichever
 * platform is current at the moment of the call.
 */
#include "device/audio_backend.h"

#include <mutex>
#include <utility>

#ifdef RAVLIN_HAVE_PULSE
#include "device/platform/pulse/pulse_platform.h"
#endif

namespace ravlin::device {
namespace {

// Stands in when no sound-server backend is built in: every call reports the server missing.
class NoServerEnumerator final : public platform::DeviceEnumerator {
  public:
    platform::Status enum_audio_endpoints(platform::DataFlow, std::uint32_t,
                                          std::shared_ptr<platform::DeviceCollection>&) override {
        return {platform::StatusCode::kServiceNotRunning, "no sound-server backend is built in"};
    }
    platform::Status get_default_audio_endpoint(platform::DataFlow, platform::Role,
                                                std::shared_ptr<platform::Device>&) override {
        return {platform::StatusCode::kServiceNotRunning, "no sound-server backend is built in"};
    }
};

class NoServerPlatform final : public platform::AudioPlatform {
  public:
    std::shared_ptr<platform::DeviceEnumerator> device_enumerator() override {
        return m_enumerator;
    }

  private:
    std::shared_ptr<platform::DeviceEnumerator> m_enumerator =
        std::make_shared<NoServerEnumerator>();
};

std::mutex g_mutex;
// Null until first use, or after nullptr is installed; audio_platform() then builds the default
// again.
std::shared_ptr<platform::AudioPlatform> g_platform;

}  // namespace

std::shared_ptr<platform::AudioPlatform> make_default_audio_platform() {
#ifdef RAVLIN_HAVE_PULSE
    return platform::make_pulse_platform();
#else
    return std::make_shared<NoServerPlatform>();
#endif
}

std::shared_ptr<platform::AudioPlatform> audio_platform() {
    std::lock_guard lock(g_mutex);
    if (!g_platform) g_platform = make_default_audio_platform();
    return g_platform;
}

void set_audio_platform(std::shared_ptr<platform::AudioPlatform> platform) {
    std::lock_guard lock(g_mutex);
    g_platform = std::move(platform);
}

std::shared_ptr<platform::DeviceEnumerator> endpoint_enumerator() {
    return audio_platform()->device_enumerator();
}

ScopedAudioPlatform::ScopedAudioPlatform(std::shared_ptr<platform::AudioPlatform> platform) {
    std::lock_guard lock(g_mutex);
    // Saving the old platform and installing the new one happen under one lock, so no other thread
    // sees the slot in between.
    m_previous = std::exchange(g_platform, std::move(platform));
}

// If no platform existed when the guard was built, this restores nullptr, and the next use builds
// a fresh default.
ScopedAudioPlatform::~ScopedAudioPlatform() { set_audio_platform(std::move(m_previous)); }

}  // namespace ravlin::device
