#include "audio-capture/processing/resampler.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

#include "tests/support/tone.h"

namespace ravlin::capture {
namespace {

std::vector<float> stereo_constant(std::size_t frames, float left, float right) {
    std::vector<float> out(frames * 2);
    for (std::size_t i = 0; i < frames; ++i) {
        out[2 * i] = left;
        out[2 * i + 1] = right;
    }
    return out;
}

TEST(Resampler, BuffersPartialBlocksAndKeepsTheRemainder) {
    auto resampler = Resampler::create(44100, 48000, 2);
    ASSERT_TRUE(resampler) << resampler.error().display();
    auto first = resampler->process(stereo_constant(300, 0.1f, 0.2f));
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->empty());
    EXPECT_EQ(resampler->buffered_frames(), 300u);
    auto second = resampler->process(stereo_constant(300, 0.1f, 0.2f));
    ASSERT_TRUE(second);
    EXPECT_EQ(second->size() % 2, 0u);
    EXPECT_LE(second->size() / 2, 523u);  // at most one block's worth at 48000/44100
    EXPECT_EQ(resampler->buffered_frames(), 120u);
}

TEST(Resampler, OddInputGoesToChannelZeroFirst) {
    auto resampler = Resampler::create(44100, 48000, 2);
    ASSERT_TRUE(resampler);
    // 959 samples: channel 0 gets 480, channel 1 only 479, so no block yet.
    auto out = resampler->process(std::vector<float>(959, 0.5f));
    ASSERT_TRUE(out);
    EXPECT_TRUE(out->empty());
    EXPECT_EQ(resampler->buffered_frames(), 480u);
    out = resampler->process(std::vector<float>(1, 0.5f));  // sample 0 of this call: channel 0
    ASSERT_TRUE(out);
    EXPECT_TRUE(out->empty());
    out = resampler->process(std::vector<float>(2, 0.5f));  // one more for each channel
    ASSERT_TRUE(out);
    EXPECT_EQ(resampler->buffered_frames(), 2u);
}

// Output lags the input by the converter's delay, which varies with its internal blocking but
// must not drift: the mean lag over the second half of a minute equals that of the first half.
TEST(Resampler, LongRunRatioIsExact) {
    for (uint32_t rate : {44100u, 8000u}) {
        SCOPED_TRACE(rate);
        auto resampler = Resampler::create(rate, 48000, 2);
        ASSERT_TRUE(resampler);
        const std::vector<float> block(std::size_t{333} * 2, 0.1f);
        long long in = 0;
        long long out = 0;
        double lag_sum[2] = {0, 0};
        long long lag_count[2] = {0, 0};
        const long long total = 60LL * rate;
        while (in < total) {
            auto converted = resampler->process(block);
            ASSERT_TRUE(converted);
            in += 333;
            out += static_cast<long long>(converted->size() / 2);
            const long long taken = in - static_cast<long long>(resampler->buffered_frames());
            const double lag = double(taken) * 48000.0 / rate - double(out);
            if (in < 5LL * rate) continue;
            const int half = in < total / 2 ? 0 : 1;
            lag_sum[half] += lag;
            ++lag_count[half];
            ASSERT_GE(lag, 0.0);
            ASSERT_LT(lag, 16384.0);
        }
        EXPECT_NEAR(lag_sum[0] / lag_count[0], lag_sum[1] / lag_count[1], 64.0);
    }
}

// Distinct signals per channel come out on their own channels: a 300 Hz tone on the left, a
// constant on the right; mono sources too.
TEST(Resampler, ChannelsStayInOrder) {
    for (auto [rate, channels] :
         {std::pair{44100u, std::size_t{2}}, std::pair{8000u, std::size_t{1}}}) {
        SCOPED_TRACE(rate);
        auto resampler = Resampler::create(rate, 48000, channels);
        ASSERT_TRUE(resampler);
        const auto wave = test::tone(std::size_t{2} * rate, {300}, 0.5, rate);
        std::vector<float> in(wave.size() * channels);
        for (std::size_t i = 0; i < wave.size(); ++i) {
            in[i * channels] = wave[i];
            if (channels == 2) in[i * channels + 1] = -0.25f;
        }
        auto out = resampler->process(in);
        ASSERT_TRUE(out);
        const std::size_t frames = out->size() / channels;
        ASSERT_GT(frames, 48000u);
        // Skip the converter's start-up; count zero crossings of the tone over the rest.
        const std::size_t from = frames - 48000;
        std::size_t crossings = 0;
        for (std::size_t i = from + 1; i < frames; ++i) {
            if (((*out)[(i - 1) * channels] < 0) != ((*out)[i * channels] < 0)) ++crossings;
        }
        EXPECT_NEAR(static_cast<double>(crossings), 600.0, 2.0);
        if (channels == 2) {
            for (std::size_t i = from; i < frames; ++i) {
                ASSERT_NEAR((*out)[i * 2 + 1], -0.25f, 0.01f) << i;
            }
        }
    }
}

TEST(Resampler, EqualRatesCopyAndBadParametersAreRefused) {
    auto same = Resampler::create(48000, 48000, 2);
    ASSERT_TRUE(same);
    std::vector<float> in = {0.1f, 0.2f, 0.3f};
    EXPECT_EQ(same->process(in).value(), in);
    for (auto [in_rate, channels] : {std::pair{0u, 2u}, std::pair{44100u, 0u}}) {
        auto bad = Resampler::create(in_rate, 48000, channels);
        ASSERT_FALSE(bad);
        EXPECT_EQ(bad.error().kind(), CaptureError::Kind::Resampling);
    }
}

}  // namespace
}  // namespace ravlin::capture
