// The audio device list of the device picker: every usable input, then every usable output.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "audio-capture/capture_error.h"
#include "common/json.h"

namespace ravlin::capture {

enum class DeviceType : std::uint8_t { Input, Output };

// "input" / "output"
std::string_view to_string(DeviceType type);

struct AudioDeviceInfo {
    std::string
        id;  // the endpoint's name: there is no other identifier (the microphone setting stores it)
    std::string name;
    DeviceType device_type = DeviceType::Input;
    bool is_default = false;  // name equals the default endpoint's name of the same data flow
    std::uint32_t sample_rate = 0;
    std::uint16_t channels = 0;

    bool operator==(const AudioDeviceInfo&) const = default;
};

// {"id","name","device_type","is_default","sample_rate","channels"} in this order.
json::Value to_json(const AudioDeviceInfo& info);

// Inputs first, then outputs, each in enumeration order; endpoints whose name cannot be read are
// left out. Errors: DeviceEnumeration; DeviceConfig when any listed endpoint's format cannot be
// read (never a partial list). Runs on the caller's thread; asks the sound server.
std::expected<std::vector<AudioDeviceInfo>, CaptureError> list_audio_devices();

}  // namespace ravlin::capture
