/*
 * Provides the PulseAudio AudioPlatform: each platform creates one PulseEnumerator along with
 * itself and returns that same enumerator from every device_enumerator() call, so all callers
 * share it.
 */
#include "device/platform/pulse/pulse_platform.h"

#include "device/platform/pulse/pulse_enumerator.h"

namespace ravlin::device::platform {
namespace {

class PulsePlatform final : public AudioPlatform {
  public:
    std::shared_ptr<DeviceEnumerator> device_enumerator() override { return m_enumerator; }

  private:
    std::shared_ptr<PulseEnumerator> m_enumerator = std::make_shared<PulseEnumerator>();
};

}  // namespace

std::shared_ptr<AudioPlatform> make_pulse_platform() { return std::make_shared<PulsePlatform>(); }

}  // namespace ravlin::device::platform
