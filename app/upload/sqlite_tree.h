// SQLite plumbing for named trees: each tree is one WITHOUT ROWID table (key TEXT compared
// bytewise, value TEXT), read and written through persistent prepared statements whose SQL the
// owner supplies. Nothing here locks: the owner serialises every use of a connection.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/app_error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace ravlin::app::sqlite {

// The connection's message when it belongs to `rc`, else SQLite's text of the code.
std::string error_text(sqlite3* db, int rc);
// A corrupt database or a file that is not one.
bool is_damage_code(int rc);

struct CloseConnection {
    void operator()(sqlite3* db) const;
};
// Owns one connection, closed when it goes (after its statements are finalised).
using Connection = std::unique_ptr<sqlite3, CloseConnection>;

// Owns one prepared statement; reset on every use.
class Statement {
  public:
    Statement() = default;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement();

    int prepare(sqlite3* db, const char* sql);
    [[nodiscard]] sqlite3_stmt* get() const { return m_stmt; }

  private:
    sqlite3_stmt* m_stmt = nullptr;
};

// Resets the statement and clears its bindings when the scope ends.
class StatementUse {
  public:
    explicit StatementUse(const Statement& statement) : m_stmt(statement.get()) {}
    ~StatementUse();
    StatementUse(const StatementUse&) = delete;
    StatementUse& operator=(const StatementUse&) = delete;

    void bind_text(int index, std::string_view text);
    int step();
    [[nodiscard]] std::string_view column_text(int index) const;

  private:
    sqlite3_stmt* m_stmt;
};

// Steps a "SELECT key, value" statement to its end, calling `visit(key, value)`; `visit` returns
// false to stop. A step error is a Database error.
std::expected<void, AppError> walk(
    sqlite3* db, const Statement& statement,
    const std::function<bool(std::string_view key, std::string_view value)>& visit);

// "INSERT OR REPLACE ... VALUES (?1 key, ?2 value)".
std::expected<void, AppError> write_record(sqlite3* db, const Statement& statement,
                                           std::string_view key, std::string_view value);
// "SELECT value ... WHERE key = ?1": the value, or nothing when the key is absent.
std::expected<std::optional<std::string>, AppError> read_record(sqlite3* db,
                                                                const Statement& statement,
                                                                std::string_view key);
// "DELETE ... WHERE key = ?1"; an absent key is no error.
std::expected<void, AppError> remove_record(sqlite3* db, const Statement& statement,
                                            std::string_view key);
// A statement without rows (BEGIN, COMMIT, ROLLBACK).
std::expected<void, AppError> step_once(sqlite3* db, const Statement& statement);

}  // namespace ravlin::app::sqlite
