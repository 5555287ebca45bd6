/*
 * Pairs waiting microphone samples with system samples in arrival order. push_system and push_mic
 * append to m_system and m_mic; push_mic also logs each push's size and time in m_arrivals, so the
 * sizes there sum to m_mic.size(). take releases the paired prefix and judges from those times
 * whether unpaired microphone samples have waited long enough. It then trims all three containers
 * by the same count.
 */
#include "audio-capture/processing/jitter_buffer.h"

#include <algorithm>

namespace ravlin::capture {

JitterBuffer::JitterBuffer(std::size_t max_waiting, uint64_t delay_ms)
    : m_max_waiting(max_waiting), m_delay_ms(delay_ms) {}

std::size_t JitterBuffer::push_system(std::span<const float> samples, uint64_t now_ms) {
    if (samples.empty()) return 0;
    m_system_came_ms = now_ms;
    m_system.insert(m_system.end(), samples.begin(), samples.end());
    // With max_waiting 12, pushing 8 and then 8 more drops the oldest 4 and returns 4.
    if (m_system.size() <= m_max_waiting) return 0;
    const std::size_t excess = m_system.size() - m_max_waiting;
    m_system.erase(m_system.begin(), m_system.begin() + static_cast<std::ptrdiff_t>(excess));
    return excess;
}

void JitterBuffer::push_mic(std::span<const float> samples, uint64_t now_ms) {
    if (samples.empty()) return;
    m_mic.insert(m_mic.end(), samples.begin(), samples.end());
    m_arrivals.push_back({samples.size(), now_ms});
}

JitterBuffer::Due JitterBuffer::take(uint64_t now_ms, bool system_gone) {
    Due due;
    std::size_t count = std::min(m_mic.size(), m_system.size());
    if (count < m_mic.size()) {
        // Since when the first microphone sample without a system sample has waited for one.
        std::size_t before = 0;
        uint64_t since = now_ms;
        // Pushes of 4 and 4 with 6 paired: the first push ends at 4, so the first unpaired sample
        // lies in the second push, and since takes that push's time.
        for (const Arrival& a : m_arrivals) {
            if (before + a.samples > count) {
                since = a.at_ms;
                break;
            }
            before += a.samples;
        }
        if (m_system_came_ms) since = std::max(since, *m_system_came_ms);
        // The now_ms >= since check keeps the unsigned subtraction from wrapping when since is
        // later than now_ms.
        if (system_gone || (now_ms >= since && now_ms - since >= m_delay_ms)) {
            count = m_mic.size();
        } else if (m_mic.size() - count > m_max_waiting) {
            count = m_mic.size() - m_max_waiting;
        }
    }
    if (count == 0) return due;

    const auto mic_end = m_mic.begin() + static_cast<std::ptrdiff_t>(count);
    const auto system_end =
        m_system.begin() + static_cast<std::ptrdiff_t>(std::min(count, m_system.size()));
    due.mic.assign(m_mic.begin(), mic_end);
    due.system.assign(m_system.begin(), system_end);
    m_mic.erase(m_mic.begin(), mic_end);
    m_system.erase(m_system.begin(), system_end);
    // Consumes count samples from the arrival log, splitting a push that is only partly taken.
    // last_arrived_ms ends as the time of the last push touched.
    for (std::size_t left = count; left > 0;) {
        Arrival& a = m_arrivals.front();
        due.last_arrived_ms = a.at_ms;
        if (a.samples > left) {
            a.samples -= left;
            break;
        }
        left -= a.samples;
        m_arrivals.pop_front();
    }
    return due;
}

void JitterBuffer::clear() {
    m_system.clear();
    m_mic.clear();
    m_arrivals.clear();
}

}  // namespace ravlin::capture
