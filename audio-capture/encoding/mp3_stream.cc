#include "audio-capture/encoding/mp3_stream.h"

#include <algorithm>
#include <array>
#include <utility>

namespace ravlin::capture {
namespace {

constexpr std::size_t kBlockSamples = 8192;
// The fewest frames that mpg123 and ffmpeg decode alone (one frame they do not).
constexpr std::uint64_t kMinPartFrames = 2;

}  // namespace

std::expected<Mp3Stream, CaptureError> Mp3Stream::create(const Mp3Config& config) {
    auto encoder = Mp3Encoder::create(config);
    if (!encoder) return std::unexpected(std::move(encoder.error()));
    return Mp3Stream(std::move(*encoder));
}

Mp3Stream::Mp3Stream(Mp3Encoder encoder) : m_encoder(std::move(encoder)) {}

std::uint64_t Mp3Stream::frame_at_end(bool round_up) const {
    // Position of the end in the decoded stream, in output samples, over one frame:
    // (given * out / in + delay) / frame, computed exactly.
    const unsigned __int128 in_rate = std::max<std::uint32_t>(m_encoder.config().sample_rate, 1);
    const unsigned __int128 numerator =
        static_cast<unsigned __int128>(m_frames_given) * m_encoder.output_rate() +
        static_cast<unsigned __int128>(start_delay()) * in_rate;
    const unsigned __int128 denominator = in_rate * m_encoder.frame_size();
    const unsigned __int128 bias = round_up ? denominator - 1 : denominator / 2;
    return static_cast<std::uint64_t>((numerator + bias) / denominator);
}

std::expected<void, CaptureError> Mp3Stream::flush_to_front(const Sink& sink, bool complete) {
    if (auto flushed = m_encoder.flush_into(m_bytes, Mp3Encoder::Flush::Gapless); !flushed) {
        return std::unexpected(std::move(flushed.error()));
    }
    const std::uint64_t part = m_waiting.empty() ? m_next_part - 1 : m_waiting.front().part;
    sink(part, std::exchange(m_bytes, {}), complete);
    return {};
}

std::expected<void, CaptureError> Mp3Stream::complete_parts(const Sink& sink) {
    while (!m_waiting.empty() && m_waiting.front().end_frame <= m_encoder.frames_encoded()) {
        if (auto given = flush_to_front(sink, true); !given) return given;
        m_waiting.pop_front();
    }
    return {};
}

std::size_t Mp3Stream::input_per_frame() const {
    return std::max<std::size_t>(std::size_t{m_encoder.frame_size()} *
                                     m_encoder.config().sample_rate / m_encoder.output_rate(),
                                 1);
}

std::expected<void, CaptureError> Mp3Stream::feed(std::span<const std::int16_t> pcm,
                                                  const Sink& sink) {
    const std::size_t channels = m_encoder.config().channels;
    // LAME encodes a frame only when a frame's worth of new samples has come in since the last
    // one, so n sample frames given make at most ceil(n / per_frame) MPEG frames.
    const std::size_t per_frame = input_per_frame();
    while (!pcm.empty()) {
        if (auto done = complete_parts(sink); !done) return done;
        std::size_t frames = std::min(pcm.size() / channels, kBlockSamples / channels);
        if (!m_waiting.empty()) {
            // Stop exactly on the waiting part's end frame.
            const std::uint64_t to_go = m_waiting.front().end_frame - m_encoder.frames_encoded();
            frames = std::min<std::uint64_t>(frames,
                                             (std::max<std::uint64_t>(to_go, 2) - 1) * per_frame);
        }
        if (frames == 0) break;  // a sample short of a whole frame
        if (auto done = m_encoder.encode_into(pcm.first(frames * channels), m_bytes); !done) {
            return done;
        }
        m_frames_given += frames;
        pcm = pcm.subspan(frames * channels);
    }
    return complete_parts(sink);
}

std::expected<std::uint64_t, CaptureError> Mp3Stream::begin_part(const Sink& sink) {
    if (auto ended = end_part(sink); !ended) return std::unexpected(std::move(ended.error()));
    m_open = true;
    return m_next_part++;
}

std::expected<void, CaptureError> Mp3Stream::end_part(const Sink& sink) {
    if (!m_open) return {};
    m_open = false;
    const std::uint64_t end = std::max(frame_at_end(false), m_last_end + kMinPartFrames);
    m_waiting.push_back({m_next_part - 1, end});
    m_last_end = end;
    // A part whose frames are all encoded already (LAME ran ahead of the rounded end) is complete.
    return complete_parts(sink);
}

std::expected<void, CaptureError> Mp3Stream::encode(std::span<const float> samples,
                                                    const Sink& sink) {
    if (!m_open) {
        if (auto begun = begin_part(sink); !begun) return std::unexpected(std::move(begun.error()));
    }
    std::array<std::int16_t, kBlockSamples> pcm{};
    for (std::size_t start = 0; start < samples.size(); start += kBlockSamples) {
        const std::size_t count = std::min(kBlockSamples, samples.size() - start);
        for (std::size_t i = 0; i < count; ++i) pcm[i] = to_pcm16(samples[start + i]);
        if (auto done = feed(std::span(pcm.data(), count), sink); !done) return done;
    }
    // What is encoded becomes complete frames now: of a part still waiting for its last frames,
    // or of the open part.
    return flush_to_front(sink, false);
}

std::expected<void, CaptureError> Mp3Stream::finish(const Sink& sink) {
    if (auto ended = end_part(sink); !ended) return ended;
    if (m_waiting.empty()) return {};
    m_waiting.back().end_frame = std::max(m_waiting.back().end_frame, frame_at_end(true));
    m_last_end = m_waiting.back().end_frame;
    const std::vector<std::int16_t> silence(input_per_frame() * m_encoder.config().channels, 0);
    // Each frame of silence given makes a frame at most; a few more than needed are allowed for
    // LAME's look-ahead before the encoder counts as stuck.
    const std::uint64_t limit = (m_last_end - m_encoder.frames_encoded() + 4) * 2;
    for (std::uint64_t round = 0; !m_waiting.empty(); ++round) {
        if (round > limit) {
            return std::unexpected(CaptureError::encoding("Flush failed: InvalidState"));
        }
        if (auto done = feed(silence, sink); !done) return done;
    }
    return {};
}

}  // namespace ravlin::capture
