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
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_error.h"
#include "app/upload/queue_records.h"
#include "app/upload/sqlite_tree.h"
#include "common/clock.h"
#include "common/unique_fd.h"

namespace ravlin::app {

// One session of the session list with its jobs.
struct SessionWithEntries {
    RecorderSession session;
    std::vector<QueueEntry> entries;  // `chunk_index` ascending, then key order

    bool operator==(const SessionWithEntries&) const = default;
};

// Why update_session failed: the record could not be read (or decoded), or not be written back.
struct SessionUpdateError {
    enum class Step { Read, Write };
    Step step{};
    AppError error;

    [[nodiscard]] std::string display() const { return error.display(); }
};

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
        OpenFailure failure{};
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
    std::expected<bool, SessionUpdateError> update_session(
        std::string_view session_id, const std::function<void(RecorderSession&)>& change);
    std::expected<std::vector<RecorderSession>, AppError> list_sessions();
    std::expected<std::vector<QueueEntry>, AppError> session_entries(std::string_view session_id);
    std::expected<void, AppError> delete_session(std::string_view session_id);

    // The session list from one walk of each tree, both under one hold of the connection:
    // sessions as `list_sessions` gives them, each with its jobs as `session_entries` gives them.
    // An unreadable session record fails the call; when the jobs cannot be read (an unreadable
    // job record or a walk error) every session comes without jobs, as a failing
    // `session_entries` would leave it.
    std::expected<std::vector<SessionWithEntries>, AppError> list_sessions_with_entries();
    // Whether a job of the session is stored (the duplicate check of a stop). Unreadable job
    // records are passed over, so a damaged record of another session cannot turn a repeated
    // stop into a second job; only a walk error fails.
    std::expected<bool, AppError> has_entries_for_session(std::string_view session_id);
    // The ids of the sessions that have a stored job, from one walk of the jobs. An unreadable job
    // record fails the call: the session it belongs to cannot be told.
    std::expected<std::set<std::string, std::less<>>, AppError> sessions_with_entries();

    // The store's database file (for tests and diagnostics).
    [[nodiscard]] const std::filesystem::path& database_path() const { return m_database_path; }

    // The prepared statements of the connection.
    struct Statements {
        sqlite::Statement put_entry;
        sqlite::Statement get_entry;
        sqlite::Statement all_entries;
        sqlite::Statement delete_entry;
        sqlite::Statement put_session;
        sqlite::Statement get_session;
        sqlite::Statement all_sessions;
        sqlite::Statement delete_session;
        sqlite::Statement begin;
        sqlite::Statement commit;
        sqlite::Statement rollback;
    };

  private:
    UploadQueue(sqlite::Connection db, std::unique_ptr<Statements> statements, UniqueFd lock,
                std::filesystem::path database_path, UnixClock clock);

    [[nodiscard]] std::int64_t now() const;
    // Runs `change` on the job inside one transaction; absent: nothing written. `change` returns
    // false to leave the record as it is.
    std::expected<bool, AppError> update_entry(std::string_view id,
                                               const std::function<bool(QueueEntry&)>& change);
    std::expected<std::vector<QueueEntry>, AppError> all_entries_locked();
    std::expected<std::vector<RecorderSession>, AppError> all_sessions_locked();

    std::mutex m_mutex;  // one statement sequence at a time on the connection
    // Released in reverse: the statements, then the connection, then the lock.
    UniqueFd m_lock;  // holds the store's flock
    sqlite::Connection m_db;
    std::unique_ptr<Statements> m_statements;
    std::filesystem::path m_database_path;
    UnixClock m_clock;
};

}  // namespace ravlin::app
