// Cuts the mixed 48 kHz stereo stream into numbered chunks of a fixed length.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "audio-capture/types.h"

namespace ravlin::capture {

// The chunk length a capture uses for a stored setting: the setting itself when it holds at least
// one whole frame at the engine's rate and at most 900 s (the longest the settings offer; a chunk
// is held in memory whole), 900 s for longer ones, and the default 150 s for zero, negative, NaN,
// infinite and shorter-than-a-frame values.
double effective_chunk_duration(double chunk_duration_secs);

// Used only on the capture thread. Lengths are whole frames: the chunk holds
// trunc(sample_rate * chunk_duration_secs) frames, the overlap trunc(overlap_secs * sample_rate)
// frames (saturating; NaN and negative give 0). With a chunk length of 0 nothing is cut before
// flush().
class Chunker {
  public:
    Chunker(std::optional<EventSender> events, double chunk_duration_secs, double overlap_secs,
            uint32_t sample_rate = kOutputSampleRate, uint16_t channels = kOutputChannels);

    // Appends mixed samples; gives every chunk that is now complete, in index order, each
    // announced by ChunkReady before it is returned.
    std::vector<AudioChunk> push(std::span<const float> samples);

    // The final chunk (tail and everything pending), announced by ChunkReady; none when both are
    // empty.
    std::optional<AudioChunk> flush();

    [[nodiscard]] uint64_t chunk_samples() const { return m_chunk_samples; }
    [[nodiscard]] uint64_t overlap_samples() const { return m_overlap_samples; }
    [[nodiscard]] uint32_t next_index() const { return m_next_index; }
    [[nodiscard]] std::size_t pending_samples() const { return m_pending.size(); }

  private:
    AudioChunk make_chunk(std::vector<float> samples);

    std::optional<EventSender> m_events;
    std::vector<float> m_pending;
    std::vector<float> m_tail;
    uint64_t m_chunk_samples;
    uint64_t m_overlap_samples;
    uint32_t m_sample_rate;
    uint16_t m_channels;
    uint32_t m_next_index = 0;
};

}  // namespace ravlin::capture
