// The session list's view of a stored session: its upload status, job counts and session file,
// derived from the session record and its jobs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/upload/queue.h"

namespace ravlin::app {

// The list status of a session; the first rule that applies wins: not complete -> Recording; no
// job -> Uploading; every job completed -> Completed; any job uploading -> Uploading; every job
// completed or failed -> Failed; otherwise (a job pending) -> Uploading.
enum class SessionStatus { Recording, Uploading, Completed, Failed };

// "recording", "uploading", "completed", "failed".
std::string_view to_string(SessionStatus status);

struct SessionSummary {
    RecorderSession session;
    SessionStatus status = SessionStatus::Uploading;
    std::uint32_t total_jobs = 0;
    std::uint32_t uploaded_jobs = 0;  // completed
    std::uint32_t failed_jobs = 0;
    // The file of the first job by chunk index; none without a job.
    std::optional<std::string> file_path;

    bool operator==(const SessionSummary&) const = default;
};

SessionSummary summarize(SessionWithEntries item);

// One summary per session, newest first by created_at; sessions of the same second keep their
// order (the store lists them by ascending id).
std::vector<SessionSummary> summarize(std::vector<SessionWithEntries> sessions);

}  // namespace ravlin::app
