#include "audio-capture/capture/chunker.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace ravlin::capture {
namespace {

constexpr double kMaxChunkSecs = 900.0;

// Truncation that saturates: negative and NaN give 0, too large gives the largest count.
uint64_t saturating_count(double value) {
    if (!(value > 0.0)) return 0;
    if (value >= static_cast<double>(std::numeric_limits<uint64_t>::max())) {
        return std::numeric_limits<uint64_t>::max();
    }
    return static_cast<uint64_t>(value);
}

uint64_t whole_frames_in_samples(double frames, uint16_t channels) {
    const uint64_t count = saturating_count(frames);
    const uint64_t width = std::max<uint64_t>(channels, 1);
    if (count > std::numeric_limits<uint64_t>::max() / width) {
        return std::numeric_limits<uint64_t>::max() / width * width;
    }
    return count * width;
}

}  // namespace

double effective_chunk_duration(double chunk_duration_secs) {
    if (!std::isfinite(chunk_duration_secs) || chunk_duration_secs * kOutputSampleRate < 1.0) {
        return kDefaultChunkSecs;
    }
    return std::min(chunk_duration_secs, kMaxChunkSecs);
}

Chunker::Chunker(std::optional<EventSender> events, double chunk_duration_secs, double overlap_secs,
                 uint32_t sample_rate, uint16_t channels)
    : m_events(std::move(events)),
      m_chunk_samples(whole_frames_in_samples(double(sample_rate) * chunk_duration_secs, channels)),
      m_overlap_samples(whole_frames_in_samples(overlap_secs * double(sample_rate), channels)),
      m_sample_rate(sample_rate),
      m_channels(channels) {}

AudioChunk Chunker::make_chunk(std::vector<float> samples) {
    const double duration = double(samples.size()) /
                            (double(m_sample_rate) * double(std::max<uint16_t>(m_channels, 1)));
    if (m_events) m_events->send(ChunkReady{m_next_index, static_cast<float>(duration)});
    AudioChunk chunk{std::move(samples), duration, m_next_index, m_sample_rate, m_channels};
    ++m_next_index;
    return chunk;
}

std::vector<AudioChunk> Chunker::push(std::span<const float> samples) {
    m_pending.insert(m_pending.end(), samples.begin(), samples.end());
    std::vector<AudioChunk> chunks;
    if (m_chunk_samples == 0) return chunks;
    std::size_t taken = 0;
    while (m_pending.size() - taken >= m_chunk_samples) {
        std::vector<float> chunk;
        chunk.reserve(m_tail.size() + m_chunk_samples);
        chunk.insert(chunk.end(), m_tail.begin(), m_tail.end());
        const auto from = m_pending.begin() + static_cast<std::ptrdiff_t>(taken);
        chunk.insert(chunk.end(), from, from + static_cast<std::ptrdiff_t>(m_chunk_samples));
        taken += m_chunk_samples;
        m_tail.clear();
        if (m_overlap_samples < chunk.size() && m_overlap_samples > 0) {
            m_tail.assign(chunk.end() - static_cast<std::ptrdiff_t>(m_overlap_samples),
                          chunk.end());
        }
        chunks.push_back(make_chunk(std::move(chunk)));
    }
    m_pending.erase(m_pending.begin(), m_pending.begin() + static_cast<std::ptrdiff_t>(taken));
    return chunks;
}

std::optional<AudioChunk> Chunker::flush() {
    if (m_pending.empty() && m_tail.empty()) return std::nullopt;
    std::vector<float> chunk = std::move(m_tail);
    chunk.insert(chunk.end(), m_pending.begin(), m_pending.end());
    m_tail.clear();
    m_pending.clear();
    return make_chunk(std::move(chunk));
}

}  // namespace ravlin::capture
