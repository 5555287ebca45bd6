#include "device/platform/pulse/pulse_platform.h"

namespace ravlin::device::platform {
namespace {

class PendingEnumerator final : public DeviceEnumerator {
 public:
  Status enum_audio_endpoints(DataFlow, std::uint32_t, std::shared_ptr<DeviceCollection>&) override {
    return {StatusCode::kServiceNotRunning, "backend not ready"};
  }
  Status get_default_audio_endpoint(DataFlow, Role, std::shared_ptr<Device>&) override {
    return {StatusCode::kServiceNotRunning, "backend not ready"};
  }
};

class PendingPlatform final : public AudioPlatform {
 public:
  std::shared_ptr<DeviceEnumerator> device_enumerator() override { return m_enumerator; }

 private:
  std::shared_ptr<DeviceEnumerator> m_enumerator = std::make_shared<PendingEnumerator>();
};

}  // namespace

std::shared_ptr<AudioPlatform> make_pulse_platform() { return std::make_shared<PendingPlatform>(); }

}  // namespace ravlin::device::platform
