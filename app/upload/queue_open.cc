// Opening the store: the lock file, the database with its damage checks, and setting a damaged
// store aside.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "app/upload/queue.h"

namespace ravlin::app {
namespace {

namespace fs = std::filesystem;

using sqlite::Statement;
using sqlite::StatementUse;

// The store folder inside data_dir; its name also starts the name a damaged folder is moved to.
constexpr const char* kFolderName = "upload_queue";
constexpr const char* kLockName = "upload_queue.lock";
constexpr const char* kDatabaseName = "store.sqlite3";

AppError database_error(std::string text) { return AppError::database(std::move(text)); }

using OpenError = UploadQueue::OpenError;
using OpenFailure = UploadQueue::OpenFailure;

// Pairs the failure kind, which open_or_recover uses to decide on recovery, with a Database error
// carrying the text.
std::unexpected<OpenError> open_failure(OpenFailure failure, std::string text) {
    return std::unexpected(OpenError{failure, database_error(std::move(text))});
}

// The lock file beside the store folder: it stays put when a damaged folder is set aside.
std::expected<UniqueFd, OpenError> take_lock(const fs::path& data_dir) {
    // Created 0600 if absent and never removed. The flock is exclusive and non-blocking, so a
    // second opener fails at once instead of waiting. flock locks belong to the open file, so even
    // a second open in the same process is refused, as the tests check.
    const fs::path path = data_dir / kLockName;
    UniqueFd lock(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!lock.valid()) {
        return open_failure(OpenFailure::Other,
                            "cannot open lock file: " + std::generic_category().message(errno));
    }
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
        // errno is copied at once, before a later call can change it.
        const int error = errno;
        if (error == EWOULDBLOCK) {
            return open_failure(OpenFailure::HeldElsewhere,
                                "the store is held by another running instance of the application");
        }
        return open_failure(OpenFailure::Other,
                            "cannot lock the store: " + std::generic_category().message(error));
    }
    // The returned descriptor holds the lock for as long as it stays open.
    return lock;
}

// Two key/value tables of text. WITHOUT ROWID stores rows in key order, and IF NOT EXISTS lets the
// schema run on every open, on a new store or an old one.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS default_tree (key TEXT PRIMARY KEY NOT NULL, value TEXT NOT NULL) "
    "WITHOUT ROWID;"
    "CREATE TABLE IF NOT EXISTS recorder_sessions (key TEXT PRIMARY KEY NOT NULL, value TEXT NOT "
    "NULL) "
    "WITHOUT ROWID;";

// The store is created 0600, and one from before is tightened; SQLite gives its -wal and -shm
// files the store's mode when it creates them. Failures are left for the open to report.
void make_store_private(const fs::path& path) {
    // O_CREAT's mode applies only to a new file, so fchmod tightens one that already exists.
    // O_NOFOLLOW makes the open fail if the path is a symlink, and then nothing is changed here.
    // chmod fails quietly on -wal and -shm files that do not exist.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
        (void)::fchmod(fd, 0600);
        ::close(fd);
    }
    for (const char* suffix : {"-wal", "-shm"}) {
        (void)::chmod((path.string() + suffix).c_str(), 0600);
    }
}

// Opens the database under an already held lock. Damage is told apart from every other failure.
std::expected<std::pair<sqlite::Connection, std::unique_ptr<UploadQueue::Statements>>, OpenError>
open_database(const fs::path& folder) {
    // symlink_status judges the path itself, so a symlink or plain file where the folder should be
    // counts as damage and can be moved aside; a status error, such as no entry yet, skips the
    // check.
    std::error_code ec;
    const auto status = fs::symlink_status(folder, ec);
    if (!ec && fs::exists(status) && !fs::is_directory(status)) {
        return open_failure(OpenFailure::Damaged, "the store folder is not a folder");
    }
    // An existing folder is no error; the 0700 mode set next is best effort, and its error is
    // ignored.
    fs::create_directories(folder, ec);
    if (ec) {
        return open_failure(OpenFailure::Other, "cannot create the store folder: " + ec.message());
    }
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace, ec);

    const fs::path path = folder / kDatabaseName;
    make_store_private(path);
    sqlite3* opened = nullptr;
    // SQLITE_OPEN_NOMUTEX means SQLite does not serialise calls on this connection itself.
    int rc =
        sqlite3_open_v2(path.c_str(), &opened,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    // Owned whether or not the open succeeded (a failed open still gives a handle to close).
    sqlite::Connection connection(opened);
    if (rc != SQLITE_OK) {
        // The text is read while the handle is still open; connection closes it on return.
        const std::string text = sqlite::error_text(connection.get(), rc);
        return open_failure(sqlite::is_damage_code(rc) ? OpenFailure::Damaged : OpenFailure::Other,
                            text);
    }
    // Extended result codes give error_text and is_damage_code the finer codes. The busy timeout
    // makes a statement wait up to five seconds for a lock held by another connection before it
    // fails as busy.
    sqlite3_extended_result_codes(connection.get(), 1);
    sqlite3_busy_timeout(connection.get(), 5000);

    // Every later failure is sorted the same way, so damage that only shows once the file is read
    // still comes out as Damaged.
    auto classify = [&](int code) {
        return sqlite::is_damage_code(code) ? OpenFailure::Damaged : OpenFailure::Other;
    };
    auto run = [&](const char* sql) -> std::expected<void, OpenError> {
        char* message = nullptr;
        const int code = sqlite3_exec(connection.get(), sql, nullptr, nullptr, &message);
        if (code != SQLITE_OK) {
            // sqlite3_exec's own message is used when there is one; otherwise the generic text for
            // the code is used.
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
        // quick_check gives a single row "ok" when it finds nothing. Otherwise its first row
        // describes a problem and goes into the error text. A step that yields no row at all is
        // also a failure.
        Statement check;
        rc = check.prepare(connection.get(), "PRAGMA quick_check");
        if (rc != SQLITE_OK) {
            return open_failure(classify(rc), sqlite::error_text(connection.get(), rc));
        }
        StatementUse use(check);
        rc = use.step();
        if (rc != SQLITE_ROW) {
            return open_failure(classify(rc), sqlite::error_text(connection.get(), rc));
        }
        if (use.column_text(0) != "ok") {
            return open_failure(OpenFailure::Damaged,
                                "integrity check failed: " + std::string(use.column_text(0)));
        }
    }
    // The schema runs only after the check passes, so nothing is written into a file found
    // damaged.
    if (auto done = run(kSchema); !done) {
        return std::unexpected(done.error());
    }

    auto statements = std::make_unique<UploadQueue::Statements>();
    // Each Statements member is paired with its SQL so that one loop prepares them all. Both full
    // scans return rows in key order, and BEGIN IMMEDIATE takes the write lock as the transaction
    // starts.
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
        rc = statement->prepare(connection.get(), text);
        if (rc != SQLITE_OK) {
            return open_failure(classify(rc), sqlite::error_text(connection.get(), rc));
        }
    }
    // The connection and its prepared statements leave together, because prepared statements
    // belong to the connection that made them.
    return std::pair{std::move(connection), std::move(statements)};
}

// Example: with now 1765000000 the first try is "upload_queue.damaged-1765000000". If that exists,
// "-1" and then "-2" are appended, until a name with no entry, symlinks included, is found. A
// status error counts as no entry.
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

UploadQueue::UploadQueue(sqlite::Connection db, std::unique_ptr<Statements> statements,
                         UniqueFd lock, std::filesystem::path database_path, UnixClock clock)
    : m_lock(std::move(lock)),
      m_db(std::move(db)),
      m_statements(std::move(statements)),
      m_database_path(std::move(database_path)),
      m_clock(std::move(clock)) {}

UploadQueue::~UploadQueue() = default;

// Plain open: a damaged store is reported as Damaged and left where it is.
std::expected<std::shared_ptr<UploadQueue>, UploadQueue::OpenError> UploadQueue::open(
    const std::filesystem::path& data_dir, Options options) {
    return open_or_recover(data_dir, std::move(options), nullptr);
}

std::expected<std::shared_ptr<UploadQueue>, UploadQueue::OpenError> UploadQueue::open_or_recover(
    const std::filesystem::path& data_dir, Options options,
    const std::function<void(const AppError&)>& on_damage) {
    // Without a clock, system Unix seconds are used; the clock names the aside folder and is
    // handed to the queue.
    if (!options.clock) {
        options.clock = system_unix_seconds;
    }
    // The lock comes first, so a store held by another instance is neither opened nor moved; a
    // test checks its files byte for byte.
    auto lock = take_lock(data_dir);
    if (!lock) {
        return std::unexpected(lock.error());
    }
    const fs::path folder = data_dir / kFolderName;
    auto opened = open_database(folder);
    // Recovery needs both a Damaged failure and a callback, which learns of the damage before the
    // rename. The lock file lies outside the folder, so the lock stays held across the move. Only
    // one retry is made, and its failure, damage included, is returned as it is.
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
    // The queue takes the lock descriptor, so the lock lasts as long as the queue does; the path
    // handed over is the database file, not the folder.
    return std::shared_ptr<UploadQueue>(
        new UploadQueue(std::move(connection), std::move(statements), std::move(*lock),
                        folder / kDatabaseName, std::move(options.clock)));
}

}  // namespace ravlin::app
