/*
 * Tests UploadQueue against a real SQLite store in a temporary folder: the byte-exact record form,
 * the strict record reader, job state changes, listing order, how unreadable records are handled,
 * concurrent claims, reopening, the process lock, recovery of a damaged store and file modes. The
 * fixture sets TZ to UTC and gives the queue a clock that reads the atomic m_now, so a test moves
 * time by assigning to it and every timestamp the queue writes can be predicted. Several tests
 * reach past the queue with their own SQLite connection (raw_sql, raw_value) to plant or read
 * records. Others run a forked child or the sqlite3 command-line tool against the same files.
 */
#include "app/upload/queue.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <latch>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/program.h"
#include "tests/support/temp_dir.h"

namespace ravlin::app {
namespace {

namespace fs = std::filesystem;

// The fixture's starting time; expectations add offsets to it.
constexpr std::int64_t kNow = 1'765'000'000;

using test::read_file;

// Every regular file below `dir` with its bytes, for "left byte-identical" checks.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
    // Keys are paths relative to dir, so two snapshots are equal only when the same regular files
    // hold the same bytes; folders and other entries are left out.
    std::map<std::string, std::string> files;
    for (const auto& item : fs::recursive_directory_iterator(dir)) {
        if (item.is_regular_file()) {
            files[fs::relative(item.path(), dir).string()] = read_file(item.path());
        }
    }
    return files;
}

// A pending job with a fixed path and size 1234, created and updated at the same moment.
QueueEntry make_entry(std::string id, std::string session_id, std::int64_t created_at) {
    QueueEntry entry;
    entry.id = std::move(id);
    entry.session_id = std::move(session_id);
    entry.file_path = "/data/captures/s/session_s.mp3";
    entry.file_size = 1234;
    entry.created_at = created_at;
    entry.updated_at = created_at;
    return entry;
}

// An unfinished session with no note, campaign "default", zero chunks and a fixed name.
RecorderSession make_session(std::string id, std::int64_t created_at) {
    return RecorderSession{std::move(id), std::nullopt, "default", false, 0,
                           created_at,    "Session A"};
}

// Runs `sql` on the store's database through a second SQLite connection (the test's own hands).
void raw_sql(const fs::path& database, const std::string& sql) {
    // A failure is reported with SQLite's message, but the test goes on.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(database.c_str(), &db), SQLITE_OK);
    char* message = nullptr;
    const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message);
    EXPECT_EQ(rc, SQLITE_OK) << (message ? message : "");
    sqlite3_free(message);
    sqlite3_close(db);
}

class QueueTest : public ::testing::Test {
  protected:
    // TZ is set before the store opens, so default session names come out in UTC.
    void SetUp() override {
        ::setenv("TZ", "UTC", 1);
        ::tzset();
        m_queue = open_store();
    }
    // Dropping the fixture's reference closes the store and frees its lock before the temporary
    // folder is removed.
    void TearDown() override { m_queue.reset(); }

    // The clock lambda reads m_now on each call, so later assignments move the queue's time. A
    // failed open records a test failure and gives nullptr.
    std::shared_ptr<UploadQueue> open_store() {
        auto opened = UploadQueue::open(m_dir, {.clock = [this] { return m_now.load(); }});
        EXPECT_TRUE(opened.has_value()) << (opened ? "" : opened.error().error.display());
        return opened ? *opened : nullptr;
    }

    // Fails the test when the read fails or the job is absent, and otherwise gives the decoded
    // job.
    QueueEntry stored(const std::string& id) {
        auto entry = m_queue->get_entry(id);
        EXPECT_TRUE(entry.has_value());
        EXPECT_TRUE(entry->has_value());
        return entry->value_or(QueueEntry{});
    }

    // Reads a stored value through a separate connection, bypassing the decoder; "<absent>" means
    // no row has that key.
    std::string raw_value(const std::string& table, const std::string& key) {
        sqlite3* db = nullptr;
        EXPECT_EQ(sqlite3_open(m_queue->database_path().c_str(), &db), SQLITE_OK);
        sqlite3_stmt* stmt = nullptr;
        const std::string sql = "SELECT value FROM " + table + " WHERE key = ?1";
        sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr);
        sqlite3_bind_text(stmt, 1, key.c_str(), -1, SQLITE_TRANSIENT);
        std::string value = "<absent>";
        if (sqlite3_step(stmt) == SQLITE_ROW) {
            value = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
        }
        sqlite3_finalize(stmt);
        sqlite3_close(db);
        return value;
    }

    std::atomic<std::int64_t> m_now{kNow};
    test::TempDir m_temp{"ravlin-queue"};
    fs::path m_dir = m_temp.path();
    std::shared_ptr<UploadQueue> m_queue;
};

// The entry text must match byte for byte: every key in struct order, absent options as null, and
// a zero float written as 0.0.
TEST_F(QueueTest, RecordsAreWrittenAsCompactJsonInKeyOrder) {
    QueueEntry entry = make_entry("b3c1", "s1", 100);
    ASSERT_TRUE(m_queue->put_entry(entry));
    EXPECT_EQ(
        raw_value("default_tree", "b3c1"),
        R"({"id":"b3c1","session_id":"s1","chunk_index":0,"file_path":"/data/captures/s/session_s.mp3",)"
        R"("file_size":1234,"status":"pending","retry_count":0,"last_error":null,"created_at":100,)"
        R"("updated_at":100,"completed_at":null,"campaign_id":"default","note_id":null,)"
        R"("duration_secs":0.0,"file_id":null,"r2_key":null,"session_name":null,"upload_id":null,)"
        R"("retry_after":null,"complete_attempts":0})");

    // The quote inside campaign_id checks escaping, and the negative created_at checks signed
    // output.
    RecorderSession session{"s1", "note-7", "c\"1", true, 0, -5, "Session 14/12/2026 17:36"};
    ASSERT_TRUE(m_queue->save_session(session));
    EXPECT_EQ(
        raw_value("recorder_sessions", "s1"),
        R"({"session_id":"s1","note_id":"note-7","campaign_id":"c\"1","is_recording_complete":true,)"
        R"("total_chunks":0,"created_at":-5,"name":"Session 14/12/2026 17:36"})");
}

// Every optional is set, the size needs more than 32 bits, the error text is not ASCII, 12.25 has
// an exact float form and retry_after is negative; each must read back equal to what was written.
TEST_F(QueueTest, RecordsReadBackFieldForField) {
    QueueEntry full = make_entry("e1", "s1", 10);
    full.chunk_index = 4;
    full.file_size = 1ULL << 40;
    full.status = UploadStatus::Failed;
    full.retry_count = 3;
    full.last_error = "boom ✓";
    full.completed_at = 99;
    full.campaign_id = "camp";
    full.note_id = "n";
    full.duration_secs = 12.25F;
    full.file_id = "f";
    full.r2_key = "r";
    full.session_name = "Session X";
    full.upload_id = "u";
    full.retry_after = -1;
    full.complete_attempts = 7;
    for (const QueueEntry& entry : {make_entry("e0", "s0", 0), full}) {
        ASSERT_TRUE(m_queue->put_entry(entry));
        EXPECT_EQ(stored(entry.id), entry);
    }
    RecorderSession session = make_session("s9", 42);
    ASSERT_TRUE(m_queue->save_session(session));
    EXPECT_EQ(m_queue->get_session("s9").value(), session);
}

// head lacks status on purpose, so each case decides it; "keys in any order" drops head's opening
// brace and puts status first.
TEST(QueueRecordReader, Table) {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    const std::string head =
        R"({"id":"a","session_id":"s","chunk_index":0,"file_path":"p","file_size":1,"retry_count":0,)"
        R"("created_at":1,"updated_at":2)";
    struct Case {
        const char* name;
        std::string text;
        bool readable;
    };
    const Case cases[] = {
        {"defaults for absent optional keys", head + R"(,"status":"pending"})", true},
        {"unknown keys ignored", head + R"(,"status":"failed","extra":[1,{"x":2}]})", true},
        {"keys in any order", R"({"status":"completed",)" + head.substr(1) + "}", true},
        {"missing status", head + "}", false},
        {"unknown status", head + R"(,"status":"paused"})", false},
        {"status wrong type", head + R"(,"status":1})", false},
        {"duplicate key", head + R"(,"status":"pending","id":"b"})", false},
        {"trailing text", head + R"(,"status":"pending"} x)", false},
        {"trailing whitespace",
         head + R"(,"status":"pending"}  )"
                "\n",
         true},
        {"negative u32", head + R"(,"status":"pending","complete_attempts":-1})", false},
        {"fraction for integer", head + R"(,"status":"pending","retry_after":1.5})", false},
        {"u32 overflow", head + R"(,"status":"pending","complete_attempts":4294967296})", false},
        {"not an object", "[1]", false},
        {"not JSON", "{", false},
    };
    for (const Case& c : cases) {
        auto entry = decode_entry(c.text);
        EXPECT_EQ(entry.has_value(), c.readable) << c.name;
        // The code is checked only for cases that fail as expected.
        if (!c.readable && !entry) {
            EXPECT_STREQ(entry.error().code(), "SERIALIZATION") << c.name;
        }
    }
    // Absent defaulted and optional keys keep the struct's initial values.
    auto defaults = decode_entry(head + R"(,"status":"pending"})");
    ASSERT_TRUE(defaults);
    EXPECT_EQ(defaults->campaign_id, "default");
    EXPECT_EQ(defaults->duration_secs, 0.0F);
    EXPECT_EQ(defaults->complete_attempts, 0U);
    EXPECT_EQ(defaults->retry_after, std::nullopt);

    // 2026-12-14 17:36:00 UTC
    auto session = decode_session(
        R"({"session_id":"s","note_id":null,"campaign_id":"c","is_recording_complete":false,)"
        R"("total_chunks":0,"created_at":1})",
        1'797'269'760);
    // The name comes from the time passed in, not from created_at 1.
    ASSERT_TRUE(session);
    EXPECT_EQ(session->name, "Session 14/12/2026 17:36");
    // Without campaign_id the session record is unreadable.
    EXPECT_FALSE(decode_session(R"({"session_id":"s","is_recording_complete":false,)"
                                R"("total_chunks":0,"created_at":1})",
                                0));
}

// For missing ids the state changes succeed yet write nothing, mark_uploading and update_session
// report false, and the raw reads show that no record was created.
TEST_F(QueueTest, AbsentIdsGiveNothingAndUpdatesOfThemWriteNothing) {
    EXPECT_EQ(m_queue->get_entry("nope").value(), std::nullopt);
    EXPECT_EQ(m_queue->get_session("nope").value(), std::nullopt);
    EXPECT_TRUE(m_queue->mark_completed("nope"));
    EXPECT_TRUE(m_queue->mark_failed("nope", "x"));
    EXPECT_TRUE(m_queue->schedule_retry("nope", "x", 5, false));
    EXPECT_TRUE(m_queue->set_upload_id("nope", "u"));
    EXPECT_EQ(m_queue->mark_uploading("nope").value(), false);
    EXPECT_TRUE(m_queue->delete_session("nope"));
    EXPECT_EQ(m_queue->update_session("nope", [](RecorderSession& s) { s.name = "x"; }).value(),
              false);
    EXPECT_EQ(raw_value("default_tree", "nope"), "<absent>");
    EXPECT_EQ(raw_value("recorder_sessions", "nope"), "<absent>");
}

// Each case starts by writing base again under the same id, and every change sets updated_at to
// the clock, here kNow.
TEST_F(QueueTest, UpdatesChangeOnlyTheirFields) {
    QueueEntry base = make_entry("j", "s", 10);
    base.upload_id = "up-1";
    base.retry_after = kNow + 50;
    base.complete_attempts = 2;
    base.status = UploadStatus::Uploading;

    struct Case {
        const char* name;
        std::function<void(UploadQueue&)> run;
        std::function<void(QueueEntry&)> expect;  // applied to `base`
    };
    const Case cases[] = {
        {"mark_uploading from pending",
         [](UploadQueue& q) {
             // The restart retry runs first and its effects count too: retry_count plus one,
             // last_error "e", retry_after kNow for delay 0, upload id cleared and attempts
             // zeroed; the claim then sets Uploading.
             q.schedule_retry("j", "e", 0, true).value();  // back to pending first
             EXPECT_TRUE(q.mark_uploading("j").value());
         },
         [](QueueEntry& e) {
             e.status = UploadStatus::Uploading;
             e.retry_count += 1;
             e.last_error = "e";
             e.retry_after = kNow;
             e.upload_id.reset();
             e.complete_attempts = 0;
         }},
        {"set_upload_id", [](UploadQueue& q) { q.set_upload_id("j", "up-2").value(); },
         [](QueueEntry& e) {
             e.upload_id = "up-2";
             e.complete_attempts = 0;
         }},
        {"mark_completed", [](UploadQueue& q) { q.mark_completed("j").value(); },
         [](QueueEntry& e) {
             e.status = UploadStatus::Completed;
             e.completed_at = kNow;
             e.retry_after.reset();
         }},
        {"mark_failed keeps retry_after, upload_id, complete_attempts",
         [](UploadQueue& q) { q.mark_failed("j", "bad").value(); },
         [](QueueEntry& e) {
             e.status = UploadStatus::Failed;
             e.retry_count += 1;
             e.last_error = "bad";
         }},
        {"schedule_retry twice without restart",
         [](UploadQueue& q) {
             q.schedule_retry("j", "a", 30, false).value();
             q.schedule_retry("j", "b", 60, false).value();
         },
         [](QueueEntry& e) {
             e.status = UploadStatus::Pending;
             e.retry_count += 2;
             e.last_error = "b";
             e.retry_after = kNow + 60;
             e.complete_attempts += 2;
         }},
        {"schedule_retry with restart and a negative delay",
         [](UploadQueue& q) { q.schedule_retry("j", "r", -10, true).value(); },
         [](QueueEntry& e) {
             e.status = UploadStatus::Pending;
             e.retry_count += 1;
             e.last_error = "r";
             e.retry_after = kNow;
             e.upload_id.reset();
             e.complete_attempts = 0;
         }},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(m_queue->put_entry(base));
        c.run(*m_queue);
        QueueEntry expected = base;
        c.expect(expected);
        expected.updated_at = kNow;
        EXPECT_EQ(stored("j"), expected) << c.name;
    }
}

// Due means pending with no retry time or one at or before now. Due work also counts uploading
// whatever its retry time, and unfinished means pending or uploading. Example: pending at kNow + 1
// is unfinished but neither due nor due work.
TEST_F(QueueTest, DueAndUnfinishedFollowStatusAndRetryTime) {
    struct Case {
        const char* name{};
        UploadStatus status{};
        std::optional<std::int64_t> retry_after;
        bool due{};
        bool due_work{};
        bool unfinished{};
    };
    const Case cases[] = {
        {"pending, no retry time", UploadStatus::Pending, std::nullopt, true, true, true},
        {"pending, retry time now", UploadStatus::Pending, kNow, true, true, true},
        {"pending, retry time in one second", UploadStatus::Pending, kNow + 1, false, false, true},
        {"uploading, retry time ahead", UploadStatus::Uploading, kNow + 100, false, true, true},
        {"completed", UploadStatus::Completed, std::nullopt, false, false, false},
        {"failed", UploadStatus::Failed, std::nullopt, false, false, false},
    };
    for (const Case& c : cases) {
        QueueEntry entry = make_entry("only", "s", 1);
        entry.status = c.status;
        entry.retry_after = c.retry_after;
        // The same id is replaced in each case, so the store holds one job at a time.
        ASSERT_TRUE(m_queue->put_entry(entry));
        EXPECT_EQ(m_queue->due_entries().value().size(), c.due ? 1U : 0U) << c.name;
        EXPECT_EQ(m_queue->has_due_work().value(), c.due_work) << c.name;
        EXPECT_EQ(m_queue->has_unfinished().value(), c.unfinished) << c.name;
    }
}

// entries_with_status sorts by created_at and keeps key order on ties: c (-3), b and d (5), a (9).
// session_entries keeps pure key order, and list_sessions gives s2 (1), then s1 and s3 (2).
TEST_F(QueueTest, ListingsSortStablyOnTopOfKeyOrder) {
    for (const auto& [id, created] : std::vector<std::pair<std::string, std::int64_t>>{
             {"d", 5}, {"b", 5}, {"c", -3}, {"a", 9}}) {
        ASSERT_TRUE(m_queue->put_entry(make_entry(id, "s", created)));
    }
    std::vector<std::string> ids;
    const auto pending = m_queue->entries_with_status(UploadStatus::Pending).value();
    ids.reserve(pending.size());
    for (const auto& e : pending) ids.push_back(e.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"c", "b", "d", "a"}));
    ids.clear();
    const auto of_session = m_queue->session_entries("s").value();
    for (const auto& e : of_session) ids.push_back(e.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "c", "d"}));
    EXPECT_TRUE(m_queue->session_entries("other").value().empty());

    for (const auto& [id, created] :
         std::vector<std::pair<std::string, std::int64_t>>{{"s3", 2}, {"s1", 2}, {"s2", 1}}) {
        ASSERT_TRUE(m_queue->save_session(make_session(id, created)));
    }
    ids.clear();
    const auto sessions = m_queue->list_sessions().value();
    for (const auto& s : sessions) ids.push_back(s.session_id);
    EXPECT_EQ(ids, (std::vector<std::string>{"s2", "s1", "s3"}));
}

// Keys sort a-uploading, m-mine, z-bad, so the bad record comes last. Listings that decode every
// record fail, but has_due_work and has_unfinished stop at the first match and fail only once no
// earlier job answers. Deleting the session removes its readable jobs and leaves z-bad.
TEST_F(QueueTest, AnUnreadableJobFailsListingsButIsPassedOverByDelete) {
    ASSERT_TRUE(m_queue->put_entry(make_entry("a-uploading", "s", 1)));
    ASSERT_TRUE(m_queue->mark_uploading("a-uploading").value());
    ASSERT_TRUE(m_queue->put_entry(make_entry("m-mine", "s", 2)));
    raw_sql(m_queue->database_path(),
            R"(INSERT INTO default_tree VALUES ('z-bad', '{"id":"z-bad","status":"weird"}'))");

    EXPECT_STREQ(m_queue->entries_with_status(UploadStatus::Pending).error().code(),
                 "SERIALIZATION");
    EXPECT_STREQ(m_queue->due_entries().error().code(), "SERIALIZATION");
    EXPECT_STREQ(m_queue->session_entries("s").error().code(), "SERIALIZATION");
    EXPECT_STREQ(m_queue->retry_failed().error().code(), "SERIALIZATION");
    EXPECT_TRUE(m_queue->has_due_work().value()) << "a match before the bad record answers";
    ASSERT_TRUE(m_queue->mark_completed("a-uploading"));
    EXPECT_TRUE(m_queue->has_unfinished().value());  // m-mine is pending
    ASSERT_TRUE(m_queue->mark_failed("m-mine", "x"));
    EXPECT_STREQ(m_queue->has_unfinished().error().code(), "SERIALIZATION");

    ASSERT_TRUE(m_queue->delete_session("s"));
    EXPECT_EQ(m_queue->get_entry("m-mine").value(), std::nullopt);
    EXPECT_NE(raw_value("default_tree", "z-bad"), "<absent>");
}

// With nothing failed the count is zero. Later each failed job goes back to pending with its
// retry_count of 1, last error and upload id kept, attempts zeroed and updated_at at the moved
// clock; the completed job stays completed.
TEST_F(QueueTest, RetryFailedPutsFailedJobsBack) {
    EXPECT_EQ(m_queue->retry_failed().value(), 0U);
    for (const char* id : {"f1", "f2", "f3"}) {
        QueueEntry entry = make_entry(id, "s", 1);
        entry.upload_id = "u";
        entry.complete_attempts = 4;
        ASSERT_TRUE(m_queue->put_entry(entry));
        ASSERT_TRUE(m_queue->mark_failed(id, "gone"));
    }
    ASSERT_TRUE(m_queue->put_entry(make_entry("done", "s", 1)));
    ASSERT_TRUE(m_queue->mark_completed("done"));
    m_now = kNow + 10;
    EXPECT_EQ(m_queue->retry_failed().value(), 3U);
    for (const char* id : {"f1", "f2", "f3"}) {
        QueueEntry entry = stored(id);
        EXPECT_EQ(entry.status, UploadStatus::Pending);
        EXPECT_EQ(entry.retry_count, 1U);
        EXPECT_EQ(entry.last_error, "gone");
        EXPECT_EQ(entry.upload_id, "u");
        EXPECT_EQ(entry.complete_attempts, 0U);
        EXPECT_EQ(entry.updated_at, kNow + 10);
    }
    EXPECT_EQ(stored("done").status, UploadStatus::Completed);
}

// Jobs go even when their session has no record, as with s2, and later updates to deleted jobs or
// sessions do not write them back.
TEST_F(QueueTest, DeleteRemovesTheSessionAndItsJobsAndUpdatesDoNotBringThemBack) {
    ASSERT_TRUE(m_queue->save_session(make_session("s1", 1)));
    ASSERT_TRUE(m_queue->put_entry(make_entry("j1", "s1", 1)));
    ASSERT_TRUE(m_queue->put_entry(make_entry("j2", "s2", 1)));  // s2 has no session record
    ASSERT_TRUE(m_queue->delete_session("s1"));
    ASSERT_TRUE(m_queue->delete_session("s2"));
    EXPECT_EQ(m_queue->get_session("s1").value(), std::nullopt);
    EXPECT_TRUE(m_queue->mark_failed("j1", "late"));
    EXPECT_TRUE(m_queue->schedule_retry("j2", "late", 1, false));
    EXPECT_FALSE(
        m_queue->update_session("s1", [](RecorderSession& s) { s.note_id = "n"; }).value());
    EXPECT_EQ(raw_value("default_tree", "j1"), "<absent>");
    EXPECT_EQ(raw_value("default_tree", "j2"), "<absent>");
    EXPECT_EQ(raw_value("recorder_sessions", "s1"), "<absent>");
}

// Two updates in a row must both stay in the record.
TEST_F(QueueTest, UpdateSessionChangesOneRecordAtomically) {
    ASSERT_TRUE(m_queue->save_session(make_session("s1", 1)));
    EXPECT_TRUE(
        m_queue->update_session("s1", [](RecorderSession& s) { s.note_id = "n1"; }).value());
    EXPECT_TRUE(
        m_queue->update_session("s1", [](RecorderSession& s) { s.name = "Renamed"; }).value());
    RecorderSession expected = make_session("s1", 1);
    expected.note_id = "n1";
    expected.name = "Renamed";
    EXPECT_EQ(m_queue->get_session("s1").value(), expected);
}

// The latch releases all eight threads together, and each tries to claim all twenty jobs. Every
// job must be won exactly once, and value_or(false) counts an error as a loss.
TEST_F(QueueTest, ExactlyOneOfManyWorkersWinsTheClaim) {
    constexpr int kWorkers = 8;
    constexpr int kJobs = 20;
    for (int job = 0; job < kJobs; ++job) {
        ASSERT_TRUE(m_queue->put_entry(make_entry("job" + std::to_string(job), "s", job)));
    }
    std::latch start(kWorkers);
    std::vector<std::vector<int>> wins(kWorkers);
    std::vector<std::thread> threads;
    threads.reserve(kWorkers);
    for (int worker = 0; worker < kWorkers; ++worker) {
        threads.emplace_back([&, worker] {
            start.arrive_and_wait();
            for (int job = 0; job < kJobs; ++job) {
                if (m_queue->mark_uploading("job" + std::to_string(job)).value_or(false)) {
                    wins[worker].push_back(job);
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    std::vector<int> claims(kJobs, 0);
    for (const auto& list : wins) {
        for (int job : list) ++claims[job];
    }
    EXPECT_EQ(claims, std::vector<int>(kJobs, 1));
    EXPECT_EQ(m_queue->entries_with_status(UploadStatus::Uploading).value().size(),
              static_cast<size_t>(kJobs));
}

// The clock is moved to j's retry time before the claim. The reset counts only uploading jobs, so
// pending k is not counted; it keeps retry_after, and a second reset finds nothing.
TEST_F(QueueTest, InterruptedUploadsGoBackToPending) {
    QueueEntry entry = make_entry("j", "s", 1);
    entry.retry_after = kNow + 5;
    ASSERT_TRUE(m_queue->put_entry(entry));
    m_now = kNow + 5;
    ASSERT_TRUE(m_queue->mark_uploading("j").value());
    ASSERT_TRUE(m_queue->put_entry(make_entry("k", "s", 2)));
    EXPECT_EQ(m_queue->reset_interrupted_uploads().value(), 1U);
    EXPECT_EQ(stored("j").status, UploadStatus::Pending);
    EXPECT_EQ(stored("j").retry_after, kNow + 5);
    EXPECT_EQ(m_queue->reset_interrupted_uploads().value(), 0U);
}

// Dropping the queue frees the lock, so the same folder opens again with its records.
TEST_F(QueueTest, RecordsSurviveReopening) {
    ASSERT_TRUE(m_queue->put_entry(make_entry("j", "s", 1)));
    ASSERT_TRUE(m_queue->save_session(make_session("s", 1)));
    m_queue.reset();
    m_queue = open_store();
    ASSERT_NE(m_queue, nullptr);
    EXPECT_EQ(stored("j"), make_entry("j", "s", 1));
    EXPECT_EQ(m_queue->list_sessions().value().size(), 1U);
}

// The command-line tool reads the file while the queue still has it open, extracts fields from the
// stored JSON and lists exactly the two tables.
TEST_F(QueueTest, TheSqliteToolReadsTheStore) {
    ASSERT_TRUE(m_queue->put_entry(make_entry("j1", "s1", 1)));
    ASSERT_TRUE(m_queue->save_session(make_session("s1", 1)));
    const auto read =
        test::run_program({"sqlite3", "-readonly", m_queue->database_path().string(),
                           "SELECT key, json_extract(value, '$.status') FROM default_tree;"
                           " SELECT key, json_extract(value, '$.name') FROM recorder_sessions;"
                           " SELECT name FROM sqlite_schema WHERE type = 'table' ORDER BY name;"},
                          std::chrono::seconds(30));
    EXPECT_EQ(read.exit_code, 0) << read.error_output;
    EXPECT_EQ(read.output, "j1|pending\ns1|Session A\ndefault_tree\nrecorder_sessions\n");
}

// The child process tries to open the store that this process holds. A fork is the point: the
// store's lock is per process, so only another process running the store's own open shows it.
int open_in_child(const fs::path& dir) {
    // Exit codes: 0 opened, 1 refused as held elsewhere, 2 any other failure, 3 the damage
    // callback ran. _exit leaves without running the test framework's cleanup in the child; -1
    // means the child did not exit normally.
    const pid_t pid = ::fork();
    if (pid == 0) {
        auto opened = UploadQueue::open_or_recover(dir, {}, [](const AppError&) { ::_exit(3); });
        if (opened) ::_exit(0);
        ::_exit(opened.error().failure == UploadQueue::OpenFailure::HeldElsewhere ? 1 : 2);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The child's refusal must leave every file unchanged, which shows the lock is checked before
// anything is opened.
TEST_F(QueueTest, AStoreHeldByAnotherProcessIsRefusedAndLeftAlone) {
    ASSERT_TRUE(m_queue->put_entry(make_entry("j", "s", 1)));
    const auto before = snapshot(m_dir);
    EXPECT_EQ(open_in_child(m_dir), 1);
    EXPECT_TRUE(snapshot(m_dir) == before) << "the held store was changed";
    // Within one process the lock holds as well.
    auto second = UploadQueue::open(m_dir);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().failure, UploadQueue::OpenFailure::HeldElsewhere);
    EXPECT_STREQ(second.error().error.code(), "DATABASE");
    // Once released, another process may take it.
    m_queue.reset();
    EXPECT_EQ(open_in_child(m_dir), 0);
}

// The -wal and -shm files are removed, so the overwritten file, 8192 'x' bytes and not a database,
// is the store's only state. A plain open reports damage and keeps the bytes; recovery calls back
// once and starts an empty, writable store.
TEST_F(QueueTest, ADamagedStoreIsSetAsideAndReplaced) {
    ASSERT_TRUE(m_queue->put_entry(make_entry("j", "s", 1)));
    const fs::path database = m_queue->database_path();
    m_queue.reset();
    for (const char* suffix : {"-wal", "-shm"}) fs::remove(database.string() + suffix);
    {
        std::ofstream out(database, std::ios::binary | std::ios::trunc);
        out << std::string(8192, 'x');
    }

    auto plain = UploadQueue::open(m_dir);
    ASSERT_FALSE(plain);
    EXPECT_EQ(plain.error().failure, UploadQueue::OpenFailure::Damaged);
    EXPECT_EQ(read_file(database), std::string(8192, 'x'));

    int notices = 0;
    auto recovered = UploadQueue::open_or_recover(m_dir, {}, [&](const AppError& error) {
        ++notices;
        EXPECT_STREQ(error.code(), "DATABASE");
    });
    ASSERT_TRUE(recovered);
    EXPECT_EQ(notices, 1);
    EXPECT_TRUE((*recovered)->list_sessions().value().empty());
    EXPECT_EQ((*recovered)->get_entry("j").value(), std::nullopt);
    ASSERT_TRUE((*recovered)->put_entry(make_entry("new", "s", 1)));
    const fs::path aside = m_dir / ("upload_queue.damaged-" + std::to_string(kNow));
    (void)aside;
    // Recovery here uses the system clock, so the aside name's time part is not known ahead and
    // the folder is found by prefix; it must be the only one and hold the old bytes.
    int asides = 0;
    for (const auto& item : fs::directory_iterator(m_dir)) {
        if (item.path().filename().string().starts_with("upload_queue.damaged-")) {
            ++asides;
            EXPECT_EQ(read_file(item.path() / database.filename()), std::string(8192, 'x'));
        }
    }
    EXPECT_EQ(asides, 1);
}

// A folder where the database file should be fails the open without counting as damage, so the
// callback never runs and nothing is moved.
TEST_F(QueueTest, AStoreThatCannotBeOpenedForOtherReasonsIsNotMoved) {
    const fs::path database = m_queue->database_path();
    m_queue.reset();
    fs::remove_all(database.parent_path());
    fs::create_directories(database);  // the database file is a folder
    int notices = 0;
    auto opened = UploadQueue::open_or_recover(m_dir, {}, [&](const AppError&) { ++notices; });
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().failure, UploadQueue::OpenFailure::Other);
    EXPECT_EQ(notices, 0);
    EXPECT_TRUE(fs::is_directory(database));
}

// The store and its -wal and -shm files are the user's alone whatever the umask, and a store left
// readable by an older build is tightened when it is opened.
TEST_F(QueueTest, StoreFilesAre0600) {
    // With the store set to 0644 and the umask at 0, only the store's own chmod calls can give
    // 0600. A fresh store is also opened under umask 0, and a write in each makes the -wal and
    // -shm files exist to be checked.
    const fs::path store = m_queue->database_path();
    m_queue.reset();
    fs::permissions(store, fs::perms(0644));
    const mode_t old_umask = ::umask(0);
    m_queue = open_store();
    ::umask(old_umask);
    ASSERT_NE(m_queue, nullptr);
    ASSERT_TRUE(m_queue->put_entry(make_entry("j", "s", 1)));
    const test::TempDir fresh_temp("ravlin-queue");
    const fs::path& fresh_dir = fresh_temp.path();
    const mode_t fresh_umask = ::umask(0);
    auto fresh = UploadQueue::open(fresh_dir);
    ::umask(fresh_umask);
    ASSERT_TRUE(fresh.has_value()) << fresh.error().error.display();
    ASSERT_TRUE((*fresh)->put_entry(make_entry("j", "s", 1)));
    for (const auto& path : {store.string(), (*fresh)->database_path().string()}) {
        for (const char* suffix : {"", "-wal", "-shm"}) {
            struct stat info {};
            ASSERT_EQ(::stat((path + suffix).c_str(), &info), 0) << path + suffix;
            EXPECT_EQ(info.st_mode & 07777, 0600u) << path + suffix;
        }
    }
    fresh->reset();
}

}  // namespace
}  // namespace ravlin::app
