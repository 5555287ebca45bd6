/*
 * Maps capture events to the page's recorder events, serialises them to JSON and pumps them from a
 * capture channel to a page channel. to_recorder_event picks a conversion for each capture
 * alternative, recorder_event_to_json picks a to_json overload for each recorder alternative, and
 * event_bridge chains the two for each received event. The bridge loop owns both the receiver and
 * the page channel, and releases them in that order when it ends.
 */
#include "app/commands/event_bridge.h"

#include <fmt/format.h>

#include <chrono>

#include "app/commands/command_call.h"
#include "common/json.h"
#include "common/log.h"
#include "common/log_targets.h"

namespace ravlin::commands {
namespace {

// An overload set built from lambdas, so that one std::visit can give each variant alternative its
// own handler.
template <class... Fs>
struct Overloaded : Fs... {
    using Fs::operator()...;
};

// Starts each wire object with its "type" key, so that key comes before the fields each to_json
// adds.
json::Value typed(const char* type) {
    json::Value value = json::Value::object();
    value["type"] = type;
    return value;
}

// The page's wire form of each recording event: "type" first, then the fields in their order.
json::Value to_json(const recorder::AudioLevel& e) {
    // json::f32 keeps 32-bit precision and, as the tests show, writes a non-finite level as null:
    // {0.1, NaN} gives "mic":0.1,"system":null.
    auto v = typed("AudioLevel");
    v["mic"] = json::f32(e.mic);
    v["system"] = json::f32(e.system);
    return v;
}

json::Value to_json(const recorder::ChunkReady& e) {
    auto v = typed("ChunkReady");
    v["index"] = e.index;
    v["duration_secs"] = json::f32(e.duration_secs);
    return v;
}

json::Value to_json(const recorder::ChunkEncoded& e) {
    auto v = typed("ChunkEncoded");
    v["index"] = e.index;
    v["path"] = e.path;
    v["size_bytes"] = e.size_bytes;
    return v;
}

json::Value to_json(const recorder::StateChanged& e) {
    auto v = typed("StateChanged");
    // The state is sent as its capture::to_string name, e.g. Paused as "paused".
    v["state"] = std::string(capture::to_string(e.state));
    return v;
}

json::Value to_json(const recorder::SystemAudioUnavailable& e) {
    auto v = typed("SystemAudioUnavailable");
    v["reason"] = e.reason;
    return v;
}

json::Value to_json(const recorder::SystemAudioSilent& e) {
    auto v = typed("SystemAudioSilent");
    v["reason"] = e.reason;
    return v;
}

json::Value to_json(const recorder::Uploading& e) {
    auto v = typed("Uploading");
    v["session_id"] = e.session_id;
    return v;
}

json::Value to_json(const recorder::Uploaded& e) {
    auto v = typed("Uploaded");
    v["session_id"] = e.session_id;
    return v;
}

json::Value to_json(const recorder::UploadFailed& e) {
    auto v = typed("UploadFailed");
    v["session_id"] = e.session_id;
    v["error"] = e.error;
    return v;
}

json::Value to_json(const recorder::SessionCompleted& e) {
    auto v = typed("SessionCompleted");
    v["session_id"] = e.session_id;
    v["note_id"] = e.note_id;
    return v;
}

json::Value to_json(const recorder::Error& e) {
    auto v = typed("Error");
    v["message"] = e.message;
    return v;
}

json::Value to_json(const recorder::SourceLost& e) {
    auto v = typed("SourceLost");
    v["source"] = std::string(capture::to_string(e.source));
    v["message"] = e.message;
    return v;
}

json::Value to_json(const recorder::SourceBack& e) {
    auto v = typed("SourceBack");
    v["source"] = std::string(capture::to_string(e.source));
    return v;
}

}  // namespace

// Each capture alternative has its own lambda below, so a new alternative needs one too. A lost
// chunk becomes an Error naming its index and reason: index 7 with ChunkDropped gives "Audio chunk
// 7 was lost (ChunkDropped)". A timeline mark gives nothing.
std::optional<RecorderEvent> to_recorder_event(const capture::CaptureEvent& event) {
    return std::visit(
        Overloaded{
            [](const capture::AudioLevel& e) -> std::optional<RecorderEvent> {
                return recorder::AudioLevel{e.mic, e.system};
            },
            [](const capture::ChunkReady& e) -> std::optional<RecorderEvent> {
                return recorder::ChunkReady{e.index, e.duration_secs};
            },
            [](const capture::ChunkEncoded& e) -> std::optional<RecorderEvent> {
                return recorder::ChunkEncoded{e.index, e.path, e.size_bytes};
            },
            [](const capture::ChunkLost& e) -> std::optional<RecorderEvent> {
                return recorder::Error{fmt::format("Audio chunk {} was lost ({})", e.index,
                                                   capture::debug_name(e.reason))};
            },
            [](const capture::TimelineMark&) -> std::optional<RecorderEvent> {
                return std::nullopt;
            },
            [](const capture::StateChanged& e) -> std::optional<RecorderEvent> {
                return recorder::StateChanged{e.state};
            },
            [](const capture::SystemAudioUnavailable& e) -> std::optional<RecorderEvent> {
                return recorder::SystemAudioUnavailable{e.reason};
            },
            [](const capture::SystemAudioSilent& e) -> std::optional<RecorderEvent> {
                return recorder::SystemAudioSilent{e.reason};
            },
            [](const capture::Error& e) -> std::optional<RecorderEvent> {
                return recorder::Error{e.message};
            },
            [](const capture::SourceLost& e) -> std::optional<RecorderEvent> {
                return recorder::SourceLost{e.source, e.message};
            },
            [](const capture::SourceBack& e) -> std::optional<RecorderEvent> {
                return recorder::SourceBack{e.source};
            },
        },
        event);
}

std::string recorder_event_to_json(const RecorderEvent& event) {
    // The generic lambda resolves to the to_json overload for the held alternative, and
    // json::compact renders the result without whitespace.
    return json::compact(std::visit([](const auto& e) { return to_json(e); }, event));
}

void event_bridge(Receiver<capture::CaptureEvent> events, std::unique_ptr<PageChannel> channel,
                  const std::function<bool()>& stop) {
    using namespace std::chrono_literals;
    // Captures the page channel by reference. Events with no page form are skipped, and any
    // exception from serialising or sending is swallowed, so one bad write does not end the loop.
    auto forward = [&channel](const capture::CaptureEvent& event) {
        auto mapped = to_recorder_event(event);
        if (!mapped) return;
        try {
            channel->send(recorder_event_to_json(*mapped));
        } catch (...) {  // NOLINT(bugprone-empty-catch): as below
            // A writer failure drops this one event, silently.
        }
    };
    for (;;) {
        // stop is checked before each wait, so a true answer is seen within about 100 ms. An empty
        // std::function counts as never stopping.
        if (stop && stop()) {
            // What is already queued still goes out before the end notice.
            for (auto queued = events.try_recv(); queued; queued = events.try_recv()) {
                forward(*queued);
            }
            break;
        }
        // A time-out just loops back to the stop check; only Disconnected ends the loop.
        auto next = events.recv_for(100ms);
        if (!next) {
            if (next.error() == RecvError::Disconnected) break;
            continue;
        }
        forward(*next);
    }
    log::logger(log::target::kCommands).info("Event bridge task finished");
    { auto released = std::move(events); }
    // The receiver is destroyed first, in the scoped move above, and the page channel after it;
    // the channel's destruction sends the page the end notice.
    channel.reset();
}

}  // namespace ravlin::commands
