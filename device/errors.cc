/*
 * Builds the display texts of the device-layer error values. The DeviceGone kinds of the
 * mix-format, open-stream and runtime errors share one sentence. Each Backend kind prefixes its
 * description through backend_text.
 */
#include "device/errors.h"

namespace ravlin::device {
namespace {

constexpr const char* kDeviceGoneText =
    "The requested device is no longer available. For example, it has been unplugged.";

std::string backend_text(const std::string& description) {
    return "A backend-specific error has occurred: " + description;
}

}  // namespace

std::string BackendError::to_string() const { return backend_text(description); }

// Only Backend falls out of the switch to use description; the other kinds ignore it.
std::string MixFormatError::to_string() const {
    switch (kind) {
        case Kind::DeviceGone:
            return kDeviceGoneText;
        case Kind::StreamTypeUnsupported:
            return "The requested stream type is not supported by the device.";
        case Kind::Backend:
            break;
    }
    return backend_text(description);
}

std::string OpenStreamError::to_string() const {
    switch (kind) {
        case Kind::DeviceGone:
            return kDeviceGoneText;
        case Kind::FormatUnsupported:
            return "The requested stream configuration is not supported by the device.";
        case Kind::Backend:
            break;
    }
    return backend_text(description);
}

// The switch has a single case, so the fixed text is returned whatever kind holds.
std::string StreamControlError::to_string() const {
    switch (kind) {
        case Kind::DeviceGone:
            break;
    }
    return "the device associated with the stream is no longer available";
}

// Any kind other than DeviceGone takes the backend text.
std::string StreamRuntimeError::to_string() const {
    if (kind == Kind::DeviceGone) return kDeviceGoneText;
    return backend_text(description);
}

}  // namespace ravlin::device
