// The capture engine's vocabulary: what a caller passes to a capture, the state and commands of
// the capture thread, the events leaving the engine and the chunk record handed to the encoder.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/channel.h"

namespace ravlin::capture {

// The engine always produces this rate and channel count, whatever the configuration asks.
inline constexpr uint32_t kOutputSampleRate = 48000;
inline constexpr uint16_t kOutputChannels = 2;

enum class CaptureState : uint8_t {
    Idle = 0,
    Recording = 1,
    Paused = 2,
    Stopping = 3,  // never set by the engine; reported by the command layer
};

constexpr std::string_view to_string(CaptureState state) {
    switch (state) {
        case CaptureState::Idle:
            return "idle";
        case CaptureState::Recording:
            return "recording";
        case CaptureState::Paused:
            return "paused";
        case CaptureState::Stopping:
            return "stopping";
    }
    return "idle";
}

// Commands from the capture handle to the capture thread.
enum class CaptureCommand : uint8_t { Pause = 0, Resume = 1, Stop = 2 };

struct CaptureConfig {
    std::optional<std::string> mic_device_id;  // matched against endpoint names; absent: default
    float suppression_level = 1.0f;            // clamped to 0..1 by the engine
    float mic_volume = 1.0f;
    float system_volume = 1.0f;
    bool noise_suppression_enabled = false;
    uint32_t sample_rate = kOutputSampleRate;  // not read: output is always 48 kHz
    uint16_t channels = kOutputChannels;       // not read: output is always stereo
    bool capture_system_audio = true;
};

enum class ChunkFormat : uint8_t {
    Mp3 = 0,  // chunk_NNNN.mp3
    Wav = 1,  // chunk_NNNN.wav, 16-bit PCM
};

// The chunk length of a new settings file, and the one used for an unusable stored length.
inline constexpr double kDefaultChunkSecs = 150.0;

struct ChunkSettings {
    double chunk_duration_secs = kDefaultChunkSecs;
    double overlap_secs = 0.0;  // seconds of a chunk's end repeated at the start of the next
    uint32_t bitrate_kbps = 128;
    ChunkFormat format = ChunkFormat::Mp3;
};

// SourceLost: a source (microphone or system audio) ended while recording; SourceBack: a lost
// source was opened again (before the first block after it). Each opens a new stretch of the
// recording, so a stretch with fewer sources is its own recorded stretch in the ledger.
enum class TimelineKind : uint8_t {
    Started = 0,
    Paused = 1,
    Resumed = 2,
    Stopped = 3,
    SourceLost = 4,
    SourceBack = 5,
};

constexpr std::string_view to_string(TimelineKind kind) {
    switch (kind) {
        case TimelineKind::Started:
            return "started";
        case TimelineKind::Paused:
            return "paused";
        case TimelineKind::Resumed:
            return "resumed";
        case TimelineKind::Stopped:
            return "stopped";
        case TimelineKind::SourceLost:
            return "source_lost";
        case TimelineKind::SourceBack:
            return "source_back";
    }
    return "started";
}

// A moment of the recording's timeline. Started and resumed marks are back-dated to the start of
// the block that triggered them.
struct TimelineMark {
    TimelineKind kind = TimelineKind::Started;
    int64_t wall_epoch_ms = 0;  // ms since 1970-01-01 UTC, 0 for earlier clocks
    uint64_t mono_ms = 0;       // ms on a monotonic clock since the processing loop began
    uint64_t frames = 0;        // 48 kHz stereo frames handed to the chunker before this moment

    bool operator==(const TimelineMark&) const = default;
};

enum class ChunkLostReason : uint8_t {
    ChunkDropped = 0,  // the encoder queue refused it, or the final chunk could not be handed over
    EncodeFailed = 1,  // the encoding thread failed to write it
};

// JSON form.
constexpr std::string_view to_string(ChunkLostReason reason) {
    return reason == ChunkLostReason::ChunkDropped ? "chunk_dropped" : "encode_failed";
}

// Debug text, used in the command layer's lost-chunk message.
constexpr std::string_view debug_name(ChunkLostReason reason) {
    return reason == ChunkLostReason::ChunkDropped ? "ChunkDropped" : "EncodeFailed";
}

// Part of a chunk (about a second of it) from the capture thread to the encoding thread, which
// writes it to a chunk file as it comes; owns its samples. A chunk's pieces come in order and the
// one at its cut has `last` set (it may be empty). Pieces the full queue refused are not sent:
// the next piece that gets through carries their frames in `dropped_frames`.
struct ChunkPiece {
    std::vector<float> samples;  // interleaved, nominally in [-1, 1]
    uint32_t index = 0;          // of the chunk: from 0, consecutive within one capture
    bool last = false;
    uint32_t sample_rate = kOutputSampleRate;
    uint16_t channels = kOutputChannels;
    uint64_t dropped_frames = 0;  // frames dropped just before this piece (the queue was full)
};

// Capture events, in the order of the CaptureEvent variant.
struct AudioLevel {
    float mic = 0.0f;  // RMS, at most 1.0
    float system = 0.0f;
    bool operator==(const AudioLevel&) const = default;
};

struct ChunkReady {
    uint32_t index = 0;
    float duration_secs = 0.0f;
    bool operator==(const ChunkReady&) const = default;
};

struct ChunkEncoded {
    std::string path;
    uint64_t size_bytes = 0;
    uint64_t frames = 0;  // samples / channels
    uint32_t index = 0;
    bool operator==(const ChunkEncoded&) const = default;
};

struct ChunkLost {
    uint64_t frames = 0;
    uint32_t index = 0;
    ChunkLostReason reason = ChunkLostReason::ChunkDropped;
    bool operator==(const ChunkLost&) const = default;
};

// The TimelineMark event carries the mark itself (TimelineMark above).

// The two sources of a recording.
enum class CaptureSource : uint8_t { Microphone = 0, SystemAudio = 1 };

// JSON form.
constexpr std::string_view to_string(CaptureSource source) {
    return source == CaptureSource::Microphone ? "microphone" : "system_audio";
}

struct StateChanged {
    CaptureState state = CaptureState::Idle;
    bool operator==(const StateChanged&) const = default;
};

struct SystemAudioUnavailable {
    std::string reason;  // "System audio capture is not available on this device." or "no_data"
    bool operator==(const SystemAudioUnavailable&) const = default;
};

struct SystemAudioSilent {
    std::string reason;  // "silent_data"
    bool operator==(const SystemAudioSilent&) const = default;
};

struct Error {
    std::string message;
    bool operator==(const Error&) const = default;
};

// A source's stream ended during the recording; the recording goes on with the other source
// and the stream is opened again when the device or the sound server returns.
struct SourceLost {
    CaptureSource source = CaptureSource::Microphone;
    std::string message;
    bool operator==(const SourceLost&) const = default;
};

// A lost source's stream is open again.
struct SourceBack {
    CaptureSource source = CaptureSource::Microphone;
    bool operator==(const SourceBack&) const = default;
};

using CaptureEvent =
    std::variant<AudioLevel, ChunkReady, ChunkEncoded, ChunkLost, TimelineMark, StateChanged,
                 SystemAudioUnavailable, SystemAudioSilent, Error, SourceLost, SourceBack>;

// Held by the capture thread, its chunker and the encoding thread; a failed send is ignored.
using EventSender = ravlin::Sender<CaptureEvent>;

}  // namespace ravlin::capture
