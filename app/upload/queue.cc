#include "app/upload/queue.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <system_error>
#include <utility>

#include "common/json.h"

namespace ravlin::app {
namespace {

namespace fs = std::filesystem;

constexpr const char* kFolderName = "upload_queue";
constexpr const char* kLockName = "upload_queue.lock";
constexpr const char* kDatabaseName = "store.sqlite3";

AppError database_error(std::string text) { return AppError::database(std::move(text)); }
AppError serialization_error(std::string text) { return AppError(json::Error{std::move(text)}); }

std::string sqlite_text(sqlite3* db, int rc) {
    if (db != nullptr && sqlite3_errcode(db) == rc) {
        return sqlite3_errmsg(db);
    }
    return sqlite3_errstr(rc);
}

bool is_damage_code(int rc) {
    const int primary = rc & 0xff;
    return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

template <typename T>
json::Value optional_value(const std::optional<T>& value) {
    if (!value) {
        return nullptr;
    }
    return json::Value(*value);
}

// Owns one prepared statement; reset on every use.
class Statement {
  public:
    Statement() = default;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement() { sqlite3_finalize(m_stmt); }

    int prepare(sqlite3* db, const char* sql) {
        return sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &m_stmt, nullptr);
    }
    sqlite3_stmt* get() const { return m_stmt; }

  private:
    sqlite3_stmt* m_stmt = nullptr;
};

// Resets the statement and clears its bindings when the scope ends.
class StatementUse {
  public:
    explicit StatementUse(const Statement& statement) : m_stmt(statement.get()) {}
    ~StatementUse() {
        sqlite3_reset(m_stmt);
        sqlite3_clear_bindings(m_stmt);
    }
    StatementUse(const StatementUse&) = delete;
    StatementUse& operator=(const StatementUse&) = delete;

    void bind_text(int index, std::string_view text) {
        sqlite3_bind_text(m_stmt, index, text.data(), static_cast<int>(text.size()),
                          SQLITE_TRANSIENT);
    }
    int step() { return sqlite3_step(m_stmt); }
    std::string_view column_text(int index) const {
        const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(m_stmt, index));
        const int size = sqlite3_column_bytes(m_stmt, index);
        return data == nullptr ? std::string_view{}
                               : std::string_view(data, static_cast<size_t>(size));
    }

  private:
    sqlite3_stmt* m_stmt;
};

// Walks a tree in key order, calling `visit(key, value)`; `visit` returns false to stop.
template <typename Visit>
std::expected<void, AppError> walk(sqlite3* db, const Statement& statement, Visit&& visit) {
    StatementUse use(statement);
    for (;;) {
        const int rc = use.step();
        if (rc == SQLITE_DONE) {
            return {};
        }
        if (rc != SQLITE_ROW) {
            return std::unexpected(database_error(sqlite_text(db, rc)));
        }
        if (!visit(use.column_text(0), use.column_text(1))) {
            return {};
        }
    }
}

}  // namespace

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

std::string default_session_name(std::int64_t unix_seconds) {
    const std::time_t time = static_cast<std::time_t>(unix_seconds);
    std::tm local{};
    char text[64] = {};
    if (localtime_r(&time, &local) == nullptr ||
        std::strftime(text, sizeof text, "%d/%m/%Y %H:%M", &local) == 0) {
        return "Session ";
    }
    return std::string("Session ") + text;
}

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

namespace {

// Reads `key` of `object` into `out`; collects the first error.
struct Reader {
    const json::Value& object;
    std::optional<json::Error> error;

    template <typename T>
    void required(std::string_view key, T& out) {
        if (error) return;
        auto got = json::field<T>(object, key);
        if (!got) {
            error = got.error();
            return;
        }
        out = std::move(*got);
    }
    template <typename T>
    void optional(std::string_view key, std::optional<T>& out) {
        if (error) return;
        auto got = json::optional_field<T>(object, key);
        if (!got) {
            error = got.error();
            return;
        }
        out = std::move(*got);
    }
    template <typename T>
    void defaulted(std::string_view key, T& out) {
        std::optional<T> value;
        optional(key, value);
        if (value) out = std::move(*value);
    }
};

}  // namespace

std::expected<QueueEntry, AppError> decode_entry(std::string_view text) {
    auto parsed = json::parse(text);
    if (!parsed) {
        return std::unexpected(serialization_error(parsed.error().message));
    }
    if (auto is_object = json::expect_object(*parsed, "queue entry"); !is_object) {
        return std::unexpected(serialization_error(is_object.error().message));
    }
    QueueEntry entry;
    Reader reader{*parsed, std::nullopt};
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
    if (reader.error) {
        return std::unexpected(serialization_error(reader.error->message));
    }
    const auto known = upload_status_from_string(status);
    if (!known) {
        return std::unexpected(
            serialization_error("unknown variant of `status`, expected one of `pending`, "
                                "`uploading`, `completed`, `failed`"));
    }
    entry.status = *known;
    return entry;
}

std::expected<RecorderSession, AppError> decode_session(std::string_view text, std::int64_t now) {
    auto parsed = json::parse(text);
    if (!parsed) {
        return std::unexpected(serialization_error(parsed.error().message));
    }
    if (auto is_object = json::expect_object(*parsed, "recorder session"); !is_object) {
        return std::unexpected(serialization_error(is_object.error().message));
    }
    RecorderSession session;
    Reader reader{*parsed, std::nullopt};
    std::optional<std::string> name;
    reader.required("session_id", session.session_id);
    reader.optional("note_id", session.note_id);
    reader.required("campaign_id", session.campaign_id);
    reader.required("is_recording_complete", session.is_recording_complete);
    reader.required("total_chunks", session.total_chunks);
    reader.required("created_at", session.created_at);
    reader.optional("name", name);
    if (reader.error) {
        return std::unexpected(serialization_error(reader.error->message));
    }
    session.name = name ? std::move(*name) : default_session_name(now);
    return session;
}

struct UploadQueue::Statements {
    Statement put_entry;
    Statement get_entry;
    Statement all_entries;
    Statement delete_entry;
    Statement put_session;
    Statement get_session;
    Statement all_sessions;
    Statement delete_session;
    Statement begin;
    Statement commit;
    Statement rollback;
};

namespace {

// The lock file beside the store folder: it stays put when a damaged folder is set aside.
struct LockFile {
    int fd = -1;
    LockFile() = default;
    LockFile(LockFile&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
    LockFile& operator=(LockFile&&) = delete;
    ~LockFile() {
        if (fd >= 0) ::close(fd);
    }
    int release() { return std::exchange(fd, -1); }
};

using OpenError = UploadQueue::OpenError;
using OpenFailure = UploadQueue::OpenFailure;

std::unexpected<OpenError> open_failure(OpenFailure failure, std::string text) {
    return std::unexpected(OpenError{failure, database_error(std::move(text))});
}

std::expected<LockFile, OpenError> take_lock(const fs::path& data_dir) {
    LockFile lock;
    const fs::path path = data_dir / kLockName;
    lock.fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock.fd < 0) {
        return open_failure(OpenFailure::Other,
                            "cannot open lock file: " + std::generic_category().message(errno));
    }
    if (::flock(lock.fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        if (error == EWOULDBLOCK) {
            return open_failure(OpenFailure::HeldElsewhere,
                                "the store is held by another running instance of the application");
        }
        return open_failure(OpenFailure::Other,
                            "cannot lock the store: " + std::generic_category().message(error));
    }
    return lock;
}

struct Connection {
    sqlite3* db = nullptr;
    Connection() = default;
    Connection(Connection&& other) noexcept : db(std::exchange(other.db, nullptr)) {}
    Connection& operator=(Connection&& other) noexcept {
        if (this != &other) {
            if (db != nullptr) sqlite3_close(db);
            db = std::exchange(other.db, nullptr);
        }
        return *this;
    }
    ~Connection() {
        if (db != nullptr) sqlite3_close(db);
    }
};

constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS default_tree (key TEXT PRIMARY KEY NOT NULL, value TEXT NOT NULL) "
    "WITHOUT ROWID;"
    "CREATE TABLE IF NOT EXISTS recorder_sessions (key TEXT PRIMARY KEY NOT NULL, value TEXT NOT "
    "NULL) "
    "WITHOUT ROWID;";

// Opens the database under an already held lock. Damage is told apart from every other failure.
std::expected<std::pair<Connection, std::unique_ptr<UploadQueue::Statements>>, OpenError>
open_database(const fs::path& folder) {
    std::error_code ec;
    const auto status = fs::symlink_status(folder, ec);
    if (!ec && fs::exists(status) && !fs::is_directory(status)) {
        return open_failure(OpenFailure::Damaged, "the store folder is not a folder");
    }
    fs::create_directories(folder, ec);
    if (ec) {
        return open_failure(OpenFailure::Other, "cannot create the store folder: " + ec.message());
    }
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace, ec);

    Connection connection;
    const fs::path path = folder / kDatabaseName;
    int rc =
        sqlite3_open_v2(path.c_str(), &connection.db,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        const std::string text = sqlite_text(connection.db, rc);
        return open_failure(is_damage_code(rc) ? OpenFailure::Damaged : OpenFailure::Other, text);
    }
    sqlite3_extended_result_codes(connection.db, 1);
    sqlite3_busy_timeout(connection.db, 5000);

    auto classify = [&](int code) {
        return is_damage_code(code) ? OpenFailure::Damaged : OpenFailure::Other;
    };
    auto run = [&](const char* sql) -> std::expected<void, OpenError> {
        char* message = nullptr;
        const int code = sqlite3_exec(connection.db, sql, nullptr, nullptr, &message);
        if (code != SQLITE_OK) {
            std::string text = message != nullptr ? message : sqlite3_errstr(code);
            sqlite3_free(message);
            return open_failure(classify(code), std::move(text));
        }
        return {};
    };
    // WAL with a full sync: every commit is on disk when it returns, at one fsync per write.
    if (auto done = run("PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"); !done) {
        return std::unexpected(done.error());
    }
    {
        Statement check;
        rc = check.prepare(connection.db, "PRAGMA quick_check");
        if (rc != SQLITE_OK) {
            return open_failure(classify(rc), sqlite_text(connection.db, rc));
        }
        StatementUse use(check);
        rc = use.step();
        if (rc != SQLITE_ROW) {
            return open_failure(classify(rc), sqlite_text(connection.db, rc));
        }
        if (use.column_text(0) != "ok") {
            return open_failure(OpenFailure::Damaged,
                                "integrity check failed: " + std::string(use.column_text(0)));
        }
    }
    if (auto done = run(kSchema); !done) {
        return std::unexpected(done.error());
    }

    auto statements = std::make_unique<UploadQueue::Statements>();
    const std::pair<Statement*, const char*> sql[] = {
        {&statements->put_entry,
         "INSERT OR REPLACE INTO default_tree (key, value) VALUES (?1, ?2)"},
        {&statements->get_entry, "SELECT value FROM default_tree WHERE key = ?1"},
        {&statements->all_entries, "SELECT key, value FROM default_tree ORDER BY key"},
        {&statements->delete_entry, "DELETE FROM default_tree WHERE key = ?1"},
        {&statements->put_session,
         "INSERT OR REPLACE INTO recorder_sessions (key, value) VALUES (?1, ?2)"},
        {&statements->get_session, "SELECT value FROM recorder_sessions WHERE key = ?1"},
        {&statements->all_sessions, "SELECT key, value FROM recorder_sessions ORDER BY key"},
        {&statements->delete_session, "DELETE FROM recorder_sessions WHERE key = ?1"},
        {&statements->begin, "BEGIN IMMEDIATE"},
        {&statements->commit, "COMMIT"},
        {&statements->rollback, "ROLLBACK"},
    };
    for (const auto& [statement, text] : sql) {
        rc = statement->prepare(connection.db, text);
        if (rc != SQLITE_OK) {
            return open_failure(classify(rc), sqlite_text(connection.db, rc));
        }
    }
    return std::pair{std::move(connection), std::move(statements)};
}

fs::path aside_path(const fs::path& data_dir, std::int64_t now) {
    const std::string base = std::string(kFolderName) + ".damaged-" + std::to_string(now);
    fs::path candidate = data_dir / base;
    std::error_code ec;
    for (int n = 1; fs::exists(fs::symlink_status(candidate, ec)); ++n) {
        candidate = data_dir / (base + "-" + std::to_string(n));
    }
    return candidate;
}

}  // namespace

UploadQueue::UploadQueue(sqlite3* db, std::unique_ptr<Statements> statements, int lock_fd,
                         std::filesystem::path database_path, UnixClock clock)
    : m_db(db),
      m_statements(std::move(statements)),
      m_lock_fd(lock_fd),
      m_database_path(std::move(database_path)),
      m_clock(std::move(clock)) {}

UploadQueue::~UploadQueue() {
    m_statements.reset();
    sqlite3_close(m_db);
    if (m_lock_fd >= 0) {
        ::close(m_lock_fd);
    }
}

std::expected<std::shared_ptr<UploadQueue>, UploadQueue::OpenError> UploadQueue::open(
    const std::filesystem::path& data_dir, Options options) {
    return open_or_recover(data_dir, std::move(options), nullptr);
}

std::expected<std::shared_ptr<UploadQueue>, UploadQueue::OpenError> UploadQueue::open_or_recover(
    const std::filesystem::path& data_dir, Options options,
    const std::function<void(const AppError&)>& on_damage) {
    if (!options.clock) {
        options.clock = system_unix_seconds;
    }
    auto lock = take_lock(data_dir);
    if (!lock) {
        return std::unexpected(lock.error());
    }
    const fs::path folder = data_dir / kFolderName;
    auto opened = open_database(folder);
    if (!opened && opened.error().failure == OpenFailure::Damaged && on_damage) {
        on_damage(opened.error().error);
        std::error_code ec;
        fs::rename(folder, aside_path(data_dir, options.clock()), ec);
        if (ec) {
            return open_failure(OpenFailure::Other,
                                "cannot set the damaged store aside: " + ec.message());
        }
        opened = open_database(folder);
    }
    if (!opened) {
        return std::unexpected(opened.error());
    }
    auto& [connection, statements] = *opened;
    sqlite3* db = std::exchange(connection.db, nullptr);
    return std::shared_ptr<UploadQueue>(new UploadQueue(db, std::move(statements), lock->release(),
                                                        folder / kDatabaseName,
                                                        std::move(options.clock)));
}

std::int64_t UploadQueue::now() const { return m_clock(); }

namespace {

std::expected<void, AppError> write_record(sqlite3* db, const Statement& statement,
                                           std::string_view key, std::string_view value) {
    StatementUse use(statement);
    use.bind_text(1, key);
    use.bind_text(2, value);
    const int rc = use.step();
    if (rc != SQLITE_DONE) {
        return std::unexpected(database_error(sqlite_text(db, rc)));
    }
    return {};
}

std::expected<std::optional<std::string>, AppError> read_record(sqlite3* db,
                                                                const Statement& statement,
                                                                std::string_view key) {
    StatementUse use(statement);
    use.bind_text(1, key);
    const int rc = use.step();
    if (rc == SQLITE_DONE) {
        return std::nullopt;
    }
    if (rc != SQLITE_ROW) {
        return std::unexpected(database_error(sqlite_text(db, rc)));
    }
    return std::string(use.column_text(0));
}

std::expected<void, AppError> remove_record(sqlite3* db, const Statement& statement,
                                            std::string_view key) {
    StatementUse use(statement);
    use.bind_text(1, key);
    const int rc = use.step();
    if (rc != SQLITE_DONE) {
        return std::unexpected(database_error(sqlite_text(db, rc)));
    }
    return {};
}

std::expected<void, AppError> step_once(sqlite3* db, const Statement& statement) {
    StatementUse use(statement);
    const int rc = use.step();
    if (rc != SQLITE_DONE) {
        return std::unexpected(database_error(sqlite_text(db, rc)));
    }
    return {};
}

}  // namespace

std::expected<void, AppError> UploadQueue::put_entry(const QueueEntry& entry) {
    const std::string value = encode_entry(entry);
    std::lock_guard lock(m_mutex);
    return write_record(m_db, m_statements->put_entry, entry.id, value);
}

std::expected<std::optional<QueueEntry>, AppError> UploadQueue::get_entry(std::string_view id) {
    std::optional<std::string> text;
    {
        std::lock_guard lock(m_mutex);
        auto got = read_record(m_db, m_statements->get_entry, id);
        if (!got) return std::unexpected(got.error());
        text = std::move(*got);
    }
    if (!text) {
        return std::nullopt;
    }
    auto entry = decode_entry(*text);
    if (!entry) return std::unexpected(entry.error());
    return std::optional<QueueEntry>(std::move(*entry));
}

std::expected<std::vector<QueueEntry>, AppError> UploadQueue::all_entries_locked() {
    std::vector<QueueEntry> entries;
    std::optional<AppError> bad;
    auto walked =
        walk(m_db, m_statements->all_entries, [&](std::string_view, std::string_view value) {
            auto entry = decode_entry(value);
            if (!entry) {
                bad = entry.error();
                return false;
            }
            entries.push_back(std::move(*entry));
            return true;
        });
    if (!walked) return std::unexpected(walked.error());
    if (bad) return std::unexpected(*bad);
    return entries;
}

std::expected<std::vector<QueueEntry>, AppError> UploadQueue::entries_with_status(
    UploadStatus status) {
    std::vector<QueueEntry> entries;
    {
        std::lock_guard lock(m_mutex);
        auto all = all_entries_locked();
        if (!all) return std::unexpected(all.error());
        entries = std::move(*all);
    }
    std::erase_if(entries, [&](const QueueEntry& entry) { return entry.status != status; });
    std::ranges::stable_sort(entries, {}, &QueueEntry::created_at);
    return entries;
}

std::expected<std::vector<QueueEntry>, AppError> UploadQueue::due_entries() {
    const std::int64_t at = now();
    auto entries = entries_with_status(UploadStatus::Pending);
    if (!entries) return entries;
    std::erase_if(*entries, [&](const QueueEntry& entry) {
        return entry.retry_after && *entry.retry_after > at;
    });
    return entries;
}

namespace {

template <typename Match>
std::expected<bool, AppError> any_entry(sqlite3* db, const Statement& statement, Match&& match) {
    bool found = false;
    std::optional<AppError> bad;
    auto walked = walk(db, statement, [&](std::string_view, std::string_view value) {
        auto entry = decode_entry(value);
        if (!entry) {
            bad = entry.error();
            return false;
        }
        if (match(*entry)) {
            found = true;
            return false;
        }
        return true;
    });
    if (!walked) return std::unexpected(walked.error());
    if (found) return true;
    if (bad) return std::unexpected(*bad);
    return false;
}

}  // namespace

std::expected<bool, AppError> UploadQueue::has_due_work() {
    const std::int64_t at = now();
    std::lock_guard lock(m_mutex);
    return any_entry(m_db, m_statements->all_entries, [&](const QueueEntry& entry) {
        return entry.status == UploadStatus::Uploading ||
               (entry.status == UploadStatus::Pending &&
                (!entry.retry_after || *entry.retry_after <= at));
    });
}

std::expected<bool, AppError> UploadQueue::has_unfinished() {
    std::lock_guard lock(m_mutex);
    return any_entry(m_db, m_statements->all_entries, [](const QueueEntry& entry) {
        return entry.status == UploadStatus::Pending || entry.status == UploadStatus::Uploading;
    });
}

std::expected<bool, AppError> UploadQueue::update_entry(
    std::string_view id, const std::function<bool(QueueEntry&)>& change) {
    std::lock_guard lock(m_mutex);
    if (auto begun = step_once(m_db, m_statements->begin); !begun) {
        return std::unexpected(begun.error());
    }
    auto finish = [&](std::expected<bool, AppError> result) -> std::expected<bool, AppError> {
        if (!result || !*result) {
            (void)step_once(m_db, m_statements->rollback);
            return result;
        }
        if (auto committed = step_once(m_db, m_statements->commit); !committed) {
            (void)step_once(m_db, m_statements->rollback);
            return std::unexpected(committed.error());
        }
        return true;
    };
    auto text = read_record(m_db, m_statements->get_entry, id);
    if (!text) return finish(std::unexpected(text.error()));
    if (!*text) return finish(false);
    auto entry = decode_entry(**text);
    if (!entry) return finish(std::unexpected(entry.error()));
    if (!change(*entry)) return finish(false);
    if (auto written = write_record(m_db, m_statements->put_entry, id, encode_entry(*entry));
        !written) {
        return finish(std::unexpected(written.error()));
    }
    return finish(true);
}

std::expected<bool, AppError> UploadQueue::mark_uploading(std::string_view id) {
    const std::int64_t at = now();
    return update_entry(id, [&](QueueEntry& entry) {
        if (entry.status != UploadStatus::Pending) {
            return false;
        }
        entry.status = UploadStatus::Uploading;
        entry.updated_at = at;
        return true;
    });
}

std::expected<void, AppError> UploadQueue::set_upload_id(std::string_view id,
                                                         std::string_view upload_id) {
    const std::int64_t at = now();
    auto done = update_entry(id, [&](QueueEntry& entry) {
        entry.upload_id = std::string(upload_id);
        entry.complete_attempts = 0;
        entry.updated_at = at;
        return true;
    });
    if (!done) return std::unexpected(done.error());
    return {};
}

std::expected<void, AppError> UploadQueue::mark_completed(std::string_view id) {
    const std::int64_t at = now();
    auto done = update_entry(id, [&](QueueEntry& entry) {
        entry.status = UploadStatus::Completed;
        entry.updated_at = at;
        entry.completed_at = now();
        entry.retry_after = std::nullopt;
        return true;
    });
    if (!done) return std::unexpected(done.error());
    return {};
}

std::expected<void, AppError> UploadQueue::mark_failed(std::string_view id,
                                                       std::string_view error) {
    const std::int64_t at = now();
    auto done = update_entry(id, [&](QueueEntry& entry) {
        entry.status = UploadStatus::Failed;
        entry.retry_count += 1;
        entry.last_error = std::string(error);
        entry.updated_at = at;
        return true;
    });
    if (!done) return std::unexpected(done.error());
    return {};
}

std::expected<void, AppError> UploadQueue::schedule_retry(std::string_view id,
                                                          std::string_view error,
                                                          std::int64_t delay_secs, bool restart) {
    const std::int64_t at = now();
    auto done = update_entry(id, [&](QueueEntry& entry) {
        entry.status = UploadStatus::Pending;
        entry.retry_count += 1;
        entry.last_error = std::string(error);
        entry.retry_after = delay_secs > 0 ? at + delay_secs : at;
        if (restart) {
            entry.upload_id = std::nullopt;
            entry.complete_attempts = 0;
        } else {
            entry.complete_attempts += 1;
        }
        entry.updated_at = at;
        return true;
    });
    if (!done) return std::unexpected(done.error());
    return {};
}

std::expected<std::uint32_t, AppError> UploadQueue::retry_failed() {
    auto failed = entries_with_status(UploadStatus::Failed);
    if (!failed) return std::unexpected(failed.error());
    std::uint32_t count = 0;
    for (const QueueEntry& job : *failed) {
        const std::int64_t at = now();
        // Each job is re-checked inside its own step, so a job deleted or retried meanwhile is
        // neither brought back nor counted twice.
        auto done = update_entry(job.id, [&](QueueEntry& entry) {
            if (entry.status != UploadStatus::Failed) return false;
            entry.status = UploadStatus::Pending;
            entry.retry_after = std::nullopt;
            entry.complete_attempts = 0;
            entry.updated_at = at;
            return true;
        });
        if (!done) return std::unexpected(done.error());
        if (*done) ++count;
    }
    return count;
}

std::expected<std::uint32_t, AppError> UploadQueue::reset_interrupted_uploads() {
    auto stale = entries_with_status(UploadStatus::Uploading);
    if (!stale) return std::unexpected(stale.error());
    std::uint32_t count = 0;
    for (const QueueEntry& job : *stale) {
        const std::int64_t at = now();
        auto done = update_entry(job.id, [&](QueueEntry& entry) {
            if (entry.status != UploadStatus::Uploading) return false;
            entry.status = UploadStatus::Pending;
            entry.updated_at = at;
            return true;
        });
        if (!done) return std::unexpected(done.error());
        if (*done) ++count;
    }
    return count;
}

std::expected<std::optional<RecorderSession>, AppError> UploadQueue::get_session(
    std::string_view session_id) {
    std::optional<std::string> text;
    {
        std::lock_guard lock(m_mutex);
        auto got = read_record(m_db, m_statements->get_session, session_id);
        if (!got) return std::unexpected(got.error());
        text = std::move(*got);
    }
    if (!text) {
        return std::nullopt;
    }
    auto session = decode_session(*text, now());
    if (!session) return std::unexpected(session.error());
    return std::optional<RecorderSession>(std::move(*session));
}

std::expected<void, AppError> UploadQueue::save_session(const RecorderSession& session) {
    const std::string value = encode_session(session);
    std::lock_guard lock(m_mutex);
    return write_record(m_db, m_statements->put_session, session.session_id, value);
}

std::expected<bool, AppError> UploadQueue::update_session(
    std::string_view session_id, const std::function<void(RecorderSession&)>& change) {
    const std::int64_t at = now();
    std::lock_guard lock(m_mutex);
    if (auto begun = step_once(m_db, m_statements->begin); !begun) {
        return std::unexpected(begun.error());
    }
    auto fail = [&](AppError error) -> std::expected<bool, AppError> {
        (void)step_once(m_db, m_statements->rollback);
        return std::unexpected(std::move(error));
    };
    auto text = read_record(m_db, m_statements->get_session, session_id);
    if (!text) return fail(text.error());
    if (!*text) {
        (void)step_once(m_db, m_statements->rollback);
        return false;
    }
    auto session = decode_session(**text, at);
    if (!session) return fail(session.error());
    change(*session);
    // The record keeps its key even if `change` touched the id.
    session->session_id = std::string(session_id);
    if (auto written =
            write_record(m_db, m_statements->put_session, session_id, encode_session(*session));
        !written) {
        return fail(written.error());
    }
    if (auto committed = step_once(m_db, m_statements->commit); !committed) {
        return fail(committed.error());
    }
    return true;
}

std::expected<std::vector<RecorderSession>, AppError> UploadQueue::list_sessions() {
    const std::int64_t at = now();
    std::vector<RecorderSession> sessions;
    std::optional<AppError> bad;
    {
        std::lock_guard lock(m_mutex);
        auto walked =
            walk(m_db, m_statements->all_sessions, [&](std::string_view, std::string_view value) {
                auto session = decode_session(value, at);
                if (!session) {
                    bad = session.error();
                    return false;
                }
                sessions.push_back(std::move(*session));
                return true;
            });
        if (!walked) return std::unexpected(walked.error());
    }
    if (bad) return std::unexpected(*bad);
    std::ranges::stable_sort(sessions, {}, &RecorderSession::created_at);
    return sessions;
}

std::expected<std::vector<QueueEntry>, AppError> UploadQueue::session_entries(
    std::string_view session_id) {
    std::vector<QueueEntry> entries;
    {
        std::lock_guard lock(m_mutex);
        auto all = all_entries_locked();
        if (!all) return std::unexpected(all.error());
        entries = std::move(*all);
    }
    std::erase_if(entries, [&](const QueueEntry& entry) { return entry.session_id != session_id; });
    std::ranges::stable_sort(entries, {}, &QueueEntry::chunk_index);
    return entries;
}

std::expected<void, AppError> UploadQueue::delete_session(std::string_view session_id) {
    std::lock_guard lock(m_mutex);
    if (auto removed = remove_record(m_db, m_statements->delete_session, session_id); !removed) {
        return removed;
    }
    std::vector<std::string> keys;
    auto walked =
        walk(m_db, m_statements->all_entries, [&](std::string_view key, std::string_view value) {
            // Unreadable records are passed over, neither removed nor reported.
            if (auto entry = decode_entry(value); entry && entry->session_id == session_id) {
                keys.emplace_back(key);
            }
            return true;
        });
    if (!walked) return walked;
    for (const std::string& key : keys) {
        if (auto removed = remove_record(m_db, m_statements->delete_entry, key); !removed) {
            return removed;
        }
    }
    return {};
}

}  // namespace ravlin::app
