// What the capture loop logs on behalf of the stream callbacks and its helpers, and that the
// callbacks themselves log nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "audio-capture/capture/testing/session_harness.h"
#include "common/log.h"
#include "tests/support/log_capture.h"

namespace ravlin::capture {
namespace {

using testing::Harness;
using testing::mic_signal;
using testing::system_signal;

class SessionLogTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ravlin::log::set_sink_for_tests(sink, ravlin::log::Filter::defaults(), false);
    }
    void TearDown() override {
        ravlin::log::set_sink_for_tests(std::make_shared<ravlin::test::LineSink>(),
                                        ravlin::log::Filter::defaults(), false);
    }
    // Runs `deliver` as the stream thread would and checks that it logged nothing.
    void silently(std::function<void()> deliver) {
        h.step([this, deliver = std::move(deliver)] {
            const auto before = sink->lines().size();
            deliver();
            EXPECT_EQ(sink->lines().size(), before) << sink->lines().back();
        });
    }

    std::shared_ptr<ravlin::test::LineSink> sink = std::make_shared<ravlin::test::LineSink>();
    Harness h;
};

TEST_F(SessionLogTest, RingOverflowAndFirstDataAreLoggedByTheLoop) {
    // Twice the ring's capacity in one block from each stream: half of each is refused.
    const std::size_t block = 2 * kSampleRingCapacity;
    silently([&] {
        h.devices->mic->deliver(std::vector<float>(block, 0.01f));
        h.devices->system_stream->deliver(std::vector<float>(block, 0.01f));
    });
    h.command(CaptureCommand::Stop);
    h.run();
    EXPECT_EQ(sink->count(fmt::format("Mic ring buffer overflow: dropped {} of {} samples",
                                      block - kSampleRingCapacity, block)),
              1);
    EXPECT_EQ(sink->count(fmt::format("System audio ring buffer overflow: dropped {} of {} samples",
                                      block - kSampleRingCapacity, block)),
              1);
    EXPECT_EQ(
        sink->count(fmt::format("System audio: first data callback received ({} samples)", block)),
        1);
}

TEST_F(SessionLogTest, WatchdogWarnsOnceOnTheLoopsClockWhenSystemAudioStaysAway) {
    h.hooks.watchdog_delay = std::chrono::milliseconds(3000);
    // 1,600 idle turns of 2 ms: 3.2 s of capture time without system audio.
    for (int i = 0; i < 1600; ++i) h.step([] {});
    h.command(CaptureCommand::Stop);
    h.run();
    EXPECT_EQ(sink->count("System audio: no data received after 3 seconds."), 1);

    Harness fed;
    fed.hooks.watchdog_delay = std::chrono::milliseconds(3000);
    fed.system(system_signal(0, 480));
    for (int i = 0; i < 1600; ++i) fed.step([] {});
    fed.command(CaptureCommand::Stop);
    fed.run();
    EXPECT_EQ(sink->count("System audio: no data received after 3 seconds."), 1);  // still one
}

TEST_F(SessionLogTest, DroppedSystemCarryOverIsLoggedOncePerRecording) {
    for (std::size_t i = 0; i < 6; ++i) h.system(system_signal(i * 48000, 48000));
    h.mic(mic_signal(0, 480));
    for (std::size_t i = 0; i < 6; ++i) h.system(system_signal(i * 48000, 48000));
    h.command(CaptureCommand::Stop);
    h.run();
    EXPECT_EQ(sink->count("System audio is more than 4 s ahead of the microphone"), 1);
}

// Fails on every frame, as the library can; the denoiser then passes the frame through.
class FailingSuppressor final : public NoiseSuppressor {
  public:
    bool process(std::span<const float, kSuppressorFrame> in,
                 std::span<float, kSuppressorFrame> out) override {
        std::ranges::copy(in, out.begin());
        return false;
    }
    [[nodiscard]] std::size_t delay_samples() const override { return 0; }
};

TEST_F(SessionLogTest, NoiseSuppressorThatCannotStartOrFailsIsLoggedOnce) {
    struct Case {
        const char* label;
        std::function<std::unique_ptr<NoiseSuppressor>()> make;
        const char* line;
    };
    const Case cases[] = {
        {"cannot start", [] { return std::unique_ptr<NoiseSuppressor>(); },
         "Noise suppressor could not be started"},
        {"fails on frames", [] { return std::make_unique<FailingSuppressor>(); },
         "Noise suppressor failed on a frame"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Harness run;
        run.config.noise_suppression_enabled = true;
        run.config.suppression_level = 1.0f;
        run.hooks.make_suppressor = c.make;
        for (std::size_t i = 0; i < 5; ++i) run.mic(mic_signal(i * 4800, 4800));
        run.command(CaptureCommand::Stop);
        run.run();
        EXPECT_EQ(sink->count(c.line), 1);
        // The microphone is still recorded, unchanged (mono of the two channels on both).
        const auto recorded = run.recorded();
        ASSERT_EQ(recorded.size(), 5u * 4800 * 2);
        const auto first = mic_signal(0, 1);
        EXPECT_FLOAT_EQ(recorded[0], (first[0] + first[1]) / 2);
    }
}

}  // namespace
}  // namespace ravlin::capture
