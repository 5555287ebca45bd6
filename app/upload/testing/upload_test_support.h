// Test support of the upload unit: real MP3 chunk bytes (log lines: test::LogCapture).
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include "audio-capture/encoding/mp3.h"
#include "common/log.h"
#include "tests/support/log_capture.h"

namespace ravlin::app::testing {

// A complete MP3 stream of `seconds` of a 440 Hz tone, 48 kHz stereo, from our LAME encoder.
inline std::vector<std::uint8_t> mp3_chunk(double seconds, float amplitude = 0.3f) {
    auto encoder = ravlin::capture::Mp3Encoder::create({48000, 128, 2});
    EXPECT_TRUE(encoder.has_value());
    const auto frames = static_cast<size_t>(seconds * 48000);
    std::vector<float> samples(frames * 2);
    for (size_t i = 0; i < frames; ++i) {
        const float v = amplitude * std::sin(2.0f * std::numbers::pi_v<float> * 440.0f *
                                             static_cast<float>(i) / 48000.0f);
        samples[2 * i] = v;
        samples[2 * i + 1] = v;
    }
    auto bytes = ravlin::capture::encode_mp3(*encoder, samples);
    EXPECT_TRUE(bytes.has_value());
    return bytes.value_or(std::vector<std::uint8_t>{});
}

}  // namespace ravlin::app::testing
