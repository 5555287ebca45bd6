// The capture engine's error. Produced by the capture handle, the resampler, the encoder and the
// system-audio lookup; the recorder core wraps it into app::AppError and shows its display text.
#pragma once

#include <string>
#include <string_view>
#include <system_error>

namespace ravlin::capture {

class CaptureError {
  public:
    // In this order (the numbering is stable).
    enum class Kind {
        DeviceEnumeration,  // the device list could not be read
        StreamOpen,         // a capture stream could not be opened
        Capture,            // the microphone stream failed
        SystemCapture,      // the system-audio stream failed
        NoDevice,           // no usable device
        DeviceConfig,  // the device's format is unusable (also the device layer's format errors)
        Resampling,    // the resampler refused its parameters or its input
        Encoding,      // the MP3 encoder failed
        Io,            // a file operation failed; carries the I/O error
        Channel,       // a command or event channel is gone
        NotRecording,  // pause/resume/stop without a running capture
        AlreadyRecording,      // start while a capture runs
        PlatformNotSupported,  // no system-audio capture on this platform
        PermissionDenied,      // the sound server refused access
    };

    static CaptureError device_enumeration(std::string text) {
        return {Kind::DeviceEnumeration, std::move(text)};
    }
    static CaptureError stream_open(std::string text) {
        return {Kind::StreamOpen, std::move(text)};
    }
    static CaptureError capture(std::string text) { return {Kind::Capture, std::move(text)}; }
    static CaptureError system_capture(std::string text) {
        return {Kind::SystemCapture, std::move(text)};
    }
    static CaptureError no_device(std::string text) { return {Kind::NoDevice, std::move(text)}; }
    static CaptureError device_config(std::string text) {
        return {Kind::DeviceConfig, std::move(text)};
    }
    static CaptureError resampling(std::string text) { return {Kind::Resampling, std::move(text)}; }
    static CaptureError encoding(std::string text) { return {Kind::Encoding, std::move(text)}; }
    static CaptureError io(std::error_code error);
    static CaptureError channel(std::string text) { return {Kind::Channel, std::move(text)}; }
    static CaptureError not_recording() { return {Kind::NotRecording, {}}; }
    static CaptureError already_recording() { return {Kind::AlreadyRecording, {}}; }
    static CaptureError platform_not_supported() { return {Kind::PlatformNotSupported, {}}; }
    static CaptureError permission_denied(std::string text) {
        return {Kind::PermissionDenied, std::move(text)};
    }

    [[nodiscard]] Kind kind() const { return m_kind; }
    // The carried text (empty for Io and the three bare kinds).
    [[nodiscard]] const std::string& text() const { return m_text; }
    // The wrapped I/O error: set for Io only. This is also the error's source.
    [[nodiscard]] const std::error_code* source() const {
        return m_kind == Kind::Io ? &m_io : nullptr;
    }

    // "Failed to open audio stream: <text>", "File I/O error: <I/O message>", "Recording is not
    // active", ...
    [[nodiscard]] std::string display() const;
    // Diagnostics only: `StreamOpen("text")`, `Io(system:2 "No such file or directory")`,
    // `NotRecording`.
    [[nodiscard]] std::string debug_string() const;

    bool operator==(const CaptureError&) const = default;

  private:
    CaptureError(Kind kind, std::string text) : m_kind(kind), m_text(std::move(text)) {}

    Kind m_kind;
    std::string m_text;
    std::error_code m_io;
};

// The variant's name ("DeviceEnumeration", ...).
const char* kind_name(CaptureError::Kind kind);

// The display text.
inline std::string to_string(const CaptureError& error) { return error.display(); }

// Quotes a text for a debug form: double quotes, with \" \\ \n \r \t and \u{..} for other controls.
std::string debug_quote(std::string_view text);

}  // namespace ravlin::capture
