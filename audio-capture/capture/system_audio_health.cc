/*
 * Tracks the health of one system-audio stream from the capture loop's calls. pass() handles turns
 * that drained audio and idle() handles turns that did not, and both share the one-shot watchdog.
 * Counters and report flags persist across calls, so each finding fires once.
 */
#include "audio-capture/capture/system_audio_health.h"

#include "audio-capture/processing/mix.h"

namespace ravlin::capture {

std::optional<SystemAudioFinding> SystemAudioHealth::watchdog(uint64_t mono_ms) {
    // Once its delay is reached, the watchdog settles for good even when samples came, so
    // NoFirstData can come only from the first call at or after m_watchdog_ms.
    if (m_watchdog_done || mono_ms < m_watchdog_ms) return std::nullopt;
    m_watchdog_done = true;
    if (m_total > 0) return std::nullopt;
    return SystemAudioFinding::NoFirstData;
}

std::optional<SystemAudioFinding> SystemAudioHealth::pass(std::span<const float> block,
                                                          uint64_t turns, uint64_t mono_ms) {
    // This is counted before any check, so this block's samples already rule out NoFirstData and
    // NoData on the same call.
    m_total += block.size();
    if (auto late = watchdog(mono_ms)) return late;
    if (!m_no_data_reported && turns >= kNoDataTurns && m_total == 0 && mono_ms >= kNoDataMs) {
        m_no_data_reported = true;
        return SystemAudioFinding::NoData;
    }
    if (!block.empty() && !m_silence_reported) {
        if (rms(block) < kSilenceRms) {
            m_silence_run += block.size();
        } else {
            m_silence_run = 0;
        }
        if (m_silence_run >= kSilenceRunSamples) {
            m_silence_reported = true;
            return SystemAudioFinding::Silent;
        }
    }
    return std::nullopt;
}

std::optional<SystemAudioFinding> SystemAudioHealth::idle(uint64_t mono_ms) {
    return watchdog(mono_ms);
}

}  // namespace ravlin::capture
