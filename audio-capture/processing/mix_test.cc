/*
 * Checks the soft-clip curve, the mix's length and sums, the RMS cap, and resample_or_copy with
 * and without a resampler.
 */
#include "audio-capture/processing/mix.h"

#include <gtest/gtest.h>

#include <cmath>

namespace ravlin::capture {
namespace {

TEST(SoftClip, KeepsSmallValuesAndBendsLargeOnes) {
    EXPECT_EQ(soft_clip(0.4f), 0.4f);
    EXPECT_EQ(soft_clip(-0.49f), -0.49f);
    // 0.8 lies 0.3 past the knee: 0.5 + 0.5 * tanh(0.3) is about 0.5 + 0.5 * 0.2913 = 0.6456.
    EXPECT_NEAR(soft_clip(0.8f), 0.5f + 0.5f * std::tanh(0.3f), 1e-6f);
    EXPECT_NEAR(soft_clip(0.8f), 0.6456f, 1e-4f);
    EXPECT_NEAR(soft_clip(-0.8f), -0.6456f, 1e-4f);
    EXPECT_LT(soft_clip(1e6f), 1.0f);
    EXPECT_GT(soft_clip(-1e6f), -1.0f);
    EXPECT_TRUE(std::isnan(soft_clip(std::nanf(""))));
}

TEST(Mix, AddsTheScaledSourcesAndRunsOutOnTheMicrophone) {
    const std::vector<float> mic = {0.1f, 0.2f, 0.3f, 0.4f};
    const std::vector<float> system = {0.4f, -0.4f};
    const auto out = mix(mic, 0.5f, system, 0.5f);
    ASSERT_EQ(out.size(), 4u);
    // All sums stay below 0.5 in magnitude, so soft_clip leaves them unchanged. Indices 2 and 3
    // lie past the system block and carry the microphone alone.
    EXPECT_FLOAT_EQ(out[0], 0.05f + 0.2f);
    EXPECT_FLOAT_EQ(out[1], 0.1f - 0.2f);
    EXPECT_FLOAT_EQ(out[2], 0.15f);
    EXPECT_FLOAT_EQ(out[3], 0.2f);
    EXPECT_EQ(mix(mic, 2.0f, mic, 2.0f)[3], soft_clip(1.6f));  // loud sums are clipped
    EXPECT_TRUE(mix({}, 1.0f, system, 1.0f).empty());          // system alone gives nothing
}

TEST(Rms, IsTheRootMeanSquareCappedAtOne) {
    EXPECT_EQ(rms({}), 0.0f);
    const std::vector<float> square = {0.5f, -0.5f, 0.5f, -0.5f};
    EXPECT_FLOAT_EQ(rms(square), 0.5f);
    const std::vector<float> ramp = {0.0f, 3.0f, 4.0f};
    EXPECT_EQ(rms(ramp), 1.0f);
}

TEST(ResampleOrCopy, CopiesWithoutAResamplerAndConvertsWithOne) {
    const std::vector<float> block(960, 0.25f);  // 480 stereo frames
    auto copied = resample_or_copy(nullptr, block);
    EXPECT_EQ(copied.samples, block);
    EXPECT_FALSE(copied.error);

    auto resampler = Resampler::create(24000, 48000, 2);
    ASSERT_TRUE(resampler) << resampler.error().display();
    std::size_t out = 0;
    // Each 960-sample block is 480 stereo frames at 24 kHz. Ten of them would become 9600 frames
    // at 48 kHz, and the bound below allows up to 2000 frames still held inside the converter.
    for (int i = 0; i < 10; ++i) {  // 4,800 frames at 24 kHz
        auto converted = resample_or_copy(&*resampler, block);
        ASSERT_FALSE(converted.error);
        ASSERT_EQ(converted.samples.size() % 2, 0u);
        out += converted.samples.size() / 2;
    }
    // About twice as many frames at 48 kHz, less what the converter still holds.
    EXPECT_LE(out, 9600u);
    EXPECT_GE(out, 9600u - 2000u);
}

}  // namespace
}  // namespace ravlin::capture
