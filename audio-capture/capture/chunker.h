// Cuts the mixed 48 kHz stereo stream into numbered chunks of a fixed length, handed on in pieces
// of a second as the audio comes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "audio-capture/types.h"

namespace ravlin::capture {

// The chunk length a capture uses for a stored setting: the setting itself when it holds at least
// one whole frame at the engine's rate and at most 900 s (the longest the settings offer), 900 s
// for longer ones, and the default 150 s for zero, negative, NaN, infinite and
// shorter-than-a-frame values.
double effective_chunk_duration(double chunk_duration_secs);

// Used only on the capture thread. Lengths are whole frames: the chunk holds
// trunc(sample_rate * chunk_duration_secs) frames, the overlap trunc(overlap_secs * sample_rate)
// frames (saturating; NaN and negative give 0), a piece one second (sample_rate frames). With a
// chunk length of 0 nothing is cut before flush(). A chunk after the first begins with the overlap
// (when shorter than the chunk before): its first piece starts with it.
class Chunker {
  public:
    Chunker(std::optional<EventSender> events, double chunk_duration_secs, double overlap_secs,
            uint32_t sample_rate = kOutputSampleRate, uint16_t channels = kOutputChannels);

    // Appends mixed samples; gives every piece that is now complete, in order: each second of a
    // chunk, and at a chunk's cut its last piece (what is left since its last whole second),
    // announced by ChunkReady with the whole chunk's duration before it is returned.
    std::vector<ChunkPiece> push(std::span<const float> samples);

    // The last piece of the final chunk (everything pending), announced by ChunkReady; none when
    // the chunk holds no sample.
    std::optional<ChunkPiece> flush();

    [[nodiscard]] uint64_t chunk_samples() const { return m_chunk_samples; }
    [[nodiscard]] uint64_t overlap_samples() const { return m_overlap_samples; }
    [[nodiscard]] uint32_t next_index() const { return m_next_index; }
    // Samples held back: of the chunk being filled and not yet in a piece.
    [[nodiscard]] std::size_t pending_samples() const { return m_pending.size(); }

  private:
    void append(std::span<const float> samples);
    ChunkPiece take_piece(bool last);
    ChunkPiece cut();

    std::optional<EventSender> m_events;
    std::vector<float> m_pending;  // of the open chunk, not yet in a piece
    std::vector<float> m_recent;   // the open chunk's last samples, up to the overlap
    uint64_t m_chunk_samples;
    uint64_t m_overlap_samples;
    std::size_t m_piece_samples;
    uint64_t m_filled = 0;  // samples of the open chunk from the stream (its overlap not counted)
    uint64_t m_total = 0;   // samples of the open chunk, the overlap counted
    uint32_t m_sample_rate;
    uint16_t m_channels;
    uint32_t m_next_index = 0;
};

}  // namespace ravlin::capture
