// Benchmarks of the command layer (printed, never asserted):
//   1. get_recording_sessions with 1,000 sessions and 1,000 jobs: the one-walk listing against the
//      per-session lookup it replaces (ratio);
//   2. the event bridge at 100 level events per second for a simulated hour: CPU per recorded
//      second and the latency from the capture send to the transport write (p50/p99);
//   3. 1,000 concurrent mixed invokes, all answered once: latency from dispatch to answer,
//      p50/p99;
//   4. the headless driver's round trip of get_recording_status over its pipes (p50/p99).
// Usage: commands_bench [path of ravlin-recorder-headless]  (default: the one built beside it)
#include <spdlog/sinks/null_sink.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>

#include "app/commands/event_bridge.h"
#include "app/commands/testing/command_harness.h"
#include "app/upload/queue_records.h"
#include "common/log.h"
#include "common/uuid.h"
#include "tests/support/child.h"

namespace {

using namespace ravlin;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Adds user and system CPU time, summing seconds and microseconds separately; `RUSAGE_THREAD`
// measures only the calling thread.
double cpu_seconds(int who = RUSAGE_SELF) {
    rusage usage{};
    getrusage(who, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Sorts a copy and takes index ⌊p·n⌋, clamped to the last element, e.g. 5 values at p = 0.5 give
// index 2 (the median), and 100 values at p = 0.99 give index 99; empty input gives 0.
double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0.0;
    std::ranges::sort(values);
    return values[std::min(values.size() - 1,
                           static_cast<std::size_t>(p * static_cast<double>(values.size())))];
}

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// 1,000 sessions and one job each, written in one transaction on a second connection.
bool seed_store(const std::filesystem::path& database) {
    // Opens read-write without create, so seeding fails unless the queue has already created its
    // database; the handle is closed even when the open fails.
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return false;
    }
    // The harness's own connection may hold the database lock, so writes wait up to 5 s instead of
    // failing at once.
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* put_session = nullptr;
    sqlite3_stmt* put_entry = nullptr;
    // `BEGIN IMMEDIATE` takes the write lock before any insert; the chained `&&` stops at the
    // first failed step.
    bool ok = sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK &&
              sqlite3_prepare_v2(db, "INSERT INTO recorder_sessions (key, value) VALUES (?1, ?2)",
                                 -1, &put_session, nullptr) == SQLITE_OK &&
              sqlite3_prepare_v2(db, "INSERT INTO default_tree (key, value) VALUES (?1, ?2)", -1,
                                 &put_entry, nullptr) == SQLITE_OK;
    // `SQLITE_TRANSIENT` makes SQLite copy the bound text, and the reset lets the same statement
    // run again for the next row.
    auto put = [&](sqlite3_stmt* statement, const std::string& key, const std::string& value) {
        sqlite3_bind_text(statement, 1, key.data(), int(key.size()), SQLITE_TRANSIENT);
        sqlite3_bind_text(statement, 2, value.data(), int(value.size()), SQLITE_TRANSIENT);
        const bool done = sqlite3_step(statement) == SQLITE_DONE;
        sqlite3_reset(statement);
        return done;
    };
    // Each session gets one job pointing at it, written through the queue's own record encoders,
    // so the command reads them as its own.
    for (int i = 0; ok && i < 1000; ++i) {
        app::RecorderSession session;
        session.session_id = uuid::new_v4();
        session.campaign_id = "default";
        session.is_recording_complete = true;
        session.created_at = 1'700'000'000 + i;
        session.name = "Session";
        app::QueueEntry entry;
        entry.id = uuid::new_v4();
        entry.session_id = session.session_id;
        entry.file_path = "/tmp/x.mp3";
        entry.created_at = session.created_at;
        ok = put(put_session, session.session_id, app::encode_session(session)) &&
             put(put_entry, entry.id, app::encode_entry(entry));
    }
    sqlite3_finalize(put_session);
    sqlite3_finalize(put_entry);
    // `COMMIT` runs only if every insert succeeded; otherwise closing the connection leaves the
    // transaction uncommitted.
    ok = ok && sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(db);
    return ok;
}

// Seeds the store, times five runs of the command and takes their median, then times the
// per-session lookup once.
void session_list(commands::testing::CommandHarness& harness) {
    auto& queue = *harness.state->queue();
    const auto seed_start = Clock::now();
    if (!seed_store(queue.database_path())) {
        std::printf("get_recording_sessions: could not seed the store\n");
        return;
    }
    const double seed_ms = ms_since(seed_start);
    constexpr int kRuns = 5;
    std::vector<double> command_ms;
    std::size_t list_bytes = 0;
    for (int run = 0; run < kRuns; ++run) {
        const auto start = Clock::now();
        list_bytes = harness.call("get_recording_sessions").json.size();
        command_ms.push_back(ms_since(start));
    }
    const double command = percentile(command_ms, 0.5);
    // The lookup it replaces: the session list, then one job query per session (once: it is
    // quadratic).
    const auto start = Clock::now();
    std::size_t jobs = 0;
    // One listing plus one job query per session: 1,001 queries for 1,000 sessions.
    auto sessions = queue.list_sessions();
    for (const auto& s : *sessions) jobs += queue.session_entries(s.session_id)->size();
    const double lookup = ms_since(start);
    // The ratio is lookup time divided by command time, so a value above 1 means the command is
    // faster.
    std::printf(
        "1. get_recording_sessions, 1000 sessions + 1000 jobs (seeded in %.1f ms, one "
        "transaction): command %.2f ms (%zu bytes, median of %d), per-session lookup %.2f ms (%zu "
        "jobs); ratio %.1fx\n",
        seed_ms, command, list_bytes, kRuns, lookup, jobs, lookup / command);
}

// Records when each packet reached the transport.
class TimingSink final : public commands::ChannelSink {
  public:
    // Takes the timestamp before the lock, so waiting for the lock is not counted as latency.
    // `delivered` is published with release after the push, so a reader that loads it with acquire
    // sees at least that many arrivals.
    bool deliver(std::uint32_t, std::string payload) override {
        const auto now = Clock::now();
        std::lock_guard lock(mutex);
        arrivals.push_back(now);
        bytes += payload.size();
        delivered.store(arrivals.size(), std::memory_order_release);
        return true;
    }
    std::mutex mutex;
    std::vector<Clock::time_point> arrivals;
    std::size_t bytes = 0;
    std::atomic<std::size_t> delivered{0};
};

// Results of one bridge run: CPU seconds, one latency per event in microseconds, and the bytes
// delivered.
struct BridgeRun {
    double bridge_cpu = 0;  // the bridge thread's own CPU seconds
    double total_cpu = 0;   // the process's (sender and bridge)
    std::vector<double> latency_us;
    std::size_t bytes = 0;
};

// Sends `events` level events through a bridge. `pace`: wait this long after each event (the
// queue is then empty at every send, as at 100 events per second); zero: bursts of 100 (one
// recorded second), each drained before the next (the hour in a fraction of its time).
BridgeRun run_bridge(int events, std::chrono::microseconds pace) {
    // One extra slot for the end packet the channel sends when the bridge finishes.
    auto sink = std::make_shared<TimingSink>();
    sink->arrivals.reserve(events + 1);
    auto [tx, rx] = unbounded_channel<capture::CaptureEvent>();
    std::vector<Clock::time_point> sent;
    sent.reserve(events);
    BridgeRun run;
    const double cpu_before = cpu_seconds();
    // The bridge thread measures its own CPU time, and `event_bridge` must return once the sending
    // side is released, which the join below relies on.
    std::thread bridge([rx = std::move(rx), sink, &run]() mutable {
        const double before = cpu_seconds(RUSAGE_THREAD);
        commands::event_bridge(std::move(rx), std::make_unique<commands::PageChannel>(sink, 1));
        run.bridge_cpu = cpu_seconds(RUSAGE_THREAD) - before;
    });
    for (int i = 0; i < events; ++i) {
        sent.push_back(Clock::now());
        // Levels cycle through seven values from 0.25 to 0.31.
        tx.send(capture::AudioLevel{0.25f + float(i % 7) * 0.01f, 0.125f});
        if (pace.count() > 0) {
            std::this_thread::sleep_for(pace);
        } else if (i % 100 == 99) {
            // One recorded second sent: let the bridge drain it before the next.
            while (sink->delivered.load(std::memory_order_acquire) <
                   static_cast<std::size_t>(i) + 1) {
                std::this_thread::yield();
            }
        }
    }
    { auto released = std::move(tx); }
    bridge.join();
    run.total_cpu = cpu_seconds() - cpu_before;
    run.bytes = sink->bytes;
    run.latency_us.reserve(events);
    // Pairs the i-th send with the i-th arrival, so this assumes packets arrive in send order, one
    // per event.
    for (int i = 0; i < events; ++i) {
        run.latency_us.push_back(
            std::chrono::duration<double, std::micro>(sink->arrivals[i] - sent[i]).count());
    }
    return run;
}

void event_bridge_hour() {
    // 100 events per second for 3,600 s gives 360,000 events; the CPU per recorded second below
    // divides by 3,600.
    constexpr int kHour = 100 * 3600;
    const BridgeRun hour = run_bridge(kHour, 0us);
    std::printf(
        "2. event bridge, 100 level events/s for a simulated hour (%d events, %zu bytes, sent in "
        "drained bursts of 100): CPU per recorded second %.2f us (bridge thread), %.2f us (with "
        "the "
        "sender); latency send->transport write within a burst p50 %.1f us, p99 %.1f us\n",
        kHour, hour.bytes, hour.bridge_cpu * 1e6 / 3600.0, hour.total_cpu * 1e6 / 3600.0,
        percentile(hour.latency_us, 0.5), percentile(hour.latency_us, 0.99));
    // Real time for ten seconds: every event finds the bridge asleep on an empty queue, as in a
    // recording.
    constexpr int kSeconds = 10;
    // A 10 ms pause after each event gives about 100 per second, 1,000 events in all.
    const BridgeRun paced = run_bridge(100 * kSeconds, 10ms);
    std::printf(
        "   in real time, 100 events/s for %d s (each event wakes the bridge): CPU per recorded "
        "second %.2f us (bridge thread); latency p50 %.1f us, p99 %.1f us\n",
        kSeconds, paced.bridge_cpu * 1e6 / kSeconds, percentile(paced.latency_us, 0.5),
        percentile(paced.latency_us, 0.99));
}

void concurrent_invokes(commands::testing::CommandHarness& harness) {
    const char* names[] = {"get_settings", "get_recording_status", "get_auth_status",
                           "get_recording_sessions", "retry_failed_uploads"};
    constexpr int kInvokes = 1000;
    // `answered` is stamped only by the first answer, while `answers` counts all of them, so
    // duplicates are visible.
    struct Slot {
        Clock::time_point started;
        Clock::time_point answered;
        std::atomic<int> answers{0};
    };
    // Sized once and never resized, since its atomics cannot move and the callbacks reach the
    // slots by index.
    std::vector<Slot> slots(kInvokes);
    std::atomic<int> done{0};
    std::mutex mutex;
    std::condition_variable all_done;
    const auto begin = Clock::now();
    for (int i = 0; i < kInvokes; ++i) {
        const std::string name = names[i % 5];
        Slot& slot = slots[i];
        slot.started = Clock::now();
        commands::dispatch_command(harness.state, commands::Invoke{name, "{}", harness.origin()},
                                   commands::Responder(name,
                                                       [&, i](const commands::Reply&) {
                                                           Slot& s = slots[i];
                                                           if (s.answers.fetch_add(1) == 0) {
                                                               s.answered = Clock::now();
                                                           }
                                                           // `done` counts every answer, duplicates included.
                                                           // The last one notifies while holding the mutex, so
                                                           // the waiter cannot miss it between checking and
                                                           // sleeping.
                                                           if (done.fetch_add(1) + 1 == kInvokes) {
                                                               std::lock_guard lock(mutex);
                                                               all_done.notify_all();
                                                           }
                                                       }),
                                   *harness.runtime);
    }
    {
        std::unique_lock lock(mutex);
        // Waits at most 60 s; invokes still unanswered then simply drop out of the counts.
        all_done.wait_for(lock, 60s, [&] { return done.load() >= kInvokes; });
    }
    const double total = ms_since(begin);
    std::this_thread::sleep_for(100ms);  // a second answer would arrive meanwhile
    std::vector<double> ms;
    std::vector<std::vector<double>> by_name(std::size(names));
    int once = 0;
    for (int i = 0; i < kInvokes; ++i) {
        const Slot& slot = slots[i];
        // Only slots with exactly one answer contribute latencies.
        if (slot.answers.load() != 1) continue;
        ++once;
        const double took =
            std::chrono::duration<double, std::milli>(slot.answered - slot.started).count();
        ms.push_back(took);
        by_name[i % 5].push_back(took);
    }
    std::printf(
        "3. %d concurrent mixed invokes (5 read commands, 1000 stored sessions): %d answered "
        "exactly once; all in %.1f ms; dispatch->answer p50 %.2f ms, p99 %.2f ms\n",
        kInvokes, once, total, percentile(ms, 0.5), percentile(ms, 0.99));
    for (std::size_t n = 0; n < std::size(names); ++n) {
        std::printf("   %s: p50 %.2f ms, p99 %.2f ms\n", names[n], percentile(by_name[n], 0.5),
                    percentile(by_name[n], 0.99));
    }
}

// Spawns the headless driver on its own data folder and speaks its line protocol: a JSON object
// with `id` and `cmd` per line, one answer line each.
void driver_round_trip(const std::string& program, const std::filesystem::path& data_dir) {
    const auto spawned = Clock::now();
    test::Child driver({program, "--data-dir", data_dir.string()},
                       {.pipe_input = true, .pipe_output = true, .quiet = true});
    if (!driver.started()) {
        std::printf("4. headless driver: cannot run %s\n", program.c_str());
        return;
    }
    // One invoke at a time: write the line, read its answer line.
    auto round_trip = [&](int id) {
        const std::string line =
            R"({"id":)" + std::to_string(id) + R"(,"cmd":"get_recording_status"})" + "\n";
        return driver.write(line) && driver.read_line(std::chrono::seconds(10)).has_value();
    };
    // The first trip includes startup, so it is timed from the spawn and kept out of the
    // percentiles.
    bool ok = round_trip(0);
    const double first_ms = ms_since(spawned);
    constexpr int kTrips = 2000;
    std::vector<double> us;
    for (int i = 1; ok && i <= kTrips; ++i) {
        const auto start = Clock::now();
        ok = round_trip(i);
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    // Closing its input lets the driver end; its exit is awaited for up to 10 s.
    driver.close_input();
    driver.wait_for(std::chrono::seconds(10));
    if (!ok) {
        std::printf("4. headless driver: it stopped answering\n");
        return;
    }
    std::printf(
        "4. headless driver, get_recording_status over its pipes, one at a time (%d trips): "
        "p50 %.1f us, p99 %.1f us; first answer %.1f ms after spawn\n",
        kTrips, percentile(us, 0.5), percentile(us, 0.99), first_ms);
}

}  // namespace

int main(int argc, char** argv) {
    // Line buffering makes each result line appear as soon as it is printed, even when output is
    // piped.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    log::set_sink_for_tests(std::make_shared<spdlog::sinks::null_sink_mt>(),
                            log::Filter::defaults(), false);
    {
        // One harness serves both benchmarks, so the concurrent invokes run against the 1,000
        // seeded sessions; it is destroyed before the bridge runs.
        commands::testing::CommandHarness harness;
        session_list(harness);
        concurrent_invokes(harness);
    }
    event_bridge_hour();
    // This harness is used only for its temporary folder; the driver gets its own `driver`
    // subfolder, and without an argument the build-time default path is used.
    commands::testing::CommandHarness folder;  // for its temporary folder
    driver_round_trip(argc > 1 ? argv[1] : RAVLIN_HEADLESS_DRIVER, folder.dir.path() / "driver");
    return 0;
}
