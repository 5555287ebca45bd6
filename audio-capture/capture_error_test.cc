/*
 * Checks that every CaptureError factory yields its kind in enum order, with the expected display,
 * debug and to_string texts, and that only the Io kind exposes a source. One table of rows is
 * walked in order, so each row's position must equal its kind's numeric value. A second test
 * checks that carried text goes into the display text unchanged and is escaped in the debug form.
 */
#include "audio-capture/capture_error.h"

#include <gtest/gtest.h>

namespace ravlin::capture {
namespace {

TEST(CaptureError, VariantsInOrderWithDisplayAndDebugTexts) {
    using K = CaptureError::Kind;
    // ENOENT under the system category gives code 2, which is why the Io row's debug text reads
    // system:2 and its display carries the system's message for that code.
    std::error_code enoent(ENOENT, std::system_category());
    struct Row {
        CaptureError error;
        K kind;
        const char* display;
        std::string debug;
    };
    // Rows must stay in enum order: the loop compares each kind's integer value with its row
    // position, so a new kind needs its row at the same place.
    const Row rows[] = {
        {CaptureError::device_enumeration("x"), K::DeviceEnumeration,
         "Failed to enumerate audio devices: x", "DeviceEnumeration(\"x\")"},
        {CaptureError::stream_open("busy"), K::StreamOpen, "Failed to open audio stream: busy",
         "StreamOpen(\"busy\")"},
        {CaptureError::capture("c"), K::Capture, "Audio capture error: c", "Capture(\"c\")"},
        {CaptureError::system_capture("s"), K::SystemCapture, "System audio capture error: s",
         "SystemCapture(\"s\")"},
        {CaptureError::no_device("none"), K::NoDevice, "No audio device found: none",
         "NoDevice(\"none\")"},
        {CaptureError::device_config("fmt"), K::DeviceConfig, "Device configuration error: fmt",
         "DeviceConfig(\"fmt\")"},
        {CaptureError::resampling("r"), K::Resampling, "Resampling error: r", "Resampling(\"r\")"},
        {CaptureError::encoding("e"), K::Encoding, "MP3 encoding error: e", "Encoding(\"e\")"},
        {CaptureError::io(enoent), K::Io, "File I/O error: No such file or directory",
         "Io(system:2 \"No such file or directory\")"},
        {CaptureError::channel("gone"), K::Channel, "Channel communication error: gone",
         "Channel(\"gone\")"},
        {CaptureError::not_recording(), K::NotRecording, "Recording is not active", "NotRecording"},
        {CaptureError::already_recording(), K::AlreadyRecording, "Recording is already active",
         "AlreadyRecording"},
        {CaptureError::platform_not_supported(), K::PlatformNotSupported,
         "Platform not supported for system audio capture", "PlatformNotSupported"},
        {CaptureError::permission_denied("p"), K::PermissionDenied, "Permission denied: p",
         "PermissionDenied(\"p\")"},
    };
    int index = 0;
    for (const auto& r : rows) {
        // Tags any failure with the row's display text so the failing row can be found.
        SCOPED_TRACE(r.display);
        EXPECT_EQ(static_cast<int>(r.error.kind()), index++);
        EXPECT_EQ(r.error.kind(), r.kind);
        EXPECT_EQ(r.error.display(), r.display);
        EXPECT_EQ(to_string(r.error), r.display);
        EXPECT_EQ(r.error.debug_string(), r.debug);
        // Only Io has a source: the wrapped I/O error.
        if (r.kind == K::Io) {
            ASSERT_NE(r.error.source(), nullptr);
            EXPECT_EQ(*r.error.source(), enoent);
        } else {
            EXPECT_EQ(r.error.source(), nullptr);
        }
    }
    // Fourteen rows, one per kind; a new kind without a row fails here.
    EXPECT_EQ(index, 14);
}

TEST(CaptureError, TextsAreInsertedUnchangedAndQuotedInDebug) {
    // Empty text still keeps the ": " separator, so display adds no special case for empty input.
    EXPECT_EQ(CaptureError::stream_open("").display(), "Failed to open audio stream: ");
    EXPECT_EQ(CaptureError::capture(" a\"b ").display(), "Audio capture error:  a\"b ");
    EXPECT_EQ(CaptureError::capture("a\"b\\c\nd\x01").debug_string(),
              "Capture(\"a\\\"b\\\\c\\nd\\u{1}\")");
}

}  // namespace
}  // namespace ravlin::capture
