// The back end's single error type outside the capture engine, and the error answer of a command.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <variant>

#include "audio-capture/capture_error.h"
#include "common/json.h"

namespace ravlin::app {

class AppError {
  public:
    // In this order (the numbering is stable).
    enum class Kind {
        AudioCapture,   // wraps a capture::CaptureError
        Io,             // wraps an operating-system error (optionally with a context text)
        Serialization,  // wraps a JSON reader/writer error
        Http,           // the HTTP client's description (never with a request URL)
        Database,       // the store's display text
        Auth,
        Recording,
        Settings,
        Channel,
        Api,  // the web service answered with a failing status
    };

    // Conversions from the wrapped errors (implicit, so `std::unexpected(capture_error)` converts).
    AppError(capture::CaptureError error)
        : m_kind(Kind::AudioCapture), m_payload(std::move(error)) {}
    AppError(std::error_code error) : m_kind(Kind::Io), m_payload(IoPayload{error, {}}) {}
    AppError(json::Error error) : m_kind(Kind::Serialization), m_payload(std::move(error)) {}

    // `context` (e.g. the operation and path) is put before the OS message: "<context>: <message>".
    static AppError io(std::error_code error, std::string context = {});
    static AppError http(std::string description) { return {Kind::Http, std::move(description)}; }
    static AppError database(std::string text) { return {Kind::Database, std::move(text)}; }
    static AppError auth(std::string text) { return {Kind::Auth, std::move(text)}; }
    static AppError recording(std::string text) { return {Kind::Recording, std::move(text)}; }
    static AppError settings(std::string text) { return {Kind::Settings, std::move(text)}; }
    static AppError channel(std::string text) { return {Kind::Channel, std::move(text)}; }
    static AppError api(std::uint16_t status, std::string message);

    [[nodiscard]] Kind kind() const { return m_kind; }
    // "AUDIO_CAPTURE", "IO", ... (SCREAMING_SNAKE_CASE, fixed per kind).
    [[nodiscard]] const char* code() const;
    // "IO error: ...", "API error (404): not found", ...
    [[nodiscard]] std::string display() const;
    // The wrapped error's display text for AudioCapture, Io, Serialization and Http; else nullopt.
    [[nodiscard]] std::optional<std::string> cause() const;
    // Diagnostics only, never shown to the user: `Io(...)`, `Api { status: 404, message: "x" }`.
    [[nodiscard]] std::string debug_string() const;

    // Typed access to the payload (nullptr when the kind differs).
    [[nodiscard]] const capture::CaptureError* capture_error() const {
        return std::get_if<capture::CaptureError>(&m_payload);
    }
    [[nodiscard]] const std::error_code* io_error() const;
    [[nodiscard]] const json::Error* json_error() const {
        return std::get_if<json::Error>(&m_payload);
    }
    // The text of the text kinds and Http, the message of Api.
    [[nodiscard]] const std::string* text() const;
    [[nodiscard]] std::optional<std::uint16_t> api_status() const;

  private:
    struct IoPayload {
        std::error_code error;
        std::string context;
    };
    struct ApiPayload {
        std::uint16_t status;
        std::string message;
    };
    using Payload =
        std::variant<capture::CaptureError, IoPayload, json::Error, std::string, ApiPayload>;

    AppError(Kind kind, Payload payload) : m_kind(kind), m_payload(std::move(payload)) {}

    Kind m_kind;
    Payload m_payload;
};

const char* kind_name(AppError::Kind kind);

// The error answer of a failing command.
struct CommandError {
    std::string message;
    std::string code;

    bool operator==(const CommandError&) const = default;
};

// message = the display text, code = the kind's code. Consumes the error.
CommandError to_command_error(const AppError& error);

}  // namespace ravlin::app
