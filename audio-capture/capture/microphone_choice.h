// Which endpoint a capture records its microphone from.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "audio-capture/capture/capture_devices.h"

namespace ravlin::capture {

// The capture endpoint whose name is `wanted`, else (or without a wish) the default capture
// endpoint, else the first capture endpoint. Fails with the text that follows "Failed to create
// microphone stream: " when there is none or the endpoints cannot be listed. Logs its choice.
std::expected<std::shared_ptr<CaptureEndpoint>, std::string> choose_microphone(
    CaptureDevices& devices, const std::optional<std::string>& wanted);

}  // namespace ravlin::capture
