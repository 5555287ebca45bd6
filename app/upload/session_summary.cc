/*
 * Builds the session list's summaries from stored sessions and their jobs. The single form sorts
 * one session's jobs by chunk index, applies the status rule, counts jobs and takes the first
 * job's file. The batch form orders sessions newest first and summarises each in turn, moving
 * strings out of its by-value input.
 */
#include "app/upload/session_summary.h"

#include <algorithm>

namespace ravlin::app {

namespace {

// The order of the checks matters because the later tests overlap the earlier ones. All-completed
// also passes the completed-or-failed test, so Completed is tested first. {Failed, Uploading}
// stops at the any-uploading test. {Failed, Pending} passes no test and falls to the final
// Uploading.
SessionStatus status_of(const RecorderSession& session, const std::vector<QueueEntry>& jobs) {
    auto all = [&](auto pred) { return std::all_of(jobs.begin(), jobs.end(), pred); };
    auto any = [&](auto pred) { return std::any_of(jobs.begin(), jobs.end(), pred); };
    if (!session.is_recording_complete) return SessionStatus::Recording;
    // This check must come before the all_of tests, which hold on an empty list and would report
    // Completed.
    if (jobs.empty()) return SessionStatus::Uploading;
    if (all([](const auto& j) { return j.status == UploadStatus::Completed; })) {
        return SessionStatus::Completed;
    }
    if (any([](const auto& j) { return j.status == UploadStatus::Uploading; })) {
        return SessionStatus::Uploading;
    }
    if (all([](const auto& j) {
            return j.status == UploadStatus::Completed || j.status == UploadStatus::Failed;
        })) {
        return SessionStatus::Failed;
    }
    return SessionStatus::Uploading;
}

}  // namespace

std::string_view to_string(SessionStatus status) {
    switch (status) {
        case SessionStatus::Recording:
            return "recording";
        case SessionStatus::Uploading:
            return "uploading";
        case SessionStatus::Completed:
            return "completed";
        case SessionStatus::Failed:
            return "failed";
    }
    // This is reached only for a value outside the four enumerators.
    return "uploading";
}

SessionSummary summarize(SessionWithEntries item) {
    auto& jobs = item.entries;
    // The sort is stable, so jobs with equal chunk indices keep their stored order, and the front
    // job has the lowest index.
    std::ranges::stable_sort(
        jobs, [](const auto& a, const auto& b) { return a.chunk_index < b.chunk_index; });
    SessionSummary summary;
    summary.status = status_of(item.session, jobs);
    summary.total_jobs = static_cast<std::uint32_t>(jobs.size());
    for (const auto& job : jobs) {
        summary.uploaded_jobs += job.status == UploadStatus::Completed;
        summary.failed_jobs += job.status == UploadStatus::Failed;
    }
    // `jobs` belongs to the by-value `item`, so its path can be moved; status and counts were read
    // before this point.
    if (!jobs.empty()) summary.file_path = std::move(jobs.front().file_path);
    summary.session = std::move(item.session);
    return summary;
}

std::vector<SessionSummary> summarize(std::vector<SessionWithEntries> sessions) {
    // The comparison is descending and the sort is stable, so equal timestamps keep their input
    // order.
    std::ranges::stable_sort(sessions, [](const auto& a, const auto& b) {
        return a.session.created_at > b.session.created_at;
    });
    std::vector<SessionSummary> out;
    out.reserve(sessions.size());
    for (auto& item : sessions) out.push_back(summarize(std::move(item)));
    return out;
}

}  // namespace ravlin::app
