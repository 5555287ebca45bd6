/*
 * Checks AppError against tables of expected codes, display texts, causes and debug forms. The
 * first test walks one row per kind in enum order and counts the rows, so adding, removing or
 * reordering a kind breaks it. The other tests cover empty and extreme inputs, the Io context, the
 * payload accessors, implicit conversion inside std::expected, and the debug strings.
 */
#include "app/app_error.h"

#include <gtest/gtest.h>

namespace ravlin::app {
namespace {

using capture::CaptureError;
using K = AppError::Kind;

TEST(AppError, EveryKindHasItsCodeDisplayTextAndCause) {
    // The expected texts rely on the platform's message for EACCES being "Permission denied".
    std::error_code eacces(EACCES, std::system_category());
    struct Row {
        AppError error;
        K kind{};
        const char* code{};
        const char* display{};
        std::optional<std::string> cause;
    };
    // The rows are listed in the enum's order, and the loop compares each kind's numeric value
    // with its row index.
    const Row rows[] = {
        {AppError(CaptureError::already_recording()), K::AudioCapture, "AUDIO_CAPTURE",
         "Audio capture error: Recording is already active", "Recording is already active"},
        {AppError(eacces), K::Io, "IO", "IO error: Permission denied", "Permission denied"},
        {AppError(json::Error{"missing field `email`"}), K::Serialization, "SERIALIZATION",
         "Serialization error: missing field `email`", "missing field `email`"},
        {AppError::http("connection refused"), K::Http, "HTTP", "HTTP error: connection refused",
         "connection refused"},
        {AppError::database("store is locked"), K::Database, "DATABASE",
         "Database error: store is locked", std::nullopt},
        {AppError::auth("Token expired"), K::Auth, "AUTH", "Authentication error: Token expired",
         std::nullopt},
        {AppError::recording("busy"), K::Recording, "RECORDING", "Recording error: busy",
         std::nullopt},
        {AppError::settings("Failed to get app directories"), K::Settings, "SETTINGS",
         "Settings error: Failed to get app directories", std::nullopt},
        {AppError::channel("closed"), K::Channel, "CHANNEL", "Channel error: closed", std::nullopt},
        {AppError::api(404, "not found"), K::Api, "API", "API error (404): not found",
         std::nullopt},
    };
    int index = 0;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.display);
        // Checks the stable numbering: the nth row must hold kind n.
        EXPECT_EQ(static_cast<int>(r.error.kind()), index++);
        EXPECT_EQ(r.error.kind(), r.kind);
        EXPECT_STREQ(r.error.code(), r.code);
        EXPECT_EQ(r.error.display(), r.display);
        EXPECT_EQ(r.error.cause(), r.cause);
        EXPECT_EQ(to_command_error(r.error), (CommandError{r.display, r.code}));
    }
    // Ten rows, one per kind. A new kind needs a row here as well as its cases in app_error.cc.
    EXPECT_EQ(index, 10);
}

TEST(AppError, EdgeCases) {
    // An empty text leaves the display ending in ": ".
    EXPECT_EQ(to_command_error(AppError::recording("")),
              (CommandError{"Recording error: ", "RECORDING"}));
    // The store's own wording is kept after the prefix, unchanged.
    EXPECT_EQ(AppError::database("  database disk image is malformed ").display(),
              "Database error:   database disk image is malformed ");
    // Status and message pass through unchanged at both ends of the uint16 range: 0 with an empty
    // message, and 65535.
    EXPECT_EQ(AppError::api(0, "").display(), "API error (0): ");
    EXPECT_EQ(AppError::api(65535, "x").display(), "API error (65535): x");
    // The Io cause is the I/O error itself; a context goes before its message.
    std::error_code enoent(ENOENT, std::system_category());
    // Exercises the context path of cause(), which gives "<context>: <OS message>".
    AppError io = AppError::io(enoent, "reading /tmp/settings.json");
    ASSERT_NE(io.io_error(), nullptr);
    EXPECT_EQ(*io.io_error(), enoent);
    EXPECT_EQ(io.display(), "IO error: reading /tmp/settings.json: No such file or directory");
    // Auth holds a plain text, so it has neither a cause nor an error code.
    EXPECT_EQ(AppError::auth("x").cause(), std::nullopt);
    EXPECT_EQ(AppError::auth("x").io_error(), nullptr);
    // The wrapped capture error stays reachable.
    AppError wrapped = CaptureError::stream_open("busy");
    ASSERT_NE(wrapped.capture_error(), nullptr);
    EXPECT_EQ(wrapped.capture_error()->kind(), CaptureError::Kind::StreamOpen);
    EXPECT_EQ(AppError::api(503, "down").api_status(), std::optional<std::uint16_t>(503));
}

TEST(AppError, ConvertsImplicitlyInExpected) {
    // std::unexpected of a CaptureError converts to the AppError error through the implicit
    // constructor.
    auto fails = []() -> std::expected<int, AppError> {
        return std::unexpected(CaptureError::not_recording());
    };
    EXPECT_EQ(fails().error().display(), "Audio capture error: Recording is not active");
    auto json_fails = []() -> std::expected<int, AppError> {
        return std::unexpected(json::Error{"bad"});
    };
    EXPECT_EQ(json_fails().error().kind(), K::Serialization);
}

TEST(AppError, DebugForm) {
    // Api's debug form prints literal braces and quotes the message.
    EXPECT_EQ(AppError::api(404, "not found").debug_string(),
              "Api { status: 404, message: \"not found\" }");
    EXPECT_EQ(AppError::settings("s").debug_string(), "Settings(\"s\")");
    EXPECT_EQ(AppError(CaptureError::not_recording()).debug_string(), "AudioCapture(NotRecording)");
    EXPECT_EQ(AppError(json::Error{"e"}).debug_string(), "Serialization(\"e\")");
    // The number is EACCES's errno value, so this expectation depends on the platform's errno
    // numbering.
    EXPECT_EQ(AppError(std::error_code(EACCES, std::system_category())).debug_string(),
              "Io(system:13 \"Permission denied\")");
}

}  // namespace
}  // namespace ravlin::app
