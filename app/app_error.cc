/*
 * Builds, names and renders AppError values. Each kind maps to a fixed code, a display text for
 * the user and a debug form, all read from the variant payload that the constructors stored. The
 * switches take the payload with std::get by kind, so they rely on each kind having been built
 * with its matching payload type; the header's constructors and factories pair them.
 * to_command_error joins display() and code() into a command's error answer.
 */
#include "app/app_error.h"

#include <fmt/format.h>

namespace ravlin::app {

AppError AppError::io(std::error_code error, std::string context) {
    return {Kind::Io, IoPayload{error, std::move(context)}};
}

AppError AppError::api(std::uint16_t status, std::string message) {
    return {Kind::Api, ApiPayload{status, std::move(message)}};
}

// The names are the enumerator spellings, and they feed the default branch of debug_string, e.g.
// Settings("s").
const char* kind_name(AppError::Kind kind) {
    using K = AppError::Kind;
    switch (kind) {
        case K::AudioCapture:
            return "AudioCapture";
        case K::Io:
            return "Io";
        case K::Serialization:
            return "Serialization";
        case K::Http:
            return "Http";
        case K::Database:
            return "Database";
        case K::Auth:
            return "Auth";
        case K::Recording:
            return "Recording";
        case K::Settings:
            return "Settings";
        case K::Channel:
            return "Channel";
        case K::Api:
            return "Api";
    }
    // Reached only for a value outside the enumerators, since every enumerator returns above.
    return "Unknown";
}

const char* AppError::code() const {
    switch (m_kind) {
        case Kind::AudioCapture:
            return "AUDIO_CAPTURE";
        case Kind::Io:
            return "IO";
        case Kind::Serialization:
            return "SERIALIZATION";
        case Kind::Http:
            return "HTTP";
        case Kind::Database:
            return "DATABASE";
        case Kind::Auth:
            return "AUTH";
        case Kind::Recording:
            return "RECORDING";
        case Kind::Settings:
            return "SETTINGS";
        case Kind::Channel:
            return "CHANNEL";
        case Kind::Api:
            return "API";
    }
    return "UNKNOWN";
}

// Io is the only kind whose payload is IoPayload, so a non-null result means the kind is Io.
const std::error_code* AppError::io_error() const {
    const auto* io = std::get_if<IoPayload>(&m_payload);
    return io != nullptr ? &io->error : nullptr;
}

// Database, Auth, Recording, Settings, Channel and Http store a plain string, so each yields it
// here, and Api yields its message. AudioCapture, Io and Serialization yield nullptr.
const std::string* AppError::text() const {
    if (const auto* s = std::get_if<std::string>(&m_payload)) return s;
    if (const auto* api = std::get_if<ApiPayload>(&m_payload)) return &api->message;
    return nullptr;
}

std::optional<std::uint16_t> AppError::api_status() const {
    if (const auto* api = std::get_if<ApiPayload>(&m_payload)) return api->status;
    return std::nullopt;
}

// Only the four wrapping kinds have a cause; Api and the plain-text kinds fall to the default and
// give nullopt.
std::optional<std::string> AppError::cause() const {
    switch (m_kind) {
        case Kind::AudioCapture:
            return std::get<capture::CaptureError>(m_payload).display();
        case Kind::Io: {
            const auto& io = std::get<IoPayload>(m_payload);
            std::string message = io.error.message();
            // With no context the cause is the OS message alone, e.g. "Permission denied".
            if (io.context.empty()) return message;
            // A category without texts of its own (data protection) leaves the context alone.
            return message.empty() ? io.context : io.context + ": " + message;
        }
        case Kind::Serialization:
            return std::get<json::Error>(m_payload).message;
        case Kind::Http:
            return std::get<std::string>(m_payload);
        default:
            return std::nullopt;
    }
}

std::string AppError::display() const {
    switch (m_kind) {
        case Kind::AudioCapture:
            // The four wrapping kinds dereference cause() unchecked; it is never nullopt for them
            // because each has its own case in cause().
            return "Audio capture error: " + *cause();
        case Kind::Io:
            return "IO error: " + *cause();
        case Kind::Serialization:
            return "Serialization error: " + *cause();
        case Kind::Http:
            return "HTTP error: " + *cause();
        case Kind::Database:
            return "Database error: " + std::get<std::string>(m_payload);
        case Kind::Auth:
            return "Authentication error: " + std::get<std::string>(m_payload);
        case Kind::Recording:
            return "Recording error: " + std::get<std::string>(m_payload);
        case Kind::Settings:
            return "Settings error: " + std::get<std::string>(m_payload);
        case Kind::Channel:
            return "Channel error: " + std::get<std::string>(m_payload);
        case Kind::Api: {
            const auto& api = std::get<ApiPayload>(m_payload);
            return fmt::format("API error ({}): {}", api.status, api.message);
        }
    }
    return {};
}

std::string AppError::debug_string() const {
    using capture::debug_quote;
    switch (m_kind) {
        case Kind::AudioCapture:
            return fmt::format("AudioCapture({})",
                               std::get<capture::CaptureError>(m_payload).debug_string());
        case Kind::Io: {
            const auto& io = std::get<IoPayload>(m_payload);
            // The context part is added only when a context was given. EACCES with no context
            // gives Io(system:13 "Permission denied").
            std::string context = io.context.empty() ? "" : ", context: " + debug_quote(io.context);
            return fmt::format("Io({}:{} {}{})", io.error.category().name(), io.error.value(),
                               debug_quote(io.error.message()), context);
        }
        case Kind::Serialization:
            return fmt::format("Serialization({})",
                               debug_quote(std::get<json::Error>(m_payload).message));
        case Kind::Api: {
            const auto& api = std::get<ApiPayload>(m_payload);
            // The doubled braces are fmt escapes that print a literal { and }.
            return fmt::format("Api {{ status: {}, message: {} }}", api.status,
                               debug_quote(api.message));
        }
        default:
            // The default covers Http and the plain-text kinds, all of which store a std::string,
            // so Http prints as Http("...").
            return fmt::format("{}({})", kind_name(m_kind),
                               debug_quote(std::get<std::string>(m_payload)));
    }
}

CommandError to_command_error(const AppError& error) {
    // The message is the user-facing display text, never the debug form.
    return CommandError{error.display(), error.code()};
}

}  // namespace ravlin::app
