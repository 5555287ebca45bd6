// The two records of the store, a recording session and an upload job, and their JSON codec (the
// byte-exact on-disk form).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "app/app_error.h"

namespace ravlin::app {

enum class UploadStatus : std::uint8_t { Pending = 0, Uploading = 1, Completed = 2, Failed = 3 };

std::string_view to_string(UploadStatus status);
std::optional<UploadStatus> upload_status_from_string(std::string_view text);

// One upload job (a whole session file). Field order is the record's key order.
struct QueueEntry {
    std::string id;
    std::string session_id;
    std::uint32_t chunk_index = 0;
    std::string file_path;
    std::uint64_t file_size = 0;
    UploadStatus status = UploadStatus::Pending;
    std::uint32_t retry_count = 0;
    std::optional<std::string> last_error;
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;
    std::optional<std::int64_t> completed_at;
    std::string campaign_id = "default";
    std::optional<std::string> note_id;
    float duration_secs = 0.0F;
    std::optional<std::string> file_id;
    std::optional<std::string> r2_key;
    std::optional<std::string> session_name;
    std::optional<std::string> upload_id;
    std::optional<std::int64_t> retry_after;
    std::uint32_t complete_attempts = 0;

    bool operator==(const QueueEntry&) const = default;
};

// One recording session. Field order is the record's key order.
struct RecorderSession {
    std::string session_id;
    std::optional<std::string> note_id;
    std::string campaign_id;
    bool is_recording_complete = false;
    std::uint32_t total_chunks = 0;
    std::int64_t created_at = 0;
    std::string name;

    bool operator==(const RecorderSession&) const = default;
};

// "Session " + local time "%d/%m/%Y %H:%M" of the given Unix second.
std::string default_session_name(std::int64_t unix_seconds);

// Record encoding: compact JSON, every key in its fixed order, absent options as null.
std::string encode_entry(const QueueEntry& entry);
std::string encode_session(const RecorderSession& session);
// Strict readers (Serialization error on duplicate keys, wrong types, missing required keys,
// unknown status, trailing text). `now` gives the name of a session stored without one.
std::expected<QueueEntry, AppError> decode_entry(std::string_view text);
std::expected<RecorderSession, AppError> decode_session(std::string_view text, std::int64_t now);

}  // namespace ravlin::app
