/*
 * Turns a Status into log text: message_of gives each StatusCode a fixed English message, and
 * describe joins that message, the sound server's detail when there is one, and the code in hex.
 */
#include "device/platform/status.h"

#include <fmt/format.h>

namespace ravlin::device::platform {
namespace {

// The switch names every enumerator; a value cast in from outside the enumeration falls through to
// the generic text after it.
const char* message_of(StatusCode code) {
    switch (code) {
        case StatusCode::kOk:
            return "The operation completed successfully";
        case StatusCode::kFalse:
            return "The operation completed with nothing to do";
        case StatusCode::kBufferEmpty:
            return "The capture buffer holds no packet";
        case StatusCode::kFail:
            return "Unspecified error";
        case StatusCode::kInvalidArg:
            return "The parameter is incorrect";
        case StatusCode::kOutOfMemory:
            return "Not enough resources are available";
        case StatusCode::kNotFound:
            return "Element not found";
        case StatusCode::kNotInitialized:
            return "The audio client has not been initialized";
        case StatusCode::kAlreadyInitialized:
            return "The audio client has already been initialized";
        case StatusCode::kWrongEndpointType:
            return "The endpoint does not support this stream direction";
        case StatusCode::kDeviceInvalidated:
            return "The audio device has been invalidated";
        case StatusCode::kUnsupportedFormat:
            return "The requested audio format is not supported";
        case StatusCode::kDeviceInUse:
            return "The audio device is in use";
        case StatusCode::kServiceNotRunning:
            return "The sound server is not running";
        case StatusCode::kTimeout:
            return "The sound server did not answer in time";
    }
    // Reached only for integers that match no enumerator, e.g. a raw code cast to StatusCode.
    return "Unknown error";
}

}  // namespace

std::string describe(const Status& status) {
    // Reading the signed value as unsigned prints failures in their usual form, e.g. kNotFound as
    // 0x80070490 rather than a negative number.
    const auto code = static_cast<std::uint32_t>(status.value());
    if (status.detail.empty()) return fmt::format("{} (0x{:08X})", message_of(status.code), code);
    // With detail "no such name" and kNotFound this yields "Element not found: no such name
    // (0x80070490)".
    return fmt::format("{}: {} (0x{:08X})", message_of(status.code), status.detail, code);
}

}  // namespace ravlin::device::platform
