/*
 * Turns the pushed sample stream into numbered chunks handed out in pieces. push() feeds each
 * slice through append(), which keeps the pending piece, the chunk's sample total and a rolling
 * window of its last overlap samples. A piece goes out once a second's worth is pending. cut()
 * ends a chunk when the stream has filled its length: it announces ChunkReady and then seeds the
 * next chunk with the window. flush() closes the open chunk without seeding another.
 */
#include "audio-capture/capture/chunker.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace ravlin::capture {
namespace {

// Upper bound used by effective_chunk_duration only; the constructor's lengths are not clamped by
// it.
constexpr double kMaxChunkSecs = 900.0;

// Truncation that saturates: negative and NaN give 0, too large gives the largest count.
uint64_t saturating_count(double value) {
    if (!(value > 0.0)) return 0;
    if (value >= static_cast<double>(std::numeric_limits<uint64_t>::max())) {
        return std::numeric_limits<uint64_t>::max();
    }
    return static_cast<uint64_t>(value);
}

// Whole frames times channels, so a chunk never ends mid-frame; on overflow it gives the largest
// multiple of the width, e.g. 1e300 frames in stereo gives max - 1. Zero channels counts as one.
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
    // A setting below one frame at the output rate, e.g. 0.5 / 48000 s, falls back to the default,
    // as do NaN and infinities; a product of exactly 1.0 is kept.
    if (!std::isfinite(chunk_duration_secs) || chunk_duration_secs * kOutputSampleRate < 1.0) {
        return kDefaultChunkSecs;
    }
    return std::min(chunk_duration_secs, kMaxChunkSecs);
}

// Example: 2.5 s at 48000 Hz stereo gives 120,000 frames, a chunk of 240,000 samples and pieces of
// 96,000; a rate of 0 still gives pieces of at least one sample.
Chunker::Chunker(std::optional<EventSender> events, double chunk_duration_secs, double overlap_secs,
                 uint32_t sample_rate, uint16_t channels)
    : m_events(std::move(events)),
      m_chunk_samples(whole_frames_in_samples(double(sample_rate) * chunk_duration_secs, channels)),
      m_overlap_samples(whole_frames_in_samples(overlap_secs * double(sample_rate), channels)),
      m_piece_samples(
          std::max<std::size_t>(std::size_t{sample_rate} * std::max<std::size_t>(channels, 1), 1)),
      m_sample_rate(sample_rate),
      m_channels(channels) {}

void Chunker::append(std::span<const float> samples) {
    m_pending.insert(m_pending.end(), samples.begin(), samples.end());
    m_total += samples.size();
    if (m_overlap_samples == 0) return;
    m_recent.insert(m_recent.end(), samples.begin(), samples.end());
    // Trims the window from the front so it holds only the newest overlap samples.
    if (m_recent.size() > m_overlap_samples) {
        m_recent.erase(m_recent.begin(),
                       m_recent.end() - static_cast<std::ptrdiff_t>(m_overlap_samples));
    }
}

ChunkPiece Chunker::take_piece(bool last) {
    ChunkPiece piece{std::move(m_pending), m_next_index, last, m_sample_rate, m_channels};
    // Assigning {} leaves a known empty vector after the move, and the reserve saves regrowing
    // while the next second fills.
    m_pending = {};
    m_pending.reserve(m_piece_samples);
    return piece;
}

ChunkPiece Chunker::cut() {
    // The duration counts the overlap: a one-second chunk opened by half a second of overlap
    // reports 1.5 s.
    const double duration =
        double(m_total) / (double(m_sample_rate) * double(std::max<uint16_t>(m_channels, 1)));
    // The event goes out before the piece is returned, so receivers see ChunkReady ahead of the
    // chunk's last piece.
    if (m_events) m_events->send(ChunkReady{m_next_index, static_cast<float>(duration)});
    ChunkPiece piece = take_piece(true);
    // A last piece shorter than a second holds no more memory than its audio while it waits.
    piece.samples.shrink_to_fit();
    // The overlap opens the next chunk, when it is shorter than this one.
    std::vector<float> tail;
    // An overlap as long as the chunk or longer is dropped, and the next chunk starts empty.
    if (m_overlap_samples > 0 && m_overlap_samples < m_total) tail = std::move(m_recent);
    m_recent.clear();
    ++m_next_index;
    // append(tail) below adds the overlap to m_total and the window but not to m_filled, so the
    // next chunk still takes a full chunk length from the stream.
    m_filled = 0;
    m_total = 0;
    append(tail);
    return piece;
}

std::vector<ChunkPiece> Chunker::push(std::span<const float> samples) {
    std::vector<ChunkPiece> pieces;
    while (!samples.empty()) {
        std::size_t take = samples.size();
        // At loop start m_filled is below the chunk length, so this limit is at least 1.
        if (m_chunk_samples > 0) take = std::min<uint64_t>(take, m_chunk_samples - m_filled);
        // Room left in the current piece; it is 0 only when pending already holds a full piece
        // (e.g. an overlap longer than a second), which the else branch then hands out, so the
        // loop always advances.
        take = std::min(take, m_piece_samples - std::min(m_pending.size(), m_piece_samples));
        append(samples.first(take));
        m_filled += take;
        samples = samples.subspan(take);
        // A cut is checked first: a piece that ends the chunk is marked last even when it is a
        // full second.
        if (m_chunk_samples > 0 && m_filled == m_chunk_samples) {
            pieces.push_back(cut());
        } else if (m_pending.size() >= m_piece_samples) {
            pieces.push_back(take_piece(false));
        }
    }
    return pieces;
}

std::optional<ChunkPiece> Chunker::flush() {
    if (m_total == 0) return std::nullopt;
    ChunkPiece piece = cut();
    // Drops the overlap cut() just seeded, so flush leaves nothing for a next chunk and a second
    // flush returns none.
    m_pending.clear();
    m_recent.clear();
    m_total = 0;
    return piece;
}

}  // namespace ravlin::capture
