#pragma once
// Which platform backs the device layer. Production uses the first compiled-in backend of the
// priority list (PulseAudio; it also serves PipeWire through pipewire-pulse). Tests install the
// scripted backend (device/platform/scripted/scripted_platform.h) before they touch the layer:
//
//   auto scripted = std::make_shared<ravlin::device::platform::ScriptedPlatform>();
//   ravlin::device::ScopedAudioPlatform use(scripted);
//
// Endpoints and streams keep the platform they were made on, so a swap affects later calls only.
// Thread: any; the swap itself is not meant to race with calls of the layer.

#include <memory>

#include "device/platform/core_audio.h"

namespace ravlin::device {

/// The current platform; on first use the production default is made.
std::shared_ptr<platform::AudioPlatform> audio_platform();
/// Installs a platform; nullptr goes back to the production default (made afresh on next use).
void set_audio_platform(std::shared_ptr<platform::AudioPlatform> platform);
/// The production default: PulseAudio when built in, else a platform whose every call reports
/// the sound server as not running.
std::shared_ptr<platform::AudioPlatform> make_default_audio_platform();

/// The process-wide enumerator of the current platform.
std::shared_ptr<platform::DeviceEnumerator> endpoint_enumerator();

/// Installs a platform for the lifetime of the guard and restores the previous one after.
class ScopedAudioPlatform {
  public:
    explicit ScopedAudioPlatform(std::shared_ptr<platform::AudioPlatform> platform);
    ~ScopedAudioPlatform();
    ScopedAudioPlatform(const ScopedAudioPlatform&) = delete;
    ScopedAudioPlatform& operator=(const ScopedAudioPlatform&) = delete;

  private:
    std::shared_ptr<platform::AudioPlatform> m_previous;
};

}  // namespace ravlin::device
