// The session list's status rule, counts and session file over a table of job mixes, and the
// newest-first order.
#include "app/upload/session_summary.h"

#include <gtest/gtest.h>

namespace ravlin::app {
namespace {

using S = UploadStatus;

// The id and file path are derived from the chunk index, so an expected file names exactly the
// chunk whose path was chosen.
QueueEntry job(std::uint32_t chunk_index, UploadStatus status) {
    QueueEntry entry;
    entry.id = "job-" + std::to_string(chunk_index);
    entry.chunk_index = chunk_index;
    entry.status = status;
    entry.file_path = "/captures/s/session_" + std::to_string(chunk_index) + ".mp3";
    return entry;
}

// The status is compared through to_string. `file` is nullopt for a case without jobs, matching a
// summary with no path.
struct StatusCase {
    const char* name;
    bool complete;
    std::vector<QueueEntry> jobs;
    const char* status;
    std::uint32_t total, uploaded, failed;
    std::optional<std::string> file;
};

TEST(SessionSummary, StatusRulesCountsAndFile) {
    const std::string first = "/captures/s/session_0.mp3";
    // "All completed" lists chunk 1 before chunk 0, and the last case expects session_1 from
    // chunks 3 and 1. Both show that the file comes from the lowest index after sorting, not from
    // the first listed job.
    const StatusCase cases[] = {
        {"recording, no jobs", false, {}, "recording", 0, 0, 0, std::nullopt},
        {"recording beats completed jobs",
         false,
         {job(0, S::Completed)},
         "recording",
         1,
         1,
         0,
         first},
        {"complete, no jobs", true, {}, "uploading", 0, 0, 0, std::nullopt},
        {"one completed", true, {job(0, S::Completed)}, "completed", 1, 1, 0, first},
        {"one failed", true, {job(0, S::Failed)}, "failed", 1, 0, 1, first},
        {"one pending", true, {job(0, S::Pending)}, "uploading", 1, 0, 0, first},
        {"one uploading", true, {job(0, S::Uploading)}, "uploading", 1, 0, 0, first},
        {"completed and failed",
         true,
         {job(0, S::Completed), job(1, S::Failed)},
         "failed",
         2,
         1,
         1,
         first},
        {"uploading beats failed",
         true,
         {job(0, S::Failed), job(1, S::Uploading)},
         "uploading",
         2,
         0,
         1,
         first},
        {"pending beside failed",
         true,
         {job(0, S::Failed), job(1, S::Pending)},
         "uploading",
         2,
         0,
         1,
         first},
        {"all completed",
         true,
         {job(1, S::Completed), job(0, S::Completed)},
         "completed",
         2,
         2,
         0,
         first},
        {"file of the lowest chunk index",
         true,
         {job(3, S::Pending), job(1, S::Completed)},
         "uploading",
         2,
         1,
         0,
         "/captures/s/session_1.mp3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SessionWithEntries item;
        item.session.session_id = "s";
        item.session.is_recording_complete = c.complete;
        // The jobs are copied from the case table, which stays const across iterations.
        item.entries = c.jobs;
        // Passing the lvalue copies `item` into the by-value parameter, so `item` keeps its
        // session for the comparison below.
        const SessionSummary summary = summarize(item);
        EXPECT_EQ(to_string(summary.status), c.status);
        EXPECT_EQ(summary.total_jobs, c.total);
        EXPECT_EQ(summary.uploaded_jobs, c.uploaded);
        EXPECT_EQ(summary.failed_jobs, c.failed);
        EXPECT_EQ(summary.file_path, c.file);
        // The session record comes back unchanged apart from being moved into the summary.
        EXPECT_EQ(summary.session, item.session);
    }
}

TEST(SessionSummary, NewestFirstAndTiesKeepTheirOrder) {
    // Only the id and created_at are set; every session has no jobs.
    auto session = [](const char* id, std::int64_t created_at) {
        SessionWithEntries item;
        item.session.session_id = id;
        item.session.created_at = created_at;
        return item;
    };
    // As the store lists them: ascending created_at, ties by ascending id.
    const auto summaries =
        summarize({session("a", 10), session("b", 20), session("c", 20), session("d", 30)});
    std::vector<std::string> order;
    order.reserve(summaries.size());
    for (const auto& s : summaries) order.push_back(s.session.session_id);
    EXPECT_EQ(order, (std::vector<std::string>{"d", "b", "c", "a"}));
    // An empty batch yields an empty result.
    EXPECT_TRUE(summarize(std::vector<SessionWithEntries>{}).empty());
}

}  // namespace
}  // namespace ravlin::app
