#include "audio-capture/capture/capture_devices.h"

namespace ravlin::capture {

// The device layer is not linked in yet: a capture then reports "No microphone device available".
std::shared_ptr<CaptureDevices> default_capture_devices() { return nullptr; }

}  // namespace ravlin::capture
