#pragma once
// Error values of the device layer. to_string() gives the display text. Variants named
// DeviceGone mean the endpoint vanished (unplugged, unloaded): re-enumerate. Backend carries the
// system's description of another failure (sound server down, resource exhausted): show or log
// it; a later call may succeed (the layer reconnects to the sound server by itself).

#include <cstdint>
#include <ostream>
#include <string>

namespace ravlin::device {

/// A failure reported by the system.
struct BackendError {
    std::string description;
    [[nodiscard]] std::string to_string() const;
    friend bool operator==(const BackendError&, const BackendError&) = default;
};

/// Failure of input_mix_format / output_mix_format.
struct MixFormatError {
    enum class Kind : std::uint8_t {
        /// The endpoint is gone.
        DeviceGone,
        /// Wrong data flow for the call, or a format the layer cannot express.
        StreamTypeUnsupported,
        /// Any other system failure; see description.
        Backend,
    };
    Kind kind = Kind::Backend;
    std::string description;  // Backend only

    static MixFormatError device_gone() { return {Kind::DeviceGone, {}}; }
    static MixFormatError stream_type_unsupported() { return {Kind::StreamTypeUnsupported, {}}; }
    static MixFormatError backend(std::string d) { return {Kind::Backend, std::move(d)}; }
    [[nodiscard]] std::string to_string() const;
    friend bool operator==(const MixFormatError&, const MixFormatError&) = default;
};

/// Failure of open_capture_stream.
struct OpenStreamError {
    enum class Kind : std::uint8_t {
        /// The endpoint is gone.
        DeviceGone,
        /// Sample type, rate or channel count that cannot be asked for (e.g. rate 0).
        FormatUnsupported,
        /// Any other failure (sound server, resources); see description.
        Backend,
    };
    Kind kind = Kind::Backend;
    std::string description;  // Backend only

    static OpenStreamError device_gone() { return {Kind::DeviceGone, {}}; }
    static OpenStreamError format_unsupported() { return {Kind::FormatUnsupported, {}}; }
    static OpenStreamError backend(std::string d) { return {Kind::Backend, std::move(d)}; }
    [[nodiscard]] std::string to_string() const;
    friend bool operator==(const OpenStreamError&, const OpenStreamError&) = default;
};

/// Failure of CaptureStream::play: the stream thread has already ended (after an error that
/// went to the error callback). Close the stream and open a new one.
struct StreamControlError {
    enum class Kind : std::uint8_t { DeviceGone };
    Kind kind = Kind::DeviceGone;
    [[nodiscard]] std::string to_string() const;
    friend bool operator==(const StreamControlError&, const StreamControlError&) = default;
};

/// What a running stream reports, once, to its error callback before its thread ends.
struct StreamRuntimeError {
    enum class Kind : std::uint8_t {
        /// The endpoint vanished while the stream ran.
        DeviceGone,
        /// Any other failure (e.g. the sound server went away); see description.
        Backend,
    };
    Kind kind = Kind::Backend;
    std::string description;  // Backend only

    static StreamRuntimeError device_gone() { return {Kind::DeviceGone, {}}; }
    static StreamRuntimeError backend(std::string d) { return {Kind::Backend, std::move(d)}; }
    [[nodiscard]] std::string to_string() const;
    friend bool operator==(const StreamRuntimeError&, const StreamRuntimeError&) = default;
};

// Readable test failures.
inline std::ostream& operator<<(std::ostream& os, const BackendError& e) {
    return os << e.to_string();
}
inline std::ostream& operator<<(std::ostream& os, const MixFormatError& e) {
    return os << e.to_string();
}
inline std::ostream& operator<<(std::ostream& os, const OpenStreamError& e) {
    return os << e.to_string();
}
inline std::ostream& operator<<(std::ostream& os, const StreamControlError& e) {
    return os << e.to_string();
}
inline std::ostream& operator<<(std::ostream& os, const StreamRuntimeError& e) {
    return os << e.to_string();
}

}  // namespace ravlin::device
