/*
 * Keeps a capture's notebook: timeline marks checked against the mark before them, and chunks
 * sorted by index with a lost reason that a later encoding of the same frame count clears. apply
 * is the single entry point and answers whether the notebook changed; run_notebook_writer saves
 * the file only then, but forwards every event. Loading replays the saved marks and chunks through
 * apply, so a loaded notebook holds only what apply accepts. NotebookWriterThread runs the writer
 * on its own thread and hands back the final notebook on join.
 */
#include "app/records/capture_notebook.h"

#include <fmt/format.h>
#include <pthread.h>

#include <algorithm>
#include <utility>

#include "common/files.h"
#include "common/json.h"
#include "common/log.h"
#include "common/log_targets.h"

namespace ravlin::app {

namespace fs = std::filesystem;
using capture::TimelineKind;
using capture::TimelineMark;

CaptureNotebook::CaptureNotebook(std::string capture_id, std::string campaign_id,
                                 std::string actor_user_id)
    : m_capture_id(std::move(capture_id)),
      m_campaign_id(std::move(campaign_id)),
      m_actor_user_id(std::move(actor_user_id)) {}

// The first mark must be Started. Each later mark must follow a legal predecessor and must not
// move mono_ms or frames backwards, though equal values pass. A refused mark leaves the notebook
// unchanged and returns false.
bool CaptureNotebook::apply_mark(const TimelineMark& mark) {
    if (m_marks.empty()) {
        if (mark.kind != TimelineKind::Started) return false;
        m_marks.push_back(mark);
        return true;
    }
    const TimelineMark& last = m_marks.back();
    bool fits = false;
    switch (mark.kind) {
        case TimelineKind::Started:
            fits = false;
            break;
        case TimelineKind::Paused:
        case TimelineKind::SourceLost:
        case TimelineKind::SourceBack:
            // Inside a running stretch of the recording.
            fits = last.kind != TimelineKind::Paused && last.kind != TimelineKind::Stopped;
            break;
        case TimelineKind::Resumed:
            fits = last.kind == TimelineKind::Paused;
            break;
        // This also accepts a stop right after a pause.
        case TimelineKind::Stopped:
            fits = last.kind != TimelineKind::Stopped;
            break;
    }
    if (!fits || mark.mono_ms < last.mono_ms || mark.frames < last.frames) return false;
    m_marks.push_back(mark);
    return true;
}

// Returns true unconditionally; apply looks up the index first, so m_chunks stays sorted with
// unique indices.
bool CaptureNotebook::add_chunk(NotebookChunk chunk) {
    // Chunks mostly arrive in order: insert at the sorted position.
    const auto at = std::ranges::lower_bound(m_chunks, chunk.index, {}, &NotebookChunk::index);
    m_chunks.insert(at, chunk);
    return true;
}

bool CaptureNotebook::apply(const capture::CaptureEvent& event) {
    if (const auto* mark = std::get_if<TimelineMark>(&event)) {
        return apply_mark(*mark);
    }
    auto find = [&](std::uint32_t index) {
        const auto it = std::ranges::lower_bound(m_chunks, index, {}, &NotebookChunk::index);
        return it != m_chunks.end() && it->index == index ? it : m_chunks.end();
    };
    // A loss is recorded only for a new index, so a second loss or a loss after an encoding is
    // refused.
    if (const auto* lost = std::get_if<capture::ChunkLost>(&event)) {
        if (find(lost->index) != m_chunks.end()) return false;
        return add_chunk({lost->index, lost->frames, lost->reason});
    }
    // An encoding adds a new chunk, or clears the loss on a lost chunk with the same frame count;
    // for example, a loss of 48000 frames at index 3 followed by an encoding of 48000 frames at
    // index 3 leaves chunk 3 intact. Any other repeat is refused.
    if (const auto* encoded = std::get_if<capture::ChunkEncoded>(&event)) {
        const auto it = find(encoded->index);
        if (it == m_chunks.end()) return add_chunk({encoded->index, encoded->frames, std::nullopt});
        if (!it->lost || it->frames != encoded->frames) return false;
        it->lost.reset();
        return true;
    }
    // Other event kinds leave the notebook unchanged, so the writer forwards them without saving.
    return false;
}

// Marks are written in arrival order and chunks in index order, with an intact chunk's lost field
// as null.
std::string CaptureNotebook::to_json_text() const {
    json::Value marks = json::Value::array();
    for (const TimelineMark& mark : m_marks) {
        json::Value item = json::Value::object();
        item["kind"] = std::string(capture::to_string(mark.kind));
        item["wall_epoch_ms"] = mark.wall_epoch_ms;
        item["mono_ms"] = mark.mono_ms;
        item["frames"] = mark.frames;
        marks.push_back(std::move(item));
    }
    json::Value chunks = json::Value::array();
    for (const NotebookChunk& chunk : m_chunks) {
        json::Value item = json::Value::object();
        item["index"] = chunk.index;
        item["frames"] = chunk.frames;
        item["lost"] = chunk.lost ? json::Value(std::string(capture::to_string(*chunk.lost)))
                                  : json::Value(nullptr);
        chunks.push_back(std::move(item));
    }
    json::Value value = json::Value::object();
    value["version"] = version();
    value["capture_id"] = m_capture_id;
    value["campaign_id"] = m_campaign_id;
    value["actor_user_id"] = m_actor_user_id;
    value["marks"] = std::move(marks);
    value["chunks"] = std::move(chunks);
    return json::pretty(value);
}

std::expected<void, AppError> CaptureNotebook::save(const fs::path& capture_dir) const {
    if (auto made = files::create_private_dirs(capture_dir); !made) {
        return std::unexpected(made.error());
    }
    if (auto written = files::write_atomic(capture_dir / kNotebookFileName, to_json_text());
        !written) {
        return std::unexpected(written.error());
    }
    return {};
}

namespace {

// Matches the string field against to_string of each listed value and fails with an unknown
// variant when none matches.
template <typename Enum, std::size_t N>
std::expected<Enum, json::Error> named(const json::Value& object, const char* key,
                                       const Enum (&values)[N]) {
    auto text = json::field<std::string>(object, key);
    if (!text) return std::unexpected(text.error());
    for (const Enum value : values) {
        if (*text == capture::to_string(value)) return value;
    }
    return std::unexpected(json::Error{fmt::format("unknown variant of `{}`", key)});
}

constexpr TimelineKind kKinds[] = {TimelineKind::Started,    TimelineKind::Paused,
                                   TimelineKind::Resumed,    TimelineKind::Stopped,
                                   TimelineKind::SourceLost, TimelineKind::SourceBack};
constexpr capture::ChunkLostReason kReasons[] = {capture::ChunkLostReason::ChunkDropped,
                                                 capture::ChunkLostReason::EncodeFailed};

// The notebook's records; the first error ends the reading.
std::expected<CaptureNotebook, json::Error> notebook_from_json(const json::Value& object) {
    if (auto checked = json::expect_object(object, "the notebook"); !checked) {
        return std::unexpected(checked.error());
    }
    const auto version = json::field<std::uint8_t>(object, "version");
    const auto capture_id = json::field<std::string>(object, "capture_id");
    const auto campaign_id = json::field<std::string>(object, "campaign_id");
    const auto actor_user_id = json::field<std::string>(object, "actor_user_id");
    for (const auto* field : {&capture_id, &campaign_id, &actor_user_id}) {
        if (!*field) return std::unexpected(field->error());
    }
    if (!version) return std::unexpected(version.error());
    if (*version != 1) return std::unexpected(json::Error{fmt::format("version {}", *version)});
    CaptureNotebook notebook(*capture_id, *campaign_id, *actor_user_id);
    for (const char* key : {"marks", "chunks"}) {
        if (!object.contains(key) || !object.at(key).is_array()) {
            return std::unexpected(json::Error{fmt::format("missing or invalid field `{}`", key)});
        }
    }
    for (const json::Value& item : object.at("marks")) {
        if (auto checked = json::expect_object(item, "a mark"); !checked) {
            return std::unexpected(checked.error());
        }
        const auto kind = named(item, "kind", kKinds);
        const auto wall = json::field<std::int64_t>(item, "wall_epoch_ms");
        const auto mono = json::field<std::uint64_t>(item, "mono_ms");
        const auto frames = json::field<std::uint64_t>(item, "frames");
        if (!kind) return std::unexpected(kind.error());
        if (!wall) return std::unexpected(wall.error());
        if (!mono) return std::unexpected(mono.error());
        if (!frames) return std::unexpected(frames.error());
        notebook.apply(TimelineMark{*kind, *wall, *mono, *frames});
    }
    for (const json::Value& item : object.at("chunks")) {
        if (auto checked = json::expect_object(item, "a chunk"); !checked) {
            return std::unexpected(checked.error());
        }
        const auto index = json::field<std::uint32_t>(item, "index");
        const auto frames = json::field<std::uint64_t>(item, "frames");
        if (!index) return std::unexpected(index.error());
        if (!frames) return std::unexpected(frames.error());
        // A null lost means an intact chunk; a missing key is an error, not a default.
        if (!item.contains("lost")) return std::unexpected(json::Error{"missing field `lost`"});
        if (item.at("lost").is_null()) {
            // Only index and frames of this encoding are kept, so the other fields are left empty.
            notebook.apply(capture::ChunkEncoded{{}, 0, *frames, *index});
            continue;
        }
        const auto reason = named(item, "lost", kReasons);
        if (!reason) return std::unexpected(reason.error());
        notebook.apply(capture::ChunkLost{*frames, *index, *reason});
    }
    return notebook;
}

}  // namespace

std::expected<CaptureNotebook, AppError> CaptureNotebook::from_json_text(std::string_view text) {
    auto parsed = json::parse(text);
    if (!parsed) return std::unexpected(parsed.error());
    auto notebook = notebook_from_json(*parsed);
    if (!notebook) return std::unexpected(notebook.error());
    return std::move(*notebook);
}

// Reads the file under the shared record size limit, then parses it.
std::expected<CaptureNotebook, AppError> CaptureNotebook::load(const fs::path& capture_dir) {
    auto text = files::read_regular_file(capture_dir / kNotebookFileName, kMaxRecordFileBytes);
    if (!text) return std::unexpected(text.error());
    return from_json_text(*text);
}

// Saves after every change, logs a failed save and carries on. The loop ends when recv yields
// nothing, and the final notebook is returned.
CaptureNotebook run_notebook_writer(CaptureNotebook notebook, Receiver<capture::CaptureEvent> input,
                                    capture::EventSender forward, const fs::path& capture_dir) {
    while (auto event = input.recv()) {
        if (notebook.apply(*event)) {
            if (auto saved = notebook.save(capture_dir); !saved) {
                log::logger(log::target::kCaptureLedger)
                    .warn("Capture notebook not saved: {}", *saved.error().cause());
            }
        }
        forward.send(std::move(*event));  // a gone receiver is not the writer's concern
    }
    { auto receiver = std::move(input); }
    { auto sender = std::move(forward); }
    return notebook;
}

struct NotebookWriterThread::Result {
    std::optional<CaptureNotebook> notebook;  // set by the thread when its body ended normally
};

NotebookWriterThread::NotebookWriterThread(std::thread thread, std::shared_ptr<Result> result)
    : m_thread(std::move(thread)), m_result(std::move(result)) {}

// The held thread is detached first, because assigning over a joinable std::thread calls
// std::terminate.
NotebookWriterThread& NotebookWriterThread::operator=(NotebookWriterThread&& other) noexcept {
    if (this != &other) {
        if (m_thread.joinable()) m_thread.detach();
        m_thread = std::move(other.m_thread);
        m_result = std::move(other.m_result);
    }
    return *this;
}

// Detaching means an unjoined handle neither blocks nor terminates, and the thread keeps its
// Result alive through the shared pointer.
NotebookWriterThread::~NotebookWriterThread() {
    if (m_thread.joinable()) m_thread.detach();
}

std::expected<NotebookWriterThread, AppError> NotebookWriterThread::spawn(
    CaptureNotebook notebook, Receiver<capture::CaptureEvent> input, capture::EventSender forward,
    fs::path capture_dir) {
    auto result = std::make_shared<Result>();
    try {
        std::thread thread([result, notebook = std::move(notebook), input = std::move(input),
                            forward = std::move(forward),
                            capture_dir = std::move(capture_dir)]() mutable {
            // Linux caps thread names at 16 bytes including the terminator, and this name fits.
            pthread_setname_np(pthread_self(), "capture-notebk");
            try {
                result->notebook = run_notebook_writer(std::move(notebook), std::move(input),
                                                       std::move(forward), capture_dir);
            } catch (...) {
                result->notebook.reset();
            }
        });
        return NotebookWriterThread(std::move(thread), std::move(result));
    } catch (const std::system_error& error) {
        return std::unexpected(
            AppError::recording(std::string("Failed to start notebook writer: ") + error.what()));
    }
}

// Returns nothing when no thread is joinable, which includes a second call; otherwise it blocks
// until the writer ends and moves the notebook out.
std::optional<CaptureNotebook> NotebookWriterThread::join() {
    if (!m_thread.joinable()) return std::nullopt;
    m_thread.join();
    return std::move(m_result->notebook);
}

}  // namespace ravlin::app
