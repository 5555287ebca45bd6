// Benchmarks of the command layer (printed, never asserted):
//   1. get_recording_sessions with 1,000 sessions and 1,000 jobs: the one-walk listing against the
//      per-session lookup it replaces;
//   2. the event bridge at 100 level events per second for a simulated hour: CPU per recorded
//      second and p99 latency from the capture send to the transport write;
//   3. 1,000 concurrent mixed invokes, all answered once: p50/p99;
//   4. the headless driver's round trip of get_recording_status (when its path is given as the
//      first argument).
#include <spdlog/sinks/null_sink.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <thread>

#include "app/commands/event_bridge.h"
#include "app/commands/testing/command_harness.h"
#include "common/log.h"
#include "common/uuid.h"

namespace {

using namespace ravlin;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0.0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<std::size_t>(p * values.size()))];
}

void session_list(commands::testing::CommandHarness& harness) {
    auto& queue = *harness.state->queue();
    for (int i = 0; i < 1000; ++i) {
        app::RecorderSession session;
        session.session_id = uuid::new_v4();
        session.campaign_id = "default";
        session.is_recording_complete = true;
        session.created_at = 1'700'000'000 + i;
        session.name = "Session";
        (void)queue.save_session(session);
        app::QueueEntry entry;
        entry.id = uuid::new_v4();
        entry.session_id = session.session_id;
        entry.file_path = "/tmp/x.mp3";
        entry.created_at = session.created_at;
        (void)queue.put_entry(entry);
    }
    auto start = Clock::now();
    const std::string list = harness.call("get_recording_sessions").json;
    const double one_walk = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    start = Clock::now();
    auto sessions = queue.list_sessions();
    std::size_t jobs = 0;
    for (const auto& s : *sessions) jobs += queue.session_entries(s.session_id)->size();
    const double per_session =
        std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    std::printf(
        "get_recording_sessions, 1000 sessions + 1000 jobs: command %.1f ms (%zu bytes); "
        "per-session lookup %.1f ms (%zu jobs); ratio %.1fx\n",
        one_walk, list.size(), per_session, jobs, per_session / one_walk);
}

// Records when each packet reached the transport.
class TimingSink final : public commands::ChannelSink {
  public:
    bool deliver(std::uint32_t, std::string payload) override {
        std::lock_guard lock(mutex);
        arrivals.push_back(Clock::now());
        bytes += payload.size();
        return true;
    }
    std::mutex mutex;
    std::vector<Clock::time_point> arrivals;
    std::size_t bytes = 0;
};

void event_bridge_hour() {
    constexpr int kEvents = 100 * 3600;
    auto sink = std::make_shared<TimingSink>();
    sink->arrivals.reserve(kEvents + 1);
    auto [tx, rx] = unbounded_channel<capture::CaptureEvent>();
    std::vector<Clock::time_point> sent;
    sent.reserve(kEvents);
    const double cpu_before = cpu_seconds();
    std::thread bridge([rx = std::move(rx), sink]() mutable {
        commands::event_bridge(std::move(rx), std::make_unique<commands::PageChannel>(sink, 1));
    });
    // The simulated hour is sent in bursts of one second's events with a short pause, so the
    // bridge sees the real pattern (a queue that is mostly empty) in a fraction of the time.
    for (int i = 0; i < kEvents; ++i) {
        sent.push_back(Clock::now());
        tx.send(capture::AudioLevel{0.25f + float(i % 7) * 0.01f, 0.125f});
        if (i % 100 == 99) std::this_thread::sleep_for(200us);
    }
    { auto released = std::move(tx); }
    bridge.join();
    const double cpu = cpu_seconds() - cpu_before;
    std::vector<double> latency_us;
    latency_us.reserve(kEvents);
    for (int i = 0; i < kEvents; ++i)
        latency_us.push_back(
            std::chrono::duration<double, std::micro>(sink->arrivals[i] - sent[i]).count());
    std::printf(
        "event bridge, 100 level events/s for a simulated hour (%d events, %zu bytes): "
        "CPU %.2f us per recorded second (sender and bridge); latency p50 %.1f us, p99 "
        "%.1f us\n",
        kEvents, sink->bytes, cpu * 1e6 / 3600.0, percentile(latency_us, 0.5),
        percentile(latency_us, 0.99));
}

void concurrent_invokes(commands::testing::CommandHarness& harness) {
    const char* names[] = {"get_settings", "get_recording_status", "get_auth_status",
                           "get_recording_sessions", "retry_failed_uploads"};
    std::vector<std::shared_ptr<commands::testing::AnswerBox>> boxes;
    std::vector<Clock::time_point> started;
    const auto begin = Clock::now();
    for (int i = 0; i < 1000; ++i) {
        auto box = boxes.emplace_back(std::make_shared<commands::testing::AnswerBox>());
        started.push_back(Clock::now());
        const std::string name = names[i % 5];
        commands::dispatch_command(harness.state, commands::Invoke{name, "{}", harness.origin()},
                                   commands::Responder(name, box->reply_fn()), *harness.runtime);
    }
    std::vector<double> ms;
    std::size_t once = 0;
    for (std::size_t i = 0; i < boxes.size(); ++i) {
        boxes[i]->wait(60s);
        std::lock_guard lock(boxes[i]->mutex);
        once += boxes[i]->replies.size() == 1;
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - started[i]).count());
    }
    std::printf(
        "1000 concurrent mixed invokes: %zu answered exactly once; total %.1f ms; latency "
        "p50 %.2f ms, p99 %.2f ms (bounded by the wait loop's order)\n",
        once, std::chrono::duration<double, std::milli>(Clock::now() - begin).count(),
        percentile(ms, 0.5), percentile(ms, 0.99));
}

void driver_round_trip(const char* program) {
    commands::testing::CommandHarness unused;  // only for a temporary folder
    const std::string command = std::string(
                                    "sh -c 'i=0; while [ $i -lt 200 ]; do echo "
                                    "\"{\\\"id\\\":$i,\\\"cmd\\\":\\\"get_recording_status\\\"}\"; "
                                    "i=$((i+1)); done' | ") +
                                program + " --data-dir " + (unused.dir.path() / "d").string() +
                                " 2>/dev/null | wc -l";
    const auto start = Clock::now();
    FILE* pipe = ::popen(command.c_str(), "r");
    char buffer[64] = {};
    if (pipe) {
        (void)!std::fgets(buffer, sizeof buffer, pipe);
        ::pclose(pipe);
    }
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    std::printf(
        "headless driver: 200 pipelined get_recording_status, %s answers in %.1f ms "
        "including start-up (%.3f ms each)\n",
        std::string(buffer, std::strcspn(buffer, "\n")).c_str(), ms, ms / 200);
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    log::set_sink_for_tests(std::make_shared<spdlog::sinks::null_sink_mt>(),
                            log::Filter::defaults(), false);
    {
        commands::testing::CommandHarness harness;
        session_list(harness);
        concurrent_invokes(harness);
    }
    event_bridge_hour();
    if (argc > 1) driver_round_trip(argv[1]);
    return 0;
}
