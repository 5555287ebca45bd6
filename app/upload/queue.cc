// Job and session operations of the store.
#include "app/upload/queue.h"

#include <algorithm>
#include <map>
#include <utility>

namespace ravlin::app {

using sqlite::read_record;
using sqlite::remove_record;
using sqlite::Statement;
using sqlite::step_once;
using sqlite::walk;
using sqlite::write_record;

// Implements the store's job and session operations on top of the sqlite tree helpers, which read,
// write, remove and walk keyed records whose values are decoded here. Every use of the connection
// runs under m_mutex, while decoding, filtering and sorting of walked results mostly run after the
// lock is released. Changes to a single record go through update_entry or update_session, which
// wrap read, change and write in begin and commit and roll back on any error or no-op. The
// full-tree walkers stop at the first record that fails to decode, though a few callers skip
// unreadable records instead. Time comes from m_clock, read once per operation in most methods.
std::int64_t UploadQueue::now() const { return m_clock(); }

std::expected<void, AppError> UploadQueue::put_entry(const QueueEntry& entry) {
    // Encoding runs before the lock is taken, so only the write itself is serialised.
    const std::string value = encode_entry(entry);
    std::lock_guard lock(m_mutex);
    return write_record(m_db.get(), m_statements->put_entry, entry.id, value);
}

// Only the read holds the lock. A missing key is success with nullopt, while a record that fails
// to decode is an error.
std::expected<std::optional<QueueEntry>, AppError> UploadQueue::get_entry(std::string_view id) {
    std::optional<std::string> text;
    {
        std::lock_guard lock(m_mutex);
        auto got = read_record(m_db.get(), m_statements->get_entry, id);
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

// The caller must hold m_mutex. A decode failure stops the walk and is reported only after the
// walk's own error, so a failing walk takes precedence.
std::expected<std::vector<QueueEntry>, AppError> UploadQueue::all_entries_locked() {
    std::vector<QueueEntry> entries;
    std::optional<AppError> bad;
    auto walked =
        walk(m_db.get(), m_statements->all_entries, [&](std::string_view, std::string_view value) {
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

// stable_sort keeps walk order among jobs with equal created_at; for example, two jobs both
// created at 5 keep the order the walk gave them.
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

// now is read once before the walk. A pending job is due when it has no retry_after or when
// retry_after <= at: with at = 100, retry_after 100 is kept and 101 is dropped.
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

// Stops at the first match. An undecodable record met before any match fails the call, and records
// after a match are never decoded.
template <typename Match>
std::expected<bool, AppError> any_entry(sqlite3* db, const Statement& statement,
                                        const Match& match) {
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

// Uploading jobs count as due whatever their retry_after, so a job stuck mid-upload keeps this
// true. Failed and Completed jobs never count.
std::expected<bool, AppError> UploadQueue::has_due_work() {
    const std::int64_t at = now();
    std::lock_guard lock(m_mutex);
    return any_entry(m_db.get(), m_statements->all_entries, [&](const QueueEntry& entry) {
        return entry.status == UploadStatus::Uploading ||
               (entry.status == UploadStatus::Pending &&
                (!entry.retry_after || *entry.retry_after <= at));
    });
}

std::expected<bool, AppError> UploadQueue::has_unfinished() {
    std::lock_guard lock(m_mutex);
    return any_entry(m_db.get(), m_statements->all_entries, [](const QueueEntry& entry) {
        return entry.status == UploadStatus::Pending || entry.status == UploadStatus::Uploading;
    });
}

// change runs inside the transaction with m_mutex held. Since std::mutex is not recursive, change
// must not call back into this store.
std::expected<bool, AppError> UploadQueue::update_entry(
    std::string_view id, const std::function<bool(QueueEntry&)>& change) {
    std::lock_guard lock(m_mutex);
    if (auto begun = step_once(m_db.get(), m_statements->begin); !begun) {
        return std::unexpected(begun.error());
    }
    // Any error or false result rolls back, so a missing record or a declined change leaves no
    // transaction open. A failed commit is rolled back as well and its error is returned.
    auto finish = [&](std::expected<bool, AppError> result) -> std::expected<bool, AppError> {
        if (!result || !*result) {
            (void)step_once(m_db.get(), m_statements->rollback);
            return result;
        }
        if (auto committed = step_once(m_db.get(), m_statements->commit); !committed) {
            (void)step_once(m_db.get(), m_statements->rollback);
            return std::unexpected(committed.error());
        }
        return true;
    };
    // The record is read inside the transaction, so change sees what is stored now rather than a
    // copy read earlier.
    auto text = read_record(m_db.get(), m_statements->get_entry, id);
    if (!text) return finish(std::unexpected(text.error()));
    // A missing job is reported as false, not as an error.
    if (!*text) return finish(false);
    auto entry = decode_entry(**text);
    if (!entry) return finish(std::unexpected(entry.error()));
    if (!change(*entry)) return finish(false);
    // The record is written under the id that was looked up, not under entry.id, so a change to
    // the id cannot move the record.
    if (auto written = write_record(m_db.get(), m_statements->put_entry, id, encode_entry(*entry));
        !written) {
        return finish(std::unexpected(written.error()));
    }
    return finish(true);
}

// Only Pending moves to Uploading. A second caller then finds Uploading and gets false, which
// makes the claim exclusive.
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

// Status is left as it is. A new upload id resets complete_attempts to 0. The boolean from
// update_entry is dropped, so a missing job still returns success.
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

// Runs whatever the current status is. completed_at comes from a second call to now, so it may be
// later than updated_at if the clock moved between the two calls.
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

// retry_after and upload_id are kept, and retry_count goes up by one.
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

// A delay of zero or less makes the job due at once: with at = 100, a delay of 30 gives 130, and 0
// or -5 give 100. restart drops upload_id and resets complete_attempts; otherwise
// complete_attempts counts one more attempt against the existing upload.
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

// The list of failed jobs is read once, then each job is updated in its own transaction. The first
// storage error returns at once without a count, and jobs already reset stay committed.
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

// Uses the same per-job pattern as retry_failed, but leaves retry_after and complete_attempts
// untouched.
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
        auto got = read_record(m_db.get(), m_statements->get_session, session_id);
        if (!got) return std::unexpected(got.error());
        text = std::move(*got);
    }
    if (!text) {
        return std::nullopt;
    }
    // Decoding takes the current time from now, read after the lock is released.
    auto session = decode_session(*text, now());
    if (!session) return std::unexpected(session.error());
    return std::optional<RecorderSession>(std::move(*session));
}

std::expected<void, AppError> UploadQueue::save_session(const RecorderSession& session) {
    // Encoding runs outside the lock, as in put_entry.
    const std::string value = encode_session(session);
    std::lock_guard lock(m_mutex);
    return write_record(m_db.get(), m_statements->put_session, session.session_id, value);
}

std::expected<bool, SessionUpdateError> UploadQueue::update_session(
    std::string_view session_id, const std::function<void(RecorderSession&)>& change) {
    using Step = SessionUpdateError::Step;
    // at is read before the lock and passed to decoding. A failed begin is reported as the Read
    // step.
    const std::int64_t at = now();
    std::lock_guard lock(m_mutex);
    if (auto begun = step_once(m_db.get(), m_statements->begin); !begun) {
        return std::unexpected(SessionUpdateError{Step::Read, std::move(begun.error())});
    }
    auto fail = [&](Step step, AppError error) -> std::expected<bool, SessionUpdateError> {
        (void)step_once(m_db.get(), m_statements->rollback);
        return std::unexpected(SessionUpdateError{step, std::move(error)});
    };
    auto text = read_record(m_db.get(), m_statements->get_session, session_id);
    if (!text) return fail(Step::Read, text.error());
    // A missing session rolls back and returns false without an error.
    if (!*text) {
        (void)step_once(m_db.get(), m_statements->rollback);
        return false;
    }
    auto session = decode_session(**text, at);
    if (!session) return fail(Step::Read, session.error());
    // change returns nothing, so every session that is present is written back and committed, even
    // when nothing in it changed.
    change(*session);
    // The record keeps its key even if `change` touched the id.
    session->session_id = std::string(session_id);
    if (auto written = write_record(m_db.get(), m_statements->put_session, session_id,
                                    encode_session(*session));
        !written) {
        return fail(Step::Write, written.error());
    }
    // A failed commit is reported as the Write step after a rollback.
    if (auto committed = step_once(m_db.get(), m_statements->commit); !committed) {
        return fail(Step::Write, committed.error());
    }
    return true;
}

std::expected<std::vector<RecorderSession>, AppError> UploadQueue::all_sessions_locked() {
    // A single time value is used to decode every session in the walk.
    const std::int64_t at = now();
    std::vector<RecorderSession> sessions;
    std::optional<AppError> bad;
    auto walked =
        walk(m_db.get(), m_statements->all_sessions, [&](std::string_view, std::string_view value) {
            auto session = decode_session(value, at);
            if (!session) {
                bad = session.error();
                return false;
            }
            sessions.push_back(std::move(*session));
            return true;
        });
    if (!walked) return std::unexpected(walked.error());
    if (bad) return std::unexpected(*bad);
    return sessions;
}

std::expected<std::vector<RecorderSession>, AppError> UploadQueue::list_sessions() {
    std::vector<RecorderSession> sessions;
    {
        std::lock_guard lock(m_mutex);
        auto all = all_sessions_locked();
        if (!all) return std::unexpected(all.error());
        sessions = std::move(*all);
    }
    // Sorting by created_at runs outside the lock, and equal values keep walk order.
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
    // Filtering and sorting run after the lock is released. Jobs with equal chunk_index keep walk
    // order.
    std::erase_if(entries, [&](const QueueEntry& entry) { return entry.session_id != session_id; });
    std::ranges::stable_sort(entries, {}, &QueueEntry::chunk_index);
    return entries;
}

std::expected<void, AppError> UploadQueue::delete_session(std::string_view session_id) {
    // No begin or commit wraps these removals, so each removal stands on its own.
    std::lock_guard lock(m_mutex);
    if (auto removed = remove_record(m_db.get(), m_statements->delete_session, session_id);
        !removed) {
        return removed;
    }
    // Keys are collected during the walk and removed only after it ends, so the tree is not
    // changed while it is being walked.
    std::vector<std::string> keys;
    auto walked = walk(
        m_db.get(), m_statements->all_entries, [&](std::string_view key, std::string_view value) {
            // Unreadable records are passed over, neither removed nor reported.
            if (auto entry = decode_entry(value); entry && entry->session_id == session_id) {
                keys.emplace_back(key);
            }
            return true;
        });
    if (!walked) return walked;
    // The first failing removal returns at once, and the session record and any jobs already
    // removed stay removed.
    for (const std::string& key : keys) {
        if (auto removed = remove_record(m_db.get(), m_statements->delete_entry, key); !removed) {
            return removed;
        }
    }
    return {};
}

std::expected<std::vector<SessionWithEntries>, AppError> UploadQueue::list_sessions_with_entries() {
    std::vector<RecorderSession> sessions;
    std::expected<std::vector<QueueEntry>, AppError> entries;
    {
        std::lock_guard lock(m_mutex);
        auto all = all_sessions_locked();
        if (!all) return std::unexpected(all.error());
        sessions = std::move(*all);
        // The jobs walk runs under the same lock hold as the sessions walk, and its error is kept
        // rather than returned.
        entries = all_entries_locked();
    }
    std::ranges::stable_sort(sessions, {}, &RecorderSession::created_at);

    std::map<std::string, std::vector<QueueEntry>, std::less<>> by_session;
    // When the jobs could not be read, by_session stays empty, so every session is listed with no
    // jobs.
    if (entries) {
        for (QueueEntry& entry : *entries) {
            // Jobs are grouped by session_id. Jobs whose session has no record do not appear in
            // the listing.
            std::string key = entry.session_id;
            by_session[std::move(key)].push_back(std::move(entry));
        }
    }
    std::vector<SessionWithEntries> listing;
    listing.reserve(sessions.size());
    for (RecorderSession& session : sessions) {
        std::vector<QueueEntry> jobs;
        if (auto it = by_session.find(session.session_id); it != by_session.end()) {
            jobs = std::move(it->second);
            // Each session's jobs are sorted by chunk_index, matching what session_entries
            // returns.
            std::ranges::stable_sort(jobs, {}, &QueueEntry::chunk_index);
        }
        listing.push_back({std::move(session), std::move(jobs)});
    }
    return listing;
}

std::expected<bool, AppError> UploadQueue::has_entries_for_session(std::string_view session_id) {
    bool found = false;
    std::lock_guard lock(m_mutex);
    auto walked =
        walk(m_db.get(), m_statements->all_entries, [&](std::string_view, std::string_view value) {
            auto entry = decode_entry(value);
            // found is reassigned for every record and the walk stops once it is true. A record
            // that fails to decode counts as no match, so it neither stops the walk nor fails the
            // call.
            found = entry && entry->session_id == session_id;
            return !found;
        });
    if (!walked) return std::unexpected(walked.error());
    return found;
}

std::expected<std::set<std::string, std::less<>>, AppError> UploadQueue::sessions_with_entries() {
    std::expected<std::vector<QueueEntry>, AppError> entries;
    {
        std::lock_guard lock(m_mutex);
        entries = all_entries_locked();
    }
    if (!entries) return std::unexpected(std::move(entries.error()));
    std::set<std::string, std::less<>> ids;
    // The set removes duplicates, so a session with several jobs appears once.
    for (QueueEntry& entry : *entries) ids.insert(std::move(entry.session_id));
    return ids;
}

}  // namespace ravlin::app
