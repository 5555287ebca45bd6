// The event bridge: the one reader of a recording's capture-event channel. It turns each capture
// event into the page's RecorderEvent, writes it as compact JSON and sends it on the page channel
// that start_recording was given, in the order the events left the channel.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "app/commands/bridge.h"
#include "audio-capture/types.h"
#include "common/channel.h"

namespace ravlin::commands {

// The page's recording events, in the order of the variant (fields in their written order).
namespace recorder {
struct AudioLevel {
    float mic = 0.0f;
    float system = 0.0f;
};
struct ChunkReady {
    std::uint32_t index = 0;
    float duration_secs = 0.0f;
};
struct ChunkEncoded {
    std::uint32_t index = 0;
    std::string path;
    std::uint64_t size_bytes = 0;
};
struct StateChanged {
    capture::CaptureState state = capture::CaptureState::Idle;
};
struct SystemAudioUnavailable {
    std::string reason;
};
struct SystemAudioSilent {
    std::string reason;
};
// The four upload variants belong to the wire form; nothing sends them (upload progress reaches
// the page through the session list).
struct Uploading {
    std::string session_id;
};
struct Uploaded {
    std::string session_id;
};
struct UploadFailed {
    std::string session_id;
    std::string error;
};
struct SessionCompleted {
    std::string session_id;
    std::string note_id;
};
struct Error {
    std::string message;
};
struct SourceLost {
    capture::CaptureSource source = capture::CaptureSource::Microphone;
    std::string message;
};
struct SourceBack {
    capture::CaptureSource source = capture::CaptureSource::Microphone;
};
}  // namespace recorder

using RecorderEvent =
    std::variant<recorder::AudioLevel, recorder::ChunkReady, recorder::ChunkEncoded,
                 recorder::StateChanged, recorder::SystemAudioUnavailable,
                 recorder::SystemAudioSilent, recorder::Uploading, recorder::Uploaded,
                 recorder::UploadFailed, recorder::SessionCompleted, recorder::Error,
                 recorder::SourceLost, recorder::SourceBack>;

// The page's event for a capture event; none for a timeline mark. A lost chunk becomes an Error
// "Audio chunk <index> was lost (ChunkDropped|EncodeFailed)". Pure.
std::optional<RecorderEvent> to_recorder_event(const capture::CaptureEvent& event);

// {"type":"<variant>", fields...}: compact, floats at 32-bit precision (null when not finite).
std::string recorder_event_to_json(const RecorderEvent& event);

// Runs the bridge on the calling thread (a blocking-pool thread) until every sender of `events`
// is gone and the channel is drained, or `stop` answers true (checked between waits of at most
// 100 ms; the runtime's shutdown), after which the events already queued are still sent. A failed
// send is dropped. Logs INFO "Event bridge task
// finished", then releases the channel, whose destruction sends the page the end notice.
void event_bridge(Receiver<capture::CaptureEvent> events, std::unique_ptr<PageChannel> channel,
                  const std::function<bool()>& stop = {});

}  // namespace ravlin::commands
