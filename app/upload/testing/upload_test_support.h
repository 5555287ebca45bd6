// Test support of the upload unit: real MP3 chunk bytes (log lines: test::LogCapture).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio-capture/encoding/mp3.h"
#include "common/log.h"
#include "tests/support/log_capture.h"
#include "tests/support/tone.h"

namespace ravlin::app::testing {

// A complete MP3 stream of `seconds` of a 440 Hz tone, 48 kHz stereo, from our LAME encoder.
inline std::vector<std::uint8_t> mp3_chunk(double seconds, float amplitude = 0.3f) {
    auto encoder = ravlin::capture::Mp3Encoder::create({48000, 128, 2});
    EXPECT_TRUE(encoder.has_value());
    const auto frames = static_cast<std::size_t>(seconds * 48000);
    const auto samples = test::tone(frames, {440, 440}, amplitude);
    auto bytes = ravlin::capture::encode_mp3(*encoder, samples);
    EXPECT_TRUE(bytes.has_value());
    return bytes.value_or(std::vector<std::uint8_t>{});
}

}  // namespace ravlin::app::testing
