/*
 * Turns a CaptureError into text in three forms. kind_name gives the bare enumerator name, and
 * display() gives a readable sentence from a per-kind prefix plus the stored text, or the
 * error_code message for Io. debug_string() gives a compact form such as Encoding("...") whose
 * text is escaped by debug_quote. io() is the factory that stores a std::error_code instead of
 * text.
 */
#include "audio-capture/capture_error.h"

#include <fmt/format.h>

namespace ravlin::capture {

CaptureError CaptureError::io(std::error_code error) {
    // The text stays empty, since display and debug_string read m_io for this kind.
    CaptureError e(Kind::Io, {});
    e.m_io = error;
    return e;
}

const char* kind_name(CaptureError::Kind kind) {
    using K = CaptureError::Kind;
    switch (kind) {
        case K::DeviceEnumeration:
            return "DeviceEnumeration";
        case K::StreamOpen:
            return "StreamOpen";
        case K::Capture:
            return "Capture";
        case K::SystemCapture:
            return "SystemCapture";
        case K::NoDevice:
            return "NoDevice";
        case K::DeviceConfig:
            return "DeviceConfig";
        case K::Resampling:
            return "Resampling";
        case K::Encoding:
            return "Encoding";
        case K::Io:
            return "Io";
        case K::Channel:
            return "Channel";
        case K::NotRecording:
            return "NotRecording";
        case K::AlreadyRecording:
            return "AlreadyRecording";
        case K::PlatformNotSupported:
            return "PlatformNotSupported";
        case K::PermissionDenied:
            return "PermissionDenied";
    }
    // This is reached only for a value outside the listed enumerators, such as a cast integer.
    return "Unknown";
}

std::string CaptureError::display() const {
    using K = Kind;
    switch (m_kind) {
        case K::DeviceEnumeration:
            return "Failed to enumerate audio devices: " + m_text;
        case K::StreamOpen:
            return "Failed to open audio stream: " + m_text;
        case K::Capture:
            return "Audio capture error: " + m_text;
        case K::SystemCapture:
            return "System audio capture error: " + m_text;
        case K::NoDevice:
            return "No audio device found: " + m_text;
        case K::DeviceConfig:
            return "Device configuration error: " + m_text;
        case K::Resampling:
            return "Resampling error: " + m_text;
        case K::Encoding:
            return "MP3 encoding error: " + m_text;
        case K::Io:
            return "File I/O error: " + m_io.message();
        case K::Channel:
            return "Channel communication error: " + m_text;
        // These three kinds ignore m_text and give fixed messages.
        case K::NotRecording:
            return "Recording is not active";
        case K::AlreadyRecording:
            return "Recording is already active";
        case K::PlatformNotSupported:
            return "Platform not supported for system audio capture";
        case K::PermissionDenied:
            return "Permission denied: " + m_text;
    }
    // This gives an empty message for a kind value outside the enumerators.
    return {};
}

std::string debug_quote(std::string_view text) {
    std::string out = "\"";
    // Reading bytes as unsigned char keeps values above 0x7f from turning negative, so c < 0x20
    // matches only control bytes.
    for (unsigned char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    // Doubled braces are fmt's escape for literal { and }, leaving the hex digits
                    // inside them.
                    out += fmt::format("\\u{{{:x}}}", c);
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
    }
    out.push_back('"');
    return out;
}

std::string CaptureError::debug_string() const {
    switch (m_kind) {
        case Kind::NotRecording:
        case Kind::AlreadyRecording:
        case Kind::PlatformNotSupported:
            // Kinds that carry no text print only their name.
            return kind_name(m_kind);
        case Kind::Io:
            // Gives Io(category:value "message"), e.g. Io(generic:2 "...") for a generic-category
            // code 2.
            return fmt::format("Io({}:{} {})", m_io.category().name(), m_io.value(),
                               debug_quote(m_io.message()));
        default:
            // Every kind that carries text prints as its name with the quoted text in parentheses.
            return fmt::format("{}({})", kind_name(m_kind), debug_quote(m_text));
    }
}

}  // namespace ravlin::capture
