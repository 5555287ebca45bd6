#pragma once
// HRESULT-like status codes of the core-audio layer. Sign rule: negative means failure, zero and
// positive mean success (positive values carry information, e.g. kBufferEmpty).

#include <cstdint>
#include <string>
#include <string_view>

namespace ravlin::device::platform {

// k-prefixed and ///-documented, unlike the tree's PascalCase: they mirror HRESULT-style codes.
enum class StatusCode : std::int32_t {
    /// Success.
    kOk = 0,
    /// Success, nothing to report (S_FALSE).
    kFalse = 1,
    /// Capture buffer holds no packet right now; ask for the next packet size again.
    kBufferEmpty = 0x08890001,
    /// Generic failure; the detail text says more.
    kFail = static_cast<std::int32_t>(0x80004005u),
    /// An argument was out of range or inconsistent: a caller bug.
    kInvalidArg = static_cast<std::int32_t>(0x80070057u),
    /// Memory or another resource (file descriptors, threads) ran out.
    kOutOfMemory = static_cast<std::int32_t>(0x8007000Eu),
    /// The object asked for does not exist (e.g. no default endpoint of that data flow).
    kNotFound = static_cast<std::int32_t>(0x80070490u),
    /// The audio client has not been initialised yet.
    kNotInitialized = static_cast<std::int32_t>(0x88890001u),
    /// The audio client was already initialised.
    kAlreadyInitialized = static_cast<std::int32_t>(0x88890002u),
    /// Capture asked on a render endpoint without loopback, or loopback on a capture endpoint.
    kWrongEndpointType = static_cast<std::int32_t>(0x88890003u),
    /// The device is gone (unplugged, unloaded): report it; re-enumerate to find another.
    kDeviceInvalidated = static_cast<std::int32_t>(0x88890004u),
    /// The audio engine refuses the wave format.
    kUnsupportedFormat = static_cast<std::int32_t>(0x88890008u),
    /// The device is held exclusively by someone else.
    kDeviceInUse = static_cast<std::int32_t>(0x8889000Au),
    /// The sound server is not running or the connection to it was lost; a later call reconnects.
    kServiceNotRunning = static_cast<std::int32_t>(0x88890010u),
    /// The sound server did not answer within the layer's time bound.
    kTimeout = static_cast<std::int32_t>(0x800705B4u),
};

/// A status code plus, for failures, the sound server's own text (kept for the log; the code
/// carries the meaning).
struct Status {
    StatusCode code = StatusCode::kOk;
    std::string detail;

    Status() = default;
    Status(StatusCode c)
        : code(c) {}  // NOLINT(google-explicit-constructor): codes read as statuses
    Status(StatusCode c, std::string d) : code(c), detail(std::move(d)) {}

    [[nodiscard]] bool failed() const { return static_cast<std::int32_t>(code) < 0; }
    [[nodiscard]] bool succeeded() const { return !failed(); }
    [[nodiscard]] std::int32_t value() const { return static_cast<std::int32_t>(code); }
    friend bool operator==(const Status& a, StatusCode c) { return a.code == c; }
};

/// The system's description of a status: message text, the server's detail when there is one,
/// and the code, e.g. "The audio device has been invalidated (0x88890004)".
std::string describe(const Status& status);

}  // namespace ravlin::device::platform
