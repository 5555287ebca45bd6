// Health of the system-audio stream of one capture, judged on the capture loop's own clock: no
// data at all after a while, or only silence for ~10 s. Each finding is made at most once.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>

namespace ravlin::capture {

// The no-data report waits for this many loop turns...
inline constexpr uint64_t kNoDataTurns = 250;
// ...and this much capture time: a monitor source can take ~2 s to deliver its first packet.
inline constexpr uint64_t kNoDataMs = 5000;
// A run of this many system samples (as the stream gives them) in blocks whose level is below
// kSilenceRms counts as silence.
inline constexpr std::size_t kSilenceRunSamples = 480000;
inline constexpr float kSilenceRms = 1e-4f;
// When the loop first looks whether the stream has delivered anything (a log line only).
inline constexpr std::chrono::milliseconds kFirstDataWatchdog{3000};

enum class SystemAudioFinding {
    NoFirstData,  // nothing after the watchdog delay: log a warning
    NoData,       // nothing after kNoDataTurns and kNoDataMs: report "no_data"
    Silent,       // only silence for kSilenceRunSamples: report "silent_data"
};

// Used by the capture thread only.
class SystemAudioHealth {
  public:
    explicit SystemAudioHealth(std::chrono::milliseconds watchdog_delay = kFirstDataWatchdog)
        : m_watchdog_ms(static_cast<uint64_t>(watchdog_delay.count())) {}

    // A pass that drained audio: `block` is what the system stream gave in it (possibly nothing),
    // `turns` the loop's turn counter, `mono_ms` the capture time. At most one finding per call
    // (a later call makes the next one).
    std::optional<SystemAudioFinding> pass(std::span<const float> block, uint64_t turns,
                                           uint64_t mono_ms);
    // An idle turn: only the watchdog is looked at.
    std::optional<SystemAudioFinding> idle(uint64_t mono_ms);

    [[nodiscard]] uint64_t total_samples() const { return m_total; }

  private:
    std::optional<SystemAudioFinding> watchdog(uint64_t mono_ms);

    uint64_t m_watchdog_ms;
    uint64_t m_total = 0;
    std::size_t m_silence_run = 0;
    bool m_watchdog_done = false;
    bool m_no_data_reported = false;
    bool m_silence_reported = false;
};

}  // namespace ravlin::capture
