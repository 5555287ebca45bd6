// The store of recording sessions and upload jobs: SQLite in the folder "upload_queue" of the data
// folder, one WITHOUT ROWID table per named tree (key TEXT compared bytewise, value the record as
// compact JSON).
//
// One process holds a store at a time: `open` takes an exclusive lock on "upload_queue.lock" beside
// the folder before it touches the database, so a store that another running instance holds is
// never opened, changed or set aside.
//
// Thread contract: every operation is synchronous, may be called from any thread, and blocks while
// it reads or writes (each write commits with a full sync before it returns). Operations are
// serialised inside the handle, so a single-record update (read, change, write) is one atomic step:
// a concurrent delete is never undone and a concurrent update never lost. Call without any
// AppState lock held. The store writes no log lines.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_error.h"
#include "common/clock.h"

struct sqlite3;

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

class UploadQueue {
  public:
    struct Options {
        UnixClock clock;  // empty: the system clock
    };

    // Why `open` failed; AppState decides from it whether a store may be set aside.
    enum class OpenFailure {
        HeldElsewhere,  // another running process holds the store: touch nothing
        Damaged,        // the database file is not a database or is corrupt
        Other,          // no access, disk full, ...: leave it for the user to fix
    };
    struct OpenError {
        OpenFailure failure;
        AppError error;  // Database, with the store's text
    };

    // Opens (creating when missing) the store of `data_dir`. Blocks on disk only.
    static std::expected<std::shared_ptr<UploadQueue>, OpenError> open(
        const std::filesystem::path& data_dir, Options options = {});

    // Opens the store; when it is damaged (and only then), renames the folder aside to
    // "upload_queue.damaged-<unix seconds>[-n]" while still holding the lock and opens a fresh
    // store once. `on_damage` (may be empty) hears the first error before anything is moved.
    static std::expected<std::shared_ptr<UploadQueue>, OpenError> open_or_recover(
        const std::filesystem::path& data_dir, Options options,
        const std::function<void(const AppError&)>& on_damage);

    ~UploadQueue();
    UploadQueue(const UploadQueue&) = delete;
    UploadQueue& operator=(const UploadQueue&) = delete;

    std::expected<void, AppError> put_entry(const QueueEntry& entry);
    std::expected<std::optional<QueueEntry>, AppError> get_entry(std::string_view id);
    std::expected<std::vector<QueueEntry>, AppError> entries_with_status(UploadStatus status);
    std::expected<std::vector<QueueEntry>, AppError> due_entries();
    std::expected<bool, AppError> has_due_work();
    std::expected<bool, AppError> has_unfinished();

    // The claim of a job for upload: pending -> uploading in one atomic step. True only for the one
    // caller that moved it; false when the job is absent or not pending (another worker has it, it
    // was deleted, or it is done). Does not look at `retry_after`.
    std::expected<bool, AppError> mark_uploading(std::string_view id);
    // Updates of one job; an absent job is success with nothing written.
    std::expected<void, AppError> set_upload_id(std::string_view id, std::string_view upload_id);
    std::expected<void, AppError> mark_completed(std::string_view id);
    std::expected<void, AppError> mark_failed(std::string_view id, std::string_view error);
    std::expected<void, AppError> schedule_retry(std::string_view id, std::string_view error,
                                                 std::int64_t delay_secs, bool restart);
    std::expected<std::uint32_t, AppError> retry_failed();
    // Start-up: jobs left "uploading" by a process that ended mid-upload go back to pending
    // (`retry_after` kept). Only sound while this process holds the store and before any worker
    // runs. Returns how many were reset.
    std::expected<std::uint32_t, AppError> reset_interrupted_uploads();

    std::expected<std::optional<RecorderSession>, AppError> get_session(
        std::string_view session_id);
    std::expected<void, AppError> save_session(const RecorderSession& session);
    // Read, change and write one session atomically (for the note id and renames, so that a
    // concurrent delete is not undone). False when the session is absent: nothing written.
    std::expected<bool, AppError> update_session(
        std::string_view session_id, const std::function<void(RecorderSession&)>& change);
    std::expected<std::vector<RecorderSession>, AppError> list_sessions();
    std::expected<std::vector<QueueEntry>, AppError> session_entries(std::string_view session_id);
    std::expected<void, AppError> delete_session(std::string_view session_id);

    // The store's database file (for tests and diagnostics).
    const std::filesystem::path& database_path() const { return m_database_path; }

    struct Statements;  // the prepared statements of the connection (queue.cc)

  private:
    UploadQueue(sqlite3* db, std::unique_ptr<Statements> statements, int lock_fd,
                std::filesystem::path database_path, UnixClock clock);

    std::int64_t now() const;
    // Runs `change` on the job inside one transaction; absent: nothing written. `change` returns
    // false to leave the record as it is.
    std::expected<bool, AppError> update_entry(std::string_view id,
                                               const std::function<bool(QueueEntry&)>& change);
    std::expected<std::vector<QueueEntry>, AppError> all_entries_locked();

    std::mutex m_mutex;  // one statement sequence at a time on the connection
    sqlite3* m_db;
    std::unique_ptr<Statements> m_statements;  // finalised before m_db is closed
    int m_lock_fd;
    std::filesystem::path m_database_path;
    UnixClock m_clock;
};

}  // namespace ravlin::app
