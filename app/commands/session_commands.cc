// The recording-session list commands: get_recording_sessions, update_session_name,
// delete_recording_session, retry_failed_uploads.
#include "app/commands/command_call.h"
#include "app/state.h"
#include "app/upload/session_summary.h"
#include "common/log.h"
#include "common/log_targets.h"
#include "common/uuid.h"

namespace ravlin::commands {
namespace {

// Takes the summary by value so its strings can be moved into the JSON. An absent note id or file
// path becomes JSON null, and the page's chunk counts are the summary's job counts.
json::Value summary_json(app::SessionSummary summary) {
    auto& session = summary.session;
    json::Value value = json::Value::object();
    value["sessionId"] = std::move(session.session_id);
    value["noteId"] =
        session.note_id ? json::Value(std::move(*session.note_id)) : json::Value(nullptr);
    value["campaignId"] = std::move(session.campaign_id);
    value["name"] = std::move(session.name);
    value["status"] = app::to_string(summary.status);
    value["totalChunks"] = summary.total_jobs;
    value["uploadedChunks"] = summary.uploaded_jobs;
    value["failedChunks"] = summary.failed_jobs;
    value["createdAt"] = session.created_at;
    value["filePath"] =
        summary.file_path ? json::Value(std::move(*summary.file_path)) : json::Value(nullptr);
    return value;
}

// A page-supplied session id reaches the store only in canonical form; anything else is refused
// like any other unreadable argument.
std::expected<std::string, std::string> session_id_argument(Arguments& args) {
    // A missing or unreadable sessionId passes on the error from args.text unchanged. Only a
    // readable but non-canonical id gets the refusal below.
    auto id = args.text("sessionId");
    if (!id) return id;
    if (!uuid::canonical_uuid(*id)) {
        return std::unexpected(args.refusal("sessionId", "not a canonical UUID"));
    }
    return id;
}

}  // namespace

void get_recording_sessions(CommandCall& call) {
    auto sessions = call.state->queue()->list_sessions_with_entries();
    // A failed store read answers with code SESSION_LIST and sends no partial list. With no
    // sessions the answer is an empty array.
    if (!sessions) {
        call.responder.error({std::move(sessions.error()).display(), "SESSION_LIST"});
        return;
    }
    json::Value list = json::Value::array();
    for (auto& summary : app::summarize(std::move(*sessions))) {
        list.push_back(summary_json(std::move(summary)));
    }
    call.responder.ok(json::compact(list));
}

void update_session_name(CommandCall& call) {
    Arguments args(call.invoke.name, call.invoke.args_json);
    // The id is checked before the name, so a request with both arguments bad is refused for
    // sessionId.
    auto id = session_id_argument(args);
    if (!id) {
        call.responder.refuse(id.error());
        return;
    }
    auto name = args.text("name");
    if (!name) {
        call.responder.refuse(name.error());
        return;
    }

    // One atomic read-modify-write: a concurrent note id or completion is not undone, and a
    // session deleted meanwhile is not brought back.
    auto updated = call.state->queue()->update_session(
        *id, [&](app::RecorderSession& session) { session.name = *name; });
    // The error code follows the step that failed: Read gives SESSION_GET, and any other step
    // gives SESSION_SAVE.
    if (!updated) {
        const bool read = updated.error().step == app::SessionUpdateError::Step::Read;
        call.responder.error({updated.error().display(), read ? "SESSION_GET" : "SESSION_SAVE"});
        return;
    }
    // The update itself succeeded but found no session with this id, so the page gets
    // SESSION_NOT_FOUND instead of ok.
    if (!*updated) {
        call.responder.error({"Session not found", "SESSION_NOT_FOUND"});
        return;
    }
    call.responder.ok("null");
}

void delete_recording_session(CommandCall& call) {
    Arguments args(call.invoke.name, call.invoke.args_json);
    auto id = session_id_argument(args);
    if (!id) {
        call.responder.refuse(id.error());
        return;
    }
    // Only a successful delete reaches the log line, and the id logged is the canonical form
    // checked above.
    if (auto deleted = call.state->queue()->delete_session(*id); !deleted) {
        call.responder.error({std::move(deleted.error()).display(), "SESSION_DELETE"});
        return;
    }
    log::logger(log::target::kCommands).info("Deleted local session: {}", *id);
    call.responder.ok("null");
}

void retry_failed_uploads(CommandCall& call) {
    // The reply is the bare count as JSON, e.g. three entries retried answer with the text 3.
    auto count = call.state->queue()->retry_failed();
    if (!count) {
        call.responder.error({std::move(count.error()).display(), "UPLOAD_RETRY"});
        return;
    }
    call.responder.ok(std::to_string(*count));
}

}  // namespace ravlin::commands
