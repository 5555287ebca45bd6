// Benchmarks of the recorder core: the ledger of a 24-hour recording in 1-second chunks, AppState
// construction over a store of 10,000 records, and the latency of one store update with its sync.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "app/records/capture_ledger.h"
#include "app/state.h"
#include "app/upload/queue.h"
#include "audio-capture/capture/audio_capture.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace ravlin;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Times only RecorderLedger::build. The notebook and the list of 86,400 included chunks are built
// once, then the five build times are sorted so runs[2] is the median and runs[0] the best.
void ledger_bench() {
    constexpr std::uint32_t kChunks = 86'400;
    app::CaptureNotebook notebook("6f1c3f0e-5a52-4d0b-9a63-2f7c9d3b8e21",
                                  "0b6c2b58-3b7d-4f0e-8c44-7d2c1e9a5f10",
                                  "9e2d6a41-1c3b-4c8e-b5f7-3a0d2e6c4b89");
    const std::int64_t wall = 1'765'000'000'000;
    notebook.apply(capture::TimelineMark{capture::TimelineKind::Started, wall, 0, 0});
    std::vector<app::IncludedChunk> included;
    for (std::uint32_t i = 0; i < kChunks; ++i) {
        // Every chunk carries 48,000 samples, one second at 48 kHz, which matches the totals given
        // to the Stopped mark below.
        notebook.apply(capture::ChunkEncoded{"p", 1, 48'000, i});
        included.emplace_back(i, 48'000);
    }
    // The sample total is 86,400 × 48,000 = 4,147,200,000, past the uint32 range, so kChunks is
    // widened to uint64 before the multiply.
    notebook.apply(capture::TimelineMark{capture::TimelineKind::Stopped, wall + 86'400'000,
                                         86'400'000, std::uint64_t{kChunks} * 48'000});
    std::vector<double> runs;
    std::size_t segments = 0;
    for (int run = 0; run < 5; ++run) {
        const auto start = Clock::now();
        const auto ledger = app::RecorderLedger::build(notebook, included);
        runs.push_back(ms_since(start));
        segments = ledger.segments.size();
    }
    std::ranges::sort(runs);
    std::printf(
        "ledger build, 24 h of 1 s chunks (%u chunks, %zu segment): median %.2f ms, best %.2f ms\n",
        kChunks, segments, runs[2], runs[0]);
}

void construction_bench() {
    const test::TempDir temp("ravlin-bench");
    const fs::path& dir = temp.path();
    {
        auto queue = app::UploadQueue::open(dir).value();
        // 5,000 sessions, each with one completed entry, make the 10,000 records named in the
        // output; failed saves are ignored.
        for (int i = 0; i < 5'000; ++i) {
            app::RecorderSession session{
                "session-" + std::to_string(i), std::nullopt, "default", true, 0, i, "Session"};
            (void)queue->save_session(session);
            app::QueueEntry job;
            job.id = "job-" + std::to_string(i);
            job.session_id = session.session_id;
            job.file_path = "/data/captures/x/session_x.mp3";
            job.status = app::UploadStatus::Completed;
            (void)queue->put_entry(job);
        }
    }
    std::vector<double> runs;
    for (int run = 0; run < 5; ++run) {
        app::AppStateOptions options;
        options.data_dir = dir;
        options.protector = app::make_fixed_key_protector(app::DataKey{1});
        const auto start = Clock::now();
        auto state = app::AppState::create(std::move(options));
        runs.push_back(ms_since(start));
        // A failed construction is only printed, and its time still counts among the five runs.
        if (!state) std::printf("construction failed: %s\n", state.error().error.display().c_str());
    }
    std::ranges::sort(runs);
    std::printf("AppState construction, store of 10,000 records: median %.2f ms, best %.2f ms\n",
                runs[2], runs[0]);
}

void update_bench() {
    const test::TempDir temp("ravlin-bench");
    const fs::path& dir = temp.path();
    auto queue = app::UploadQueue::open(dir).value();
    app::QueueEntry job;
    job.id = "job";
    job.session_id = "s";
    job.file_path = "/x";
    (void)queue->put_entry(job);
    std::vector<double> runs;
    // 200 retries of the same entry. After sorting, runs[100] is the median, runs[190] the 95th
    // percentile and the last run the maximum.
    for (int i = 0; i < 200; ++i) {
        const auto start = Clock::now();
        (void)queue->schedule_retry("job", "again", 30, false);
        runs.push_back(ms_since(start));
    }
    std::ranges::sort(runs);
    std::printf("store update with its sync (%zu runs): median %.3f ms, p95 %.3f ms, max %.3f ms\n",
                runs.size(), runs[runs.size() / 2], runs[runs.size() * 95 / 100], runs.back());
    queue.reset();
}

}  // namespace

// The three benchmarks run one after another, and main returns 0 even when a construction failed.
int main() {
    ledger_bench();
    construction_bench();
    update_bench();
    return 0;
}
