// One MP3 stream per recording, cut at MPEG frame boundaries into parts, one per chunk file; a
// part is encoded as its audio comes, in pieces.
//
// All chunks of a recording go through one LAME encoder, so the joined parts hold the encoder
// delay once, at the very start, and no padding or tag frame anywhere else: they decode as one
// seamless stream. Every part begins right after an emptied bit reservoir
// (lame_encode_flush_nogap), so its first frame needs no byte of the part before it and each part
// also decodes alone.
//
// A part ends at the frame boundary nearest to where its last sample lies in the decoded stream
// (after kStartDelay samples), so each part holds its own chunk's audio to within half a frame and
// the parts' lengths never drift from the chunks'. LAME can finish those last frames only with
// look-ahead past the part's samples: they come with the next part's first samples (about 50 ms),
// or from silence at finish(). Until then a part ends with the frames complete at its cut.
//
// Every encode() ends by emptying the bit reservoir as well (lame_encode_flush_nogap pads the last
// frame's spare bits), so what it gives is whole frames that need nothing after them: a part's
// bytes can be written out piece by piece.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <span>
#include <vector>

#include "audio-capture/capture_error.h"
#include "audio-capture/encoding/mp3.h"

namespace ravlin::capture {

// Samples the MPEG audio synthesis filter bank puts before the first encoded sample; with LAME's
// encoder delay it is where the first recorded sample lies in the decoded stream.
inline constexpr std::uint32_t kDecoderDelay = 529;

// Move-only; used by one thread.
class Mp3Stream {
  public:
    // Receives, in stream order, bytes of part `part` (numbered from 0 in the order of begin_part
    // calls): always whole, complete frames, possibly none. A part's bytes may come in several
    // calls, the last of them with `complete` set; those of a later part come only after it.
    using Sink =
        std::function<void(std::uint64_t part, std::vector<std::uint8_t> bytes, bool complete)>;

    // Errors as Mp3Encoder::create.
    static std::expected<Mp3Stream, CaptureError> create(const Mp3Config& config);

    // Opens the next part (number next_part(), returned): the samples of the encode() calls that
    // follow are its own until end_part(). A part still open is ended first (errors as encode).
    std::expected<std::uint64_t, CaptureError> begin_part(const Sink& sink);

    // Encodes interleaved samples into the open part (one is opened when none is): gives the
    // frames that complete earlier parts, then the open part's frames encoded so far. An error
    // (Encoding, as Mp3Encoder) leaves the stream unusable.
    std::expected<void, CaptureError> encode(std::span<const float> samples, const Sink& sink);

    // Ends the open part where its samples end (no-op when none is open). Every part holds at
    // least two frames, the fewest that decoders read alone; its last frames come later (above).
    std::expected<void, CaptureError> end_part(const Sink& sink);

    // Ends the stream: ends the open part and completes the waiting parts from silence; the last
    // one then holds all of its samples. The stream is not used afterwards.
    std::expected<void, CaptureError> finish(const Sink& sink);

    [[nodiscard]] std::uint64_t next_part() const { return m_next_part; }
    [[nodiscard]] const Mp3Config& config() const { return m_encoder.config(); }
    // Samples of the decoded stream before its first recorded sample.
    [[nodiscard]] std::uint32_t start_delay() const {
        return m_encoder.encoder_delay() + kDecoderDelay;
    }

  private:
    explicit Mp3Stream(Mp3Encoder encoder);

    struct Waiting {
        std::uint64_t part;
        std::uint64_t end_frame;  // the part holds the stream's frames before this one
    };

    // The frame boundary nearest to (or, rounding up, the first at or after) the end of the
    // samples given so far.
    [[nodiscard]] std::uint64_t frame_at_end(bool round_up) const;
    // Input sample frames per MPEG frame.
    [[nodiscard]] std::size_t input_per_frame() const;
    // Encodes interleaved 16-bit samples in blocks that never run past a waiting part's end.
    std::expected<void, CaptureError> feed(std::span<const std::int16_t> pcm, const Sink& sink);
    // Gives every waiting part whose frames are all encoded.
    std::expected<void, CaptureError> complete_parts(const Sink& sink);
    // Gives what is encoded of the oldest part still to complete (the open part when none waits).
    std::expected<void, CaptureError> flush_to_front(const Sink& sink, bool complete);

    Mp3Encoder m_encoder;
    std::uint64_t m_frames_given = 0;  // sample frames (per channel) given to LAME
    std::uint64_t m_next_part = 0;
    std::uint64_t m_last_end = 0;       // end frame of the latest ended part
    bool m_open = false;                // part m_next_part - 1 takes the samples given
    std::deque<Waiting> m_waiting;      // parts whose last frames are still to come
    std::vector<std::uint8_t> m_bytes;  // encoded, not yet given; of the oldest part to complete
};

}  // namespace ravlin::capture
