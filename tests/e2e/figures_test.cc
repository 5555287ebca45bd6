// Figures of the real application, printed (never asserted): start to page ready, the invoke
// round trip through the real view, how the web process draws, CPU and peak memory per recorded
// second against ffmpeg recording the same two PulseAudio sources mixed to MP3 at the same bitrate
// and quality, the web processes' CPU on the idle main screen, while recording and in the audio
// test, peak memory against the least WebKitGTK window showing the same page, and the executable's
// size.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "tests/e2e/harness.h"

namespace fs = std::filesystem;

namespace ravlin::e2e {
namespace {

using Clock = std::chrono::steady_clock;

struct Usage {
    double cpu_seconds = 0;
    double peak_mib = 0;
};

// User + system time and peak resident size of a running process.
Usage process_usage(pid_t pid) {
    Usage usage;
    std::ifstream stat_file("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(stat_file)), {});
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return usage;
    std::istringstream fields(stat.substr(close + 2));
    std::vector<std::string> values;
    for (std::string v; fields >> v;) values.push_back(v);
    // After the name: state(0) ppid(1) ... utime(11) stime(12).
    if (values.size() > 12) {
        usage.cpu_seconds = double(std::stoull(values[11]) + std::stoull(values[12])) /
                            double(sysconf(_SC_CLK_TCK));
    }
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmHWM:")) usage.peak_mib = std::stod(line.substr(6)) / 1024.0;
    }
    return usage;
}

// The processes whose parent is `pid`.
std::vector<pid_t> children_of(pid_t pid) {
    std::vector<pid_t> out;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const auto name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(entry.path() / "stat");
        std::string stat((std::istreambuf_iterator<char>(in)), {});
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 2));
        char state = 0;
        pid_t ppid = 0;
        rest >> state >> ppid;
        if (ppid == pid) out.push_back(std::atoi(name.c_str()));
    }
    return out;
}

// Peak resident size of a process and its children (the web processes), summed.
double tree_peak_mib(pid_t pid) {
    double mib = process_usage(pid).peak_mib;
    for (pid_t child : children_of(pid)) mib += process_usage(child).peak_mib;
    return mib;
}

// How a web process draws: its compositing and painting variables, and whether it runs WebKit's
// compositor thread ("ThreadedCompositor", of which Linux keeps the last 15 characters).
std::string drawing_of(pid_t pid) {
    const auto proc = fs::path("/proc") / std::to_string(pid);
    bool compositor = false;
    std::error_code ec;
    for (const auto& task : fs::directory_iterator(proc / "task", ec)) {
        std::ifstream in(task.path() / "comm");
        std::string name;
        std::getline(in, name);
        compositor = compositor || name.find("Compositor") != std::string::npos;
    }
    std::string drawing = compositor ? "composited" : "without compositing";
    std::ifstream in(proc / "environ");
    for (std::string entry; std::getline(in, entry, '\0');) {
        for (const char* name :
             {"WEBKIT_DISABLE_COMPOSITING_MODE=", "WEBKIT_FORCE_COMPOSITING_MODE=",
              "WEBKIT_SKIA_ENABLE_CPU_RENDERING="}) {
            if (entry.starts_with(name)) drawing += " " + entry;
        }
    }
    return drawing;
}

// Runs a program to its end; its CPU time and peak resident size. Spawned here rather than as a
// test::Child: the figures come from wait4's resource usage of the child.
Usage run_measured(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    std::vector<std::string> copy = argv;
    args.reserve(copy.size());
    for (auto& a : copy) args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return {};
    int status = 0;
    rusage use{};
    wait4(pid, &status, 0, &use);
    return {double(use.ru_utime.tv_sec + use.ru_stime.tv_sec) +
                double(use.ru_utime.tv_usec + use.ru_stime.tv_usec) / 1e6,
            double(use.ru_maxrss) / 1024.0};
}

TEST(RealWindowFigures, StartRoundTripCpuMemoryAndSize) {
    auto world = make_world();
    ASSERT_EQ(world->error, "");

    const auto started = Clock::now();
    AppWindow app(*world->desktop);
    ASSERT_TRUE(app.ok()) << app.failure();
    ASSERT_TRUE(app.wait_for("[data-testid=main-screen]", 20s));
    const auto ready = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
    std::printf("[figure] build type %s\n", RAVLIN_BUILD_TYPE);
    std::printf("[figure] start to page ready: %.0f ms (window and session: %lld ms)\n", ready,
                static_cast<long long>(app.session_time().count()));

    // Invokes one after another from the page, timed in the page in batches (the page's clock
    // is coarse, so single calls are not timed).
    const auto batches = app.execute_async(R"JS(
        const done = arguments[arguments.length - 1];
        const R = window.__RAVLIN_INTERNALS__;
        const means = [];
        (async () => {
          for (let b = 0; b < 10; ++b) {
            const t = performance.now();
            for (let i = 0; i < 100; ++i) await R.invoke("get_recording_status", {});
            means.push((performance.now() - t) / 100);
          }
          done(means);
        })().catch((e) => done({error: String(e)}));
    )JS");
    ASSERT_TRUE(batches.is_array()) << batches;
    std::vector<double> means;
    for (const auto& t : batches) means.push_back(t.get<double>());
    double sum = 0;
    for (double t : means) sum += t;
    std::printf(
        "[figure] invoke round trip (get_recording_status, 10 x 100 in a row): mean "
        "%.3f ms, batch means %.3f to %.3f ms\n",
        sum / double(means.size()), *std::ranges::min_element(means),
        *std::ranges::max_element(means));

    // Ten recorded seconds: the application's processes against ffmpeg doing the same job.
    const pid_t pid = app.app_pid();
    ASSERT_GT(pid, 0);
    const auto web = children_of(pid);
    for (pid_t child : web) {
        std::ifstream comm("/proc/" + std::to_string(child) + "/comm");
        std::string name;
        std::getline(comm, name);
        if (name.starts_with("WebKitWebProces")) {
            std::printf("[figure] drawing: %s\n", drawing_of(child).c_str());
        }
    }
    const auto usage_of = [&] {
        Usage total = process_usage(pid);
        Usage with_web = total;
        for (pid_t child : web) with_web.cpu_seconds += process_usage(child).cpu_seconds;
        return std::pair{total, with_web};
    };
    // The web processes' CPU per second over `seconds` from now.
    const auto web_ms_per_second = [&](double seconds) {
        const auto [own_before, all_before] = usage_of();
        std::this_thread::sleep_for(std::chrono::milliseconds(int(seconds * 1000)));
        const auto [own_after, all_after] = usage_of();
        return ((all_after.cpu_seconds - own_after.cpu_seconds) -
                (all_before.cpu_seconds - own_before.cpu_seconds)) /
               seconds * 1000;
    };
    constexpr double kQuietSeconds = 5;
    std::this_thread::sleep_for(2s);  // the start-up answers settle
    const double idle_web_ms = web_ms_per_second(kQuietSeconds);

    constexpr double kSeconds = 10;
    const auto [app_before, all_before] = usage_of();
    ASSERT_TRUE(app.click("[aria-label='Start recording']"));
    std::this_thread::sleep_for(std::chrono::milliseconds(int(kSeconds * 1000)));
    const auto [app_after, all_after] = usage_of();
    // The peak up to the end of the recording, before the audio test adds its own.
    const double app_peak_mib = tree_peak_mib(pid);
    ASSERT_TRUE(app.click("[aria-label='Stop recording']"));
    ASSERT_TRUE(app.wait_for("[aria-label='Start recording']", 20s));

    // The audio test: the page's own microphone stream, its analyser read every 50 ms and the
    // meter painted at most once per frame.
    ASSERT_TRUE(app.click("[aria-pressed=false]"));
    ASSERT_TRUE(app.wait_for("[aria-pressed=true]", 5s));
    const double test_web_ms = web_ms_per_second(kQuietSeconds);
    ASSERT_TRUE(app.click("[aria-pressed=true]"));

    // The least WebKitGTK window with the same page and size, in the same desktop.
    double bare_peak_mib = 0;
    {
        test::Child bare({RAVLIN_WEBKIT_BASELINE, "--stay"}, world->desktop->child_options());
        const auto loaded = bare.read_line(30s);
        EXPECT_TRUE(loaded && loaded->starts_with("loaded")) << loaded.value_or("(nothing)");
        std::this_thread::sleep_for(3s);  // the page's first frames
        bare_peak_mib = tree_peak_mib(bare.pid());
    }

    const auto out = world->desktop->root() / "ffmpeg.mp3";
    const Usage ffmpeg = run_measured({"ffmpeg",
                                       "-nostdin",
                                       "-v",
                                       "error",
                                       "-y",
                                       "-f",
                                       "pulse",
                                       "-i",
                                       "ravlin_mic",
                                       "-f",
                                       "pulse",
                                       "-i",
                                       "ravlin_sink.monitor",
                                       "-filter_complex",
                                       "[0:a][1:a]amix=inputs=2:weights=1 0.8[m]",
                                       "-map",
                                       "[m]",
                                       "-ac",
                                       "2",
                                       "-ar",
                                       "48000",
                                       "-c:a",
                                       "libmp3lame",
                                       "-b:a",
                                       "128k",
                                       "-compression_level",
                                       "0",
                                       "-t",
                                       std::to_string(int(kSeconds)),
                                       out.string()});
    const double app_cpu = (app_after.cpu_seconds - app_before.cpu_seconds) / kSeconds;
    const double all_cpu = (all_after.cpu_seconds - all_before.cpu_seconds) / kSeconds;
    const double ffmpeg_cpu = ffmpeg.cpu_seconds / kSeconds;
    std::printf(
        "[figure] CPU per recorded second: application %.1f ms (with its web processes %.1f ms), "
        "ffmpeg %.1f ms; ratio %.2f (goal <= 1.0)\n",
        app_cpu * 1000, all_cpu * 1000, ffmpeg_cpu * 1000,
        ffmpeg_cpu > 0 ? app_cpu / ffmpeg_cpu : 0.0);
    std::printf("[figure] peak memory: application %.1f MiB, ffmpeg %.1f MiB; ratio %.2f\n",
                app_after.peak_mib, ffmpeg.peak_mib,
                ffmpeg.peak_mib > 0 ? app_after.peak_mib / ffmpeg.peak_mib : 0.0);
    std::printf(
        "[figure] web CPU per second: idle main screen %.1f ms, recording %.1f ms, audio test "
        "%.1f ms\n",
        idle_web_ms, (all_cpu - app_cpu) * 1000, test_web_ms);
    // Peak resident sizes of each program with its web processes, summed: the application's up to
    // the end of its recording.
    std::printf("[figure] memory: application %.1f MiB, bare WebKitGTK window %.1f MiB\n",
                app_peak_mib, bare_peak_mib);

    // The executable as built, and stripped as an installation would carry it.
    const fs::path stripped = world->desktop->root() / "ravlin-recorder.stripped";
    run_tool({"strip", "-o", stripped.string(), RAVLIN_RECORDER});
    std::printf("[figure] executable: %.1f MiB as built, %.1f MiB stripped\n",
                double(fs::file_size(RAVLIN_RECORDER)) / (1 << 20),
                fs::exists(stripped) ? double(fs::file_size(stripped)) / (1 << 20) : 0.0);
}

}  // namespace
}  // namespace ravlin::e2e
