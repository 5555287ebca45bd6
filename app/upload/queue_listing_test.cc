// The session list in one call and the tolerant duplicate-job check.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "app/upload/queue.h"
#include "tests/support/temp_dir.h"

namespace ravlin::app {
namespace {

// Builds a job with the struct's default pending status, a fixed file path and both timestamps at
// 100; chunk_index defaults to 0, so only callers that pass it give jobs distinct chunks.
QueueEntry job(std::string id, std::string session_id, std::uint32_t chunk_index = 0) {
    QueueEntry entry;
    entry.id = std::move(id);
    entry.session_id = std::move(session_id);
    entry.chunk_index = chunk_index;
    entry.file_path = "/data/captures/x/session_x.mp3";
    entry.created_at = 100;
    entry.updated_at = 100;
    return entry;
}

// Builds a finished session with no note, campaign "default", zero chunks and the name "S";
// sessions given equal created_at values show how the listing breaks ties.
RecorderSession session(std::string id, std::int64_t created_at) {
    return RecorderSession{std::move(id), std::nullopt, "default", true, 0, created_at, "S"};
}

// A record written behind the store's back (the test's own SQLite connection).
void insert_raw(const std::filesystem::path& database, const std::string& table,
                const std::string& key, const std::string& value) {
    // A second connection to the same file, so the value goes in without the store's encoder and
    // may be readable or not. The table name is spliced into the SQL text, so only the tests' own
    // fixed names belong here.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(database.c_str(), &db), SQLITE_OK);
    const std::string sql = "INSERT INTO " + table + " VALUES (?1, ?2)";
    sqlite3_stmt* stmt = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK);
    // SQLITE_TRANSIENT has SQLite copy both strings, so they need not outlive the bind.
    sqlite3_bind_text(stmt, 1, key.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(stmt, 2, value.c_str(), -1, SQLITE_TRANSIENT);
    EXPECT_EQ(sqlite3_step(stmt), SQLITE_DONE);
    sqlite3_finalize(stmt);
    sqlite3_close(db);
}

// Keeps the entries' order, so comparing the result checks ordering as well as membership.
std::vector<std::string> ids_of(const std::vector<QueueEntry>& entries) {
    std::vector<std::string> ids;
    ids.reserve(entries.size());
    for (const auto& entry : entries) ids.push_back(entry.id);
    return ids;
}

class QueueListingTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // A fixed clock keeps every time the store reads from it the same across runs.
        auto opened = UploadQueue::open(m_dir.path(), {.clock = [] { return 1'765'000'000; }});
        ASSERT_TRUE(opened.has_value());
        m_queue = *opened;
        // Sessions out of key order by creation time; jobs out of key order by chunk, one job
        // whose session has no record, one session without jobs.
        for (const auto& s : {session("s3", 20), session("s1", 20), session("s2", 10)}) {
            ASSERT_TRUE(m_queue->save_session(s));
        }
        for (const auto& j : {job("j4", "s3", 1), job("j2", "s1"), job("j1", "s1"),
                              job("j3", "s3", 0), job("j5", "orphan")}) {
            ASSERT_TRUE(m_queue->put_entry(j));
        }
    }

    test::TempDir m_dir;
    std::shared_ptr<UploadQueue> m_queue;
};

// The combined call must match, item by item and in the same order, what list_sessions and one
// session_entries call per session give.
TEST_F(QueueListingTest, OneCallGivesWhatTheTwoListingsGive) {
    const auto listing = m_queue->list_sessions_with_entries();
    ASSERT_TRUE(listing.has_value());
    const auto sessions = m_queue->list_sessions().value();
    ASSERT_EQ(listing->size(), sessions.size());
    for (size_t i = 0; i < sessions.size(); ++i) {
        EXPECT_EQ((*listing)[i].session, sessions[i]);
        EXPECT_EQ((*listing)[i].entries, m_queue->session_entries(sessions[i].session_id).value());
    }

    struct Row {
        std::string session_id;
        std::vector<std::string> job_ids;
    };
    // s2 comes first for its earlier creation time and s1 precedes s3 at the tie; s2 gets an empty
    // job list, and j5 appears nowhere because its session has no record.
    const std::vector<Row> expected = {{"s2", {}}, {"s1", {"j1", "j2"}}, {"s3", {"j3", "j4"}}};
    ASSERT_EQ(listing->size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ((*listing)[i].session.session_id, expected[i].session_id) << i;
        EXPECT_EQ(ids_of((*listing)[i].entries), expected[i].job_ids) << i;
    }
}

// The record is valid JSON but its status is unknown, so decoding it fails; the combined call
// still succeeds, and every session comes back with no jobs.
TEST_F(QueueListingTest, AnUnreadableJobLeavesEverySessionWithoutJobs) {
    insert_raw(m_queue->database_path(), "default_tree", "j0", R"({"id":"j0","status":"weird"})");
    const auto listing = m_queue->list_sessions_with_entries();
    ASSERT_TRUE(listing.has_value());
    ASSERT_EQ(listing->size(), 3U);
    for (const auto& item : *listing) {
        EXPECT_TRUE(item.entries.empty()) << item.session.session_id;
    }
}

// Unlike an unreadable job, an unreadable session record fails the whole call with a Serialization
// error.
TEST_F(QueueListingTest, AnUnreadableSessionFailsTheList) {
    insert_raw(m_queue->database_path(), "recorder_sessions", "s0", "{not json");
    const auto listing = m_queue->list_sessions_with_entries();
    ASSERT_FALSE(listing.has_value());
    EXPECT_STREQ(listing.error().code(), "SERIALIZATION");
}

TEST_F(QueueListingTest, DuplicateCheckPassesOverUnreadableJobs) {
    // Keys sort before and between the readable jobs, so the walk meets them first.
    insert_raw(m_queue->database_path(), "default_tree", "j0", "{not json");
    insert_raw(m_queue->database_path(), "default_tree", "j35", R"({"id":"j35"})");
    ASSERT_FALSE(m_queue->session_entries("s3").has_value());  // the strict listing fails

    struct Row {
        const char* session_id;
        bool has_jobs;
    };
    // s1 and s3 have jobs, orphan has one despite its missing session record, and s2, an unknown
    // id and the empty id have none; every answer must come back as a value even though the walk
    // passes both unreadable records.
    for (const Row& row : {Row{"s1", true}, Row{"s3", true}, Row{"orphan", true}, Row{"s2", false},
                           Row{"unknown", false}, Row{"", false}}) {
        const auto found = m_queue->has_entries_for_session(row.session_id);
        ASSERT_TRUE(found.has_value()) << row.session_id;
        EXPECT_EQ(*found, row.has_jobs) << row.session_id;
    }
}

}  // namespace
}  // namespace ravlin::app
