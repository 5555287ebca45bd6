/*
 * Thin helpers over the SQLite C API: owners that finalise statements and close connections, and
 * routines that bind text, step, and turn any unexpected result code into a Database AppError
 * carrying the connection's message. Every routine opens a StatementUse first. On any return path,
 * the shared prepared statement is therefore reset and its bindings cleared before the next caller
 * uses it.
 */
#include "app/upload/sqlite_tree.h"

#include <sqlite3.h>

namespace ravlin::app::sqlite {
namespace {

AppError database_error(std::string text) { return AppError::database(std::move(text)); }

}  // namespace

std::string error_text(sqlite3* db, int rc) {
    // The connection's message describes its latest error, which may come from an earlier call. It
    // is used only when that error's code equals rc; otherwise the generic text for rc is
    // returned.
    if (db != nullptr && sqlite3_errcode(db) == rc) {
        return sqlite3_errmsg(db);
    }
    return sqlite3_errstr(rc);
}

bool is_damage_code(int rc) {
    // Extended result codes keep the primary code in the low eight bits, so masking lets each
    // extended corrupt code match as well.
    const int primary = rc & 0xff;
    return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

void CloseConnection::operator()(sqlite3* db) const { sqlite3_close(db); }

Statement::~Statement() { sqlite3_finalize(m_stmt); }

int Statement::prepare(sqlite3* db, const char* sql) {
    // The length of -1 reads the SQL up to its terminator, and the null tail means any text after
    // the first statement is ignored.
    return sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &m_stmt, nullptr);
}

StatementUse::~StatementUse() {
    sqlite3_reset(m_stmt);
    sqlite3_clear_bindings(m_stmt);
}

void StatementUse::bind_text(int index, std::string_view text) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so the view need not outlive the call, and the
    // explicit size means it need not be terminated.
    sqlite3_bind_text(m_stmt, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

int StatementUse::step() { return sqlite3_step(m_stmt); }

std::string_view StatementUse::column_text(int index) const {
    const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(m_stmt, index));
    const int size = sqlite3_column_bytes(m_stmt, index);
    // A NULL column gives an empty view. The view points into the statement and stays valid only
    // until the statement is stepped again or reset.
    return data == nullptr ? std::string_view{} : std::string_view(data, static_cast<size_t>(size));
}

std::expected<void, AppError> walk(
    sqlite3* db, const Statement& statement,
    const std::function<bool(std::string_view key, std::string_view value)>& visit) {
    StatementUse use(statement);
    for (;;) {
        const int rc = use.step();
        if (rc == SQLITE_DONE) {
            return {};
        }
        if (rc != SQLITE_ROW) {
            return std::unexpected(database_error(error_text(db, rc)));
        }
        // Stopping early counts as success. The key and value views are valid only during the
        // call.
        if (!visit(use.column_text(0), use.column_text(1))) {
            return {};
        }
    }
}

std::expected<void, AppError> write_record(sqlite3* db, const Statement& statement,
                                           std::string_view key, std::string_view value) {
    StatementUse use(statement);
    use.bind_text(1, key);
    use.bind_text(2, value);
    const int rc = use.step();
    if (rc != SQLITE_DONE) {
        return std::unexpected(database_error(error_text(db, rc)));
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
        return std::unexpected(database_error(error_text(db, rc)));
    }
    // The value is copied before the StatementUse ends, because the reset invalidates column text.
    // Only the first row is read.
    return std::string(use.column_text(0));
}

std::expected<void, AppError> remove_record(sqlite3* db, const Statement& statement,
                                            std::string_view key) {
    StatementUse use(statement);
    use.bind_text(1, key);
    const int rc = use.step();
    if (rc != SQLITE_DONE) {
        return std::unexpected(database_error(error_text(db, rc)));
    }
    return {};
}

std::expected<void, AppError> step_once(sqlite3* db, const Statement& statement) {
    StatementUse use(statement);
    const int rc = use.step();
    if (rc != SQLITE_DONE) {
        return std::unexpected(database_error(error_text(db, rc)));
    }
    return {};
}

}  // namespace ravlin::app::sqlite
