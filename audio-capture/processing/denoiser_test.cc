/*
 * Checks Denoiser framing and blending against FakeSuppressor, a delay line with gain 0.5 whose
 * lag is known. It then checks that the library suppressor lowers a noise floor and lags its input
 * by the delay it reports. ramp builds inputs whose samples all differ, so any shift or
 * misalignment shows.
 */
#include "audio-capture/processing/denoiser.h"

#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <numbers>
#include <random>

namespace ravlin::capture {
namespace {

// Halves its input after a fixed delay, like a suppressor whose output lags.
class FakeSuppressor final : public NoiseSuppressor {
  public:
    // The line starts with delay zeros, so the first delay outputs are 0 and sample k comes out
    // halved at position k + delay.
    explicit FakeSuppressor(std::size_t delay) : m_line(delay, 0.0f), m_delay(delay) {}
    bool process(std::span<const float, kSuppressorFrame> in,
                 std::span<float, kSuppressorFrame> out) override {
        for (std::size_t j = 0; j < kSuppressorFrame; ++j) {
            m_line.push_back(in[j]);
            out[j] = 0.5f * m_line.front();
            m_line.pop_front();
        }
        return true;
    }
    [[nodiscard]] std::size_t delay_samples() const override { return m_delay; }

  private:
    std::deque<float> m_line;
    std::size_t m_delay;
};

std::vector<float> ramp(std::size_t n, float start = 0.0f) {
    std::vector<float> out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = start + 0.001f * static_cast<float>(i);
    return out;
}

TEST(Denoiser, FramesIn480sAndKeepsTheRest) {
    Denoiser denoiser(0.0f, true, std::make_unique<FakeSuppressor>(0));
    const auto first = ramp(1000);
    auto out = denoiser.process(first);
    ASSERT_EQ(out.size(), 960u);
    EXPECT_EQ(out, std::vector<float>(first.begin(), first.begin() + 960));  // strength 0: dry
    // The 1000 samples gave two frames (960) and left 40 pending. Adding 440 completes a third
    // frame whose first 40 samples are the leftovers, so out[39] is first[999] and out[40] is
    // second[0].
    const auto second = ramp(440, 1.0f);
    out = denoiser.process(second);
    ASSERT_EQ(out.size(), 480u);
    EXPECT_EQ(out[39], first[999]);
    EXPECT_EQ(out[40], second[0]);
    // 100 samples stay short of a frame and are held back.
    EXPECT_TRUE(denoiser.process(ramp(100)).empty());
}

TEST(Denoiser, StrengthBlendsWetWithTheDelayAlignedDryPath) {
    constexpr std::size_t kDelay = 100;
    const auto input = ramp(960);
    struct Case {
        float strength;
        float wet_gain;  // output = wet_gain * input delayed by kDelay
    };
    // For the delayed sample x, strength 0.5 gives 0.5 * (0.5 * x) + 0.5 * x = 0.75 * x. Strength
    // 2 is clamped to 1 and gives the wet 0.5 * x alone.
    for (Case c : {Case{1.0f, 0.5f}, Case{0.5f, 0.75f}, Case{2.0f, 0.5f}}) {
        SCOPED_TRACE(c.strength);
        Denoiser denoiser(c.strength, true, std::make_unique<FakeSuppressor>(kDelay));
        auto out = denoiser.process(input);
        ASSERT_EQ(out.size(), 960u);
        // Both paths lag by the same amount: the blend is a scaled, delayed input (no comb).
        for (std::size_t i = 0; i < out.size(); ++i) {
            // Both the ring and the fake start from zeros, so the first kDelay outputs are silent.
            const float expected = i < kDelay ? 0.0f : c.wet_gain * input[i - kDelay];
            ASSERT_NEAR(out[i], expected, 1e-6f) << i;
        }
    }
    Denoiser clamped_low(-1.0f, true, std::make_unique<FakeSuppressor>(kDelay));
    EXPECT_EQ(clamped_low.strength(), 0.0f);
    // Strength -1 is clamped to 0, which returns the input undelayed even though the suppressor
    // lags by 100.
    EXPECT_EQ(clamped_low.process(input), input);
}

TEST(Denoiser, DenoiseMicSpreadsMonoOrPassesThroughWhenDisabled) {
    Denoiser disabled(1.0f, false, nullptr);
    const std::vector<float> odd = {0.1f, 0.2f, 0.3f};
    // When disabled, the input passes through unchanged, even with an odd sample count.
    EXPECT_EQ(denoise_mic(disabled, odd), odd);

    Denoiser denoiser(0.0f, true, std::make_unique<FakeSuppressor>(0));
    std::vector<float> stereo(960 * 2 + 10);
    for (std::size_t i = 0; i < 960 + 5; ++i) {
        stereo[2 * i] = 0.2f;
        stereo[2 * i + 1] = 0.4f;
    }
    // The 965 stereo frames average to 965 mono samples of 0.3. The denoiser emits two whole
    // frames (960) and holds 5, so 1920 stereo samples come out.
    auto out = denoise_mic(denoiser, stereo);
    ASSERT_EQ(out.size(), 960u * 2);
    for (float v : out) ASSERT_FLOAT_EQ(v, 0.3f);
}

// The library's suppressor: it lowers stationary noise and its output lines up with the dry path.
TEST(WebrtcNoiseSuppressor, ReducesNoiseAndLagsByItsDelay) {
    auto suppressor = create_noise_suppressor();
    ASSERT_NE(suppressor, nullptr);
    const std::size_t delay = suppressor->delay_samples();
    std::mt19937 rng(7);
    std::normal_distribution<float> noise(0.0f, 0.02f);
    constexpr std::size_t kFrames = 300;  // 3 s
    std::vector<float> in(kFrames * kSuppressorFrame);
    std::vector<float> out(in.size());
    double phase = 0.0;
    for (std::size_t i = 0; i < in.size(); ++i) {
        const double t = static_cast<double>(i) / 48000.0;
        // The pitch swings between 100 and 500 Hz three times a second. The phase is accumulated
        // so the sweep stays continuous, and a squared half-wave sine at 4 Hz gates the voice into
        // bursts.
        const double f = 300 + 200 * std::sin(2 * std::numbers::pi * 3 * t);
        phase += 2 * std::numbers::pi * f / 48000.0;
        const double envelope = std::pow(std::max(0.0, std::sin(2 * std::numbers::pi * 4 * t)), 2);
        double voice = 0.0;
        for (int h = 1; h < 10; ++h) voice += std::sin(h * phase) / h;
        // Voice for the second half only, so the first half measures the noise floor.
        in[i] =
            (i >= in.size() / 2 ? 0.25f * static_cast<float>(envelope * voice) : 0.0f) + noise(rng);
    }
    for (std::size_t f = 0; f < kFrames; ++f) {
        ASSERT_TRUE(suppressor->process(std::span<const float, kSuppressorFrame>(
                                            in.data() + f * kSuppressorFrame, kSuppressorFrame),
                                        std::span<float, kSuppressorFrame>(
                                            out.data() + f * kSuppressorFrame, kSuppressorFrame)));
    }
    auto rms = [](const std::vector<float>& v, std::size_t from, std::size_t to) {
        double sum = 0;
        for (std::size_t i = from; i < to; ++i) sum += double(v[i]) * v[i];
        return std::sqrt(sum / static_cast<double>(to - from));
    };
    const std::size_t half = in.size() / 2;
    // The second quarter of the signal holds noise only, and its output RMS must be under half of
    // the input's.
    EXPECT_LT(rms(out, half / 2, half), 0.5 * rms(in, half / 2, half));

    std::size_t best_lag = 0;
    double best = -2.0;
    // Normalized cross-correlation of half a second (24000 samples) of the voiced half against the
    // output shifted by 0 to 999 samples. The best lag should match delay_samples() within 3.
    for (std::size_t lag = 0; lag < 1000; ++lag) {
        double s = 0;
        double a = 0;
        double b = 0;
        for (std::size_t i = half; i < half + 24000; ++i) {
            s += double(in[i]) * out[i + lag];
            a += double(in[i]) * in[i];
            b += double(out[i + lag]) * out[i + lag];
        }
        const double corr = s / std::sqrt(a * b);
        if (corr > best) {
            best = corr;
            best_lag = lag;
        }
    }
    EXPECT_GT(best, 0.9);
    EXPECT_NEAR(static_cast<double>(best_lag), static_cast<double>(delay), 3.0);
}

}  // namespace
}  // namespace ravlin::capture
