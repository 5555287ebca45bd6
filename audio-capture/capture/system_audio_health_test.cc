/*
 * Exercises SystemAudioHealth with fixed 48,000-sample blocks: empty, all zero, and a constant 0.1
 * whose RMS is far above kSilenceRms. Each case builds a fresh tracker and picks the watchdog
 * delay to isolate one finding. A huge delay keeps it out of NoData cases, and zero lets it fire
 * and spend itself at once in silence cases.
 */
#include "audio-capture/capture/system_audio_health.h"

#include <gtest/gtest.h>

#include <vector>

namespace ravlin::capture {
namespace {

using Finding = std::optional<SystemAudioFinding>;

const std::vector<float> kNone;
const std::vector<float> kSilence(48000, 0.0f);
const std::vector<float> kSound(48000, 0.1f);

TEST(SystemAudioHealth, NoDataNeedsBothTheTurnsAndTheCaptureTime) {
    struct Case {
        uint64_t turns{};
        uint64_t mono_ms{};
        Finding expected;
    };
    // Both limits are met with >=, so exactly at the threshold reports, one below either limit
    // does not, and ten times over still reports.
    const Case cases[] = {
        {kNoDataTurns - 1, kNoDataMs, std::nullopt},
        {kNoDataTurns, kNoDataMs - 1, std::nullopt},
        {kNoDataTurns, kNoDataMs, SystemAudioFinding::NoData},
        {10 * kNoDataTurns, 10 * kNoDataMs, SystemAudioFinding::NoData},
    };
    for (const auto& c : cases) {
        SystemAudioHealth health(std::chrono::milliseconds(1'000'000));  // watchdog out of the way
        EXPECT_EQ(health.pass(kNone, c.turns, c.mono_ms), c.expected)
            << c.turns << " turns, " << c.mono_ms << " ms";
    }
}

TEST(SystemAudioHealth, NoDataIsReportedOnceAndNeverAfterAnySample) {
    SystemAudioHealth health(std::chrono::milliseconds(1'000'000));
    EXPECT_EQ(health.pass(kNone, kNoDataTurns, kNoDataMs), SystemAudioFinding::NoData);
    EXPECT_EQ(health.pass(kNone, kNoDataTurns + 1, kNoDataMs + 1), std::nullopt);

    SystemAudioHealth delivered(std::chrono::milliseconds(1'000'000));
    // Two samples at turn 1 put m_total above zero, so no later empty pass can report NoData.
    EXPECT_EQ(delivered.pass(std::vector<float>(2, 0.5f), 1, 0), std::nullopt);
    EXPECT_EQ(delivered.pass(kNone, kNoDataTurns, kNoDataMs), std::nullopt);
}

TEST(SystemAudioHealth, WatchdogLooksOnceAtItsTimeOnIdleAndBusyTurns) {
    SystemAudioHealth idle(std::chrono::milliseconds(3000));
    EXPECT_EQ(idle.idle(2999), std::nullopt);
    EXPECT_EQ(idle.idle(3000), SystemAudioFinding::NoFirstData);
    EXPECT_EQ(idle.idle(9000), std::nullopt);

    SystemAudioHealth busy(std::chrono::milliseconds(3000));
    // pass() consults the watchdog too, and with an empty block m_total is still 0 at 3000 ms.
    EXPECT_EQ(busy.pass(kNone, 1, 3000), SystemAudioFinding::NoFirstData);

    SystemAudioHealth fed(std::chrono::milliseconds(3000));
    EXPECT_EQ(fed.pass(kSound, 1, 100), std::nullopt);
    EXPECT_EQ(fed.idle(3000), std::nullopt);  // data came: nothing to warn about
    EXPECT_EQ(fed.idle(6000), std::nullopt);
}

TEST(SystemAudioHealth, SilenceRunIsReportedOnceAndSoundRestartsIt) {
    // With a zero delay the first call spends the watchdog, and its sound block makes m_total
    // non-zero, so nothing is returned.
    SystemAudioHealth health(std::chrono::milliseconds(0));
    EXPECT_EQ(health.pass(kSound, 1, 0), std::nullopt);
    const std::size_t blocks = kSilenceRunSamples / kSilence.size();  // 10 blocks of 48,000
    uint64_t turn = 2;
    for (std::size_t i = 0; i + 1 < blocks; ++i) {
        ASSERT_EQ(health.pass(kSilence, turn++, 0), std::nullopt) << i;
    }
    // Nine silent blocks made 432,000 samples, one block short of 480,000, and a loud block resets
    // the run to 0.
    ASSERT_EQ(health.pass(kSound, turn++, 0), std::nullopt);  // the run starts again
    for (std::size_t i = 0; i + 1 < blocks; ++i) {
        ASSERT_EQ(health.pass(kSilence, turn++, 0), std::nullopt) << i;
    }
    // The tenth silent block in a row brings the run to exactly 480,000, meeting the threshold.
    EXPECT_EQ(health.pass(kSilence, turn++, 0), SystemAudioFinding::Silent);
    for (std::size_t i = 0; i < 2 * blocks; ++i) {
        ASSERT_EQ(health.pass(kSilence, turn++, 0), std::nullopt) << i;
    }
    // An empty pass neither adds to the run nor ends it.
    SystemAudioHealth gaps(std::chrono::milliseconds(0));
    EXPECT_EQ(gaps.pass(kSound, 1, 0), std::nullopt);
    for (std::size_t i = 0; i + 1 < blocks; ++i) {
        ASSERT_EQ(gaps.pass(kSilence, 2, 0), std::nullopt);
        ASSERT_EQ(gaps.pass(kNone, 2, 0), std::nullopt);
    }
    // Empty blocks skip the level check, so the ten interleaved silent blocks alone reach 480,000.
    // Turn 2 at 0 ms keeps NoData from firing meanwhile.
    EXPECT_EQ(gaps.pass(kSilence, 2, 0), SystemAudioFinding::Silent);
}

}  // namespace
}  // namespace ravlin::capture
