// Shared helpers of the recorder core's tests: temporary folders, file reading, log capture.
#pragma once

#include <gtest/gtest.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/sinks/ostream_sink.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "common/log.h"

namespace ravlin::app::testing {

// A folder under the system's temporary folder, removed with the object.
class TempDir {
  public:
    TempDir() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "ravlin-core-XXXXXX").string();
        m_path = ::mkdtemp(pattern.data());
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(m_path, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return m_path; }

  private:
    std::filesystem::path m_path;
};

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

inline void write_file(const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Runs SQL on a store's database through a connection of its own (the store's lock file is not
// the database's lock, so this works while the store is open): corrupts records, adds failing
// triggers.
inline void sqlite_exec(const std::filesystem::path& database, const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(database.c_str(), &db), SQLITE_OK);
    sqlite3_busy_timeout(db, 5000);
    char* message = nullptr;
    const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message);
    EXPECT_EQ(rc, SQLITE_OK) << (message ? message : "") << " in: " << sql;
    sqlite3_free(message);
    sqlite3_close(db);
}

// The first column of the first row of a query on a store's database ("" when no row).
inline std::string sqlite_scalar(const std::filesystem::path& database, const std::string& sql) {
    sqlite3* db = nullptr;
    std::string out;
    if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        ADD_FAILURE() << "cannot open " << database;
        sqlite3_close(db);
        return out;
    }
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW) {
        if (const unsigned char* text = sqlite3_column_text(stmt, 0)) {
            out = reinterpret_cast<const char*>(text);
        }
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return out;
}

// Captures every log line (all levels) while it lives.
class LogCapture {
  public:
    LogCapture() {
        m_sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(m_stream);
        log::set_sink_for_tests(m_sink, *log::Filter::parse("trace"), false);
    }
    // Later lines (from objects that outlive the capture) go nowhere.
    ~LogCapture() {
        log::set_sink_for_tests(std::make_shared<spdlog::sinks::null_sink_mt>(),
                                log::Filter::defaults(), false);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::string text() {
        m_sink->flush();
        return m_stream.str();
    }
    std::vector<std::string> lines() {
        std::vector<std::string> out;
        std::istringstream in(text());
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }
    // Lines that contain `needle`.
    std::size_t count(const std::string& needle) {
        std::size_t n = 0;
        for (const auto& line : lines()) n += line.find(needle) != std::string::npos;
        return n;
    }

  private:
    std::ostringstream m_stream;
    std::shared_ptr<spdlog::sinks::ostream_sink_mt> m_sink;
};

}  // namespace ravlin::app::testing
