// The recording-session list commands: get_recording_sessions, update_session_name,
// delete_recording_session, retry_failed_uploads.
#include <algorithm>

#include "app/commands/command_call.h"
#include "app/state.h"
#include "common/log.h"
#include "common/uuid.h"

namespace ravlin::commands {
namespace {

const char* session_status(const app::RecorderSession& session,
                           const std::vector<app::QueueEntry>& jobs) {
    using app::UploadStatus;
    auto all = [&](auto pred) { return std::all_of(jobs.begin(), jobs.end(), pred); };
    auto any = [&](auto pred) { return std::any_of(jobs.begin(), jobs.end(), pred); };
    if (!session.is_recording_complete) return "recording";
    if (jobs.empty()) return "uploading";
    if (all([](const auto& j) { return j.status == UploadStatus::Completed; })) return "completed";
    if (any([](const auto& j) { return j.status == UploadStatus::Uploading; })) return "uploading";
    if (all([](const auto& j) {
            return j.status == UploadStatus::Completed || j.status == UploadStatus::Failed;
        }))
        return "failed";
    return "uploading";
}

json::Value summary_json(const app::RecorderSession& session, std::vector<app::QueueEntry> jobs) {
    std::stable_sort(jobs.begin(), jobs.end(),
                     [](const auto& a, const auto& b) { return a.chunk_index < b.chunk_index; });
    std::uint32_t uploaded = 0;
    std::uint32_t failed = 0;
    for (const auto& job : jobs) {
        uploaded += job.status == app::UploadStatus::Completed;
        failed += job.status == app::UploadStatus::Failed;
    }
    json::Value value = json::Value::object();
    value["sessionId"] = session.session_id;
    value["noteId"] = session.note_id ? json::Value(*session.note_id) : json::Value(nullptr);
    value["campaignId"] = session.campaign_id;
    value["name"] = session.name;
    value["status"] = session_status(session, jobs);
    value["totalChunks"] = static_cast<std::uint32_t>(jobs.size());
    value["uploadedChunks"] = uploaded;
    value["failedChunks"] = failed;
    value["createdAt"] = session.created_at;
    value["filePath"] = jobs.empty() ? json::Value(nullptr) : json::Value(jobs.front().file_path);
    return value;
}

// A page-supplied session id reaches the store only in canonical form; anything else is refused
// like any other unreadable argument.
std::expected<std::string, std::string> session_id_argument(Arguments& args) {
    auto id = args.text("sessionId");
    if (!id) return id;
    if (!uuid::canonical_uuid(*id))
        return std::unexpected(args.refusal("sessionId", "not a canonical UUID"));
    return id;
}

}  // namespace

void get_recording_sessions(CommandCall& call) {
    // One walk of the store; sessions come ascending by created_at (ties by id), so a stable sort
    // newest first keeps ties in id order.
    auto sessions = call.state->queue()->list_sessions_with_entries();
    if (!sessions)
        return call.responder.error({std::move(sessions.error()).display(), "SESSION_LIST"});
    std::stable_sort(sessions->begin(), sessions->end(), [](const auto& a, const auto& b) {
        return a.session.created_at > b.session.created_at;
    });
    json::Value list = json::Value::array();
    for (auto& item : *sessions)
        list.push_back(summary_json(item.session, std::move(item.entries)));
    call.responder.ok(json::compact(list));
}

void update_session_name(CommandCall& call) {
    Arguments args(call.invoke.name, call.invoke.args_json);
    auto id = session_id_argument(args);
    if (!id) return call.responder.refuse(id.error());
    auto name = args.text("name");
    if (!name) return call.responder.refuse(name.error());

    const auto queue = call.state->queue();
    auto existing = queue->get_session(*id);
    if (!existing)
        return call.responder.error({std::move(existing.error()).display(), "SESSION_GET"});
    if (!*existing) return call.responder.error({"Session not found", "SESSION_NOT_FOUND"});
    // The write is one atomic read-modify-write: a concurrent note id or completion is not undone,
    // and a session deleted meanwhile is not brought back (then: not found).
    auto updated =
        queue->update_session(*id, [&](app::RecorderSession& session) { session.name = *name; });
    if (!updated)
        return call.responder.error({std::move(updated.error()).display(), "SESSION_SAVE"});
    if (!*updated) return call.responder.error({"Session not found", "SESSION_NOT_FOUND"});
    call.responder.ok("null");
}

void delete_recording_session(CommandCall& call) {
    Arguments args(call.invoke.name, call.invoke.args_json);
    auto id = session_id_argument(args);
    if (!id) return call.responder.refuse(id.error());
    if (auto deleted = call.state->queue()->delete_session(*id); !deleted)
        return call.responder.error({std::move(deleted.error()).display(), "SESSION_DELETE"});
    log::logger(kLogTarget).info("Deleted local session: {}", *id);
    call.responder.ok("null");
}

void retry_failed_uploads(CommandCall& call) {
    auto count = call.state->queue()->retry_failed();
    if (!count) return call.responder.error({std::move(count.error()).display(), "UPLOAD_RETRY"});
    call.responder.ok(std::to_string(*count));
}

}  // namespace ravlin::commands
