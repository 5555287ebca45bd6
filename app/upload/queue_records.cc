/*
 * Converts upload jobs and recording sessions to and from the compact JSON text kept as their
 * record values, and maps UploadStatus to and from its lower-case name. Encoders write every field
 * in struct order, with absent optionals as null. Decoders parse, require an object, then read
 * every field through one FieldReader whose error is checked once after all reads. The status is
 * read as a string and converted after the reader, so an unknown name gets its own message. A
 * session stored without a name gets one built from the caller's time, not from its created_at.
 */
#include "app/upload/queue_records.h"

#include <ctime>
#include <utility>

#include "common/json.h"

namespace ravlin::app {
namespace {

// Every codec failure becomes an AppError built from a json::Error; the tests see its code as
// "SERIALIZATION".
AppError serialization_error(std::string text) { return AppError(json::Error{std::move(text)}); }

// An empty optional becomes JSON null, so the key is always written.
template <typename T>
json::Value optional_value(const std::optional<T>& value) {
    if (!value) {
        return nullptr;
    }
    return json::Value(*value);
}

}  // namespace

// The return after the switch covers a value outside the four enumerators, which also maps to
// "pending".
std::string_view to_string(UploadStatus status) {
    switch (status) {
        case UploadStatus::Pending:
            return "pending";
        case UploadStatus::Uploading:
            return "uploading";
        case UploadStatus::Completed:
            return "completed";
        case UploadStatus::Failed:
            return "failed";
    }
    return "pending";
}

std::optional<UploadStatus> upload_status_from_string(std::string_view text) {
    if (text == "pending") return UploadStatus::Pending;
    if (text == "uploading") return UploadStatus::Uploading;
    if (text == "completed") return UploadStatus::Completed;
    if (text == "failed") return UploadStatus::Failed;
    return std::nullopt;
}

// localtime_r follows the process time zone, so the same second gives different names under
// different TZ settings; the tests set UTC. If conversion or formatting fails, the result is
// "Session " with its trailing space and no time.
std::string default_session_name(std::int64_t unix_seconds) {
    const auto time = static_cast<std::time_t>(unix_seconds);
    std::tm local{};
    char text[64] = {};
    if (localtime_r(&time, &local) == nullptr ||
        std::strftime(text, sizeof text, "%d/%m/%Y %H:%M", &local) == 0) {
        return "Session ";
    }
    return std::string("Session ") + text;
}

// Keys are added in struct order, and the compact output keeps that order, which the byte-exact
// test relies on. duration_secs goes through json::f32, and in the tests zero is written as 0.0.
std::string encode_entry(const QueueEntry& entry) {
    json::Value value = json::Value::object();
    value["id"] = entry.id;
    value["session_id"] = entry.session_id;
    value["chunk_index"] = entry.chunk_index;
    value["file_path"] = entry.file_path;
    value["file_size"] = entry.file_size;
    value["status"] = std::string(to_string(entry.status));
    value["retry_count"] = entry.retry_count;
    value["last_error"] = optional_value(entry.last_error);
    value["created_at"] = entry.created_at;
    value["updated_at"] = entry.updated_at;
    value["completed_at"] = optional_value(entry.completed_at);
    value["campaign_id"] = entry.campaign_id;
    value["note_id"] = optional_value(entry.note_id);
    value["duration_secs"] = json::f32(entry.duration_secs);
    value["file_id"] = optional_value(entry.file_id);
    value["r2_key"] = optional_value(entry.r2_key);
    value["session_name"] = optional_value(entry.session_name);
    value["upload_id"] = optional_value(entry.upload_id);
    value["retry_after"] = optional_value(entry.retry_after);
    value["complete_attempts"] = entry.complete_attempts;
    return json::compact(value);
}

std::string encode_session(const RecorderSession& session) {
    json::Value value = json::Value::object();
    value["session_id"] = session.session_id;
    value["note_id"] = optional_value(session.note_id);
    value["campaign_id"] = session.campaign_id;
    value["is_recording_complete"] = session.is_recording_complete;
    value["total_chunks"] = session.total_chunks;
    value["created_at"] = session.created_at;
    value["name"] = session.name;
    return json::compact(value);
}

// required fails on an absent key, optional leaves std::nullopt, and defaulted keeps the struct's
// initial value, such as campaign "default" and zero counts.
std::expected<QueueEntry, AppError> decode_entry(std::string_view text) {
    auto parsed = json::parse(text);
    if (!parsed) {
        return std::unexpected(serialization_error(parsed.error().message));
    }
    if (auto is_object = json::expect_object(*parsed, "queue entry"); !is_object) {
        return std::unexpected(serialization_error(is_object.error().message));
    }
    QueueEntry entry;
    json::FieldReader reader(*parsed);
    std::string status;
    reader.required("id", entry.id);
    reader.required("session_id", entry.session_id);
    reader.required("chunk_index", entry.chunk_index);
    reader.required("file_path", entry.file_path);
    reader.required("file_size", entry.file_size);
    reader.required("status", status);
    reader.required("retry_count", entry.retry_count);
    reader.optional("last_error", entry.last_error);
    reader.required("created_at", entry.created_at);
    reader.required("updated_at", entry.updated_at);
    reader.optional("completed_at", entry.completed_at);
    reader.defaulted("campaign_id", entry.campaign_id);
    reader.optional("note_id", entry.note_id);
    reader.defaulted("duration_secs", entry.duration_secs);
    reader.optional("file_id", entry.file_id);
    reader.optional("r2_key", entry.r2_key);
    reader.optional("session_name", entry.session_name);
    reader.optional("upload_id", entry.upload_id);
    reader.optional("retry_after", entry.retry_after);
    reader.defaulted("complete_attempts", entry.complete_attempts);
    if (reader.error()) {
        return std::unexpected(serialization_error(reader.error()->message));
    }
    // Checked only once every field has read cleanly, so a record with both a bad field and an
    // unknown status reports the field.
    const auto known = upload_status_from_string(status);
    if (!known) {
        return std::unexpected(
            serialization_error("unknown variant of `status`, expected one of `pending`, "
                                "`uploading`, `completed`, `failed`"));
    }
    entry.status = *known;
    return entry;
}

// Unlike a job, a session must carry campaign_id; note_id and name may be absent.
std::expected<RecorderSession, AppError> decode_session(std::string_view text, std::int64_t now) {
    auto parsed = json::parse(text);
    if (!parsed) {
        return std::unexpected(serialization_error(parsed.error().message));
    }
    if (auto is_object = json::expect_object(*parsed, "recorder session"); !is_object) {
        return std::unexpected(serialization_error(is_object.error().message));
    }
    RecorderSession session;
    json::FieldReader reader(*parsed);
    std::optional<std::string> name;
    reader.required("session_id", session.session_id);
    reader.optional("note_id", session.note_id);
    reader.required("campaign_id", session.campaign_id);
    reader.required("is_recording_complete", session.is_recording_complete);
    reader.required("total_chunks", session.total_chunks);
    reader.required("created_at", session.created_at);
    reader.optional("name", name);
    if (reader.error()) {
        return std::unexpected(serialization_error(reader.error()->message));
    }
    // Example: a record without "name", read when now is the clock's value, is named by
    // default_session_name(now), whatever its created_at says.
    session.name = name ? std::move(*name) : default_session_name(now);
    return session;
}

}  // namespace ravlin::app
