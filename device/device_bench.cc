// Device-layer benchmarks (not a test; run by hand):
//   stream   1 h of 48 kHz stereo pushed through the scripted backend as fast as possible; every
//            sample accounted for; samples per second; heap allocations after start-up.
//   cycles   1,000 open/play/close cycles on the scripted backend and on a private PulseAudio
//            daemon; file descriptors, threads and resident memory before and after.
// Usage: device_bench [stream|cycles|all]

#include <dirent.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "device/audio_backend.h"
#include "device/capture_stream.h"
#include "device/endpoint.h"
#include "device/platform/pulse/pulse_platform.h"
#include "device/platform/scripted/scripted_platform.h"
#include "tests/support/pulse_daemon.h"

namespace {

// Incremented by each call to the replaced operator new and operator new[], from any thread, the
// stream thread included. stream_bench reads it once after warm-up and once at the end, and
// reports the difference as steady-state allocations.
std::atomic<std::uint64_t> g_allocations{0};

}  // namespace

// Counting replacements of the global allocation functions (malloc-backed on purpose).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
    // Relaxed ordering is enough because only the total is read, after wait_drained has let the
    // stream catch up.
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    // A zero-byte request is turned into one byte, so malloc(0) cannot return null and turn an
    // empty allocation into bad_alloc.
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
// The array form goes through the scalar form, so each array allocation is counted once.
void* operator new[](std::size_t size) { return operator new(size); }
// Every delete form calls free because every new form here allocates with malloc; the sized forms
// ignore the size.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace ravlin::device;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A snapshot of process resources that run_cycles takes before and after its timed loop, so that
// leaks show up as growth between the two.
struct ProcessFigures {
    std::size_t fds = 0;
    long threads = 0;
    long rss_kib = 0;
};

ProcessFigures figures() {
    ProcessFigures f;
    // readdir also returns "." and "..", and the directory being read holds a descriptor of its
    // own, so the count is a constant above the true figure; only the before/after difference
    // means anything.
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        while (::readdir(dir)) ++f.fds;
        ::closedir(dir);
    }
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        // substr(8) drops "Threads:" and stol skips the whitespace that follows. For VmRSS, stol
        // stops at the trailing unit, which leaves the number in KiB.
        if (line.starts_with("Threads:")) f.threads = std::stol(line.substr(8));
        if (line.starts_with("VmRSS:")) f.rss_kib = std::stol(line.substr(6));
    }
    return f;
}

void print_figures(const char* what, const ProcessFigures& before, const ProcessFigures& after) {
    std::printf("%s: fds %zu -> %zu, threads %ld -> %ld, RSS %ld KiB -> %ld KiB\n", what,
                before.fds, after.fds, before.threads, after.threads, before.rss_kib,
                after.rss_kib);
}

// Returns the first endpoint of the snapshot whose data flow reads as capture. It returns none
// when listing fails or no endpoint is a capture endpoint.
std::optional<AudioEndpoint> first_input() {
    auto endpoints = list_endpoints();
    if (!endpoints) return std::nullopt;
    while (auto e = endpoints->next()) {
        if (supports_input(*e)) return e;
    }
    return std::nullopt;
}

int stream_bench() {
    // 48,000 × 3,600 gives 172,800,000 frames. At 480 frames (10 ms) per packet that is 360,000
    // packets.
    constexpr std::uint64_t kFrames = 48'000ull * 3600;  // one hour
    constexpr std::uint32_t kPacketFrames = 480;
    constexpr std::uint64_t kPackets = kFrames / kPacketFrames;
    auto audio = std::make_shared<platform::ScriptedPlatform>();
    audio->add_device(platform::ScriptedDeviceSetup::input("Mic", 48000, 2));
    ScopedAudioPlatform use(audio);
    auto mic = first_input();

    // Atomic because the callback writes these on the stream thread while the main thread reads
    // them.
    std::atomic<std::uint64_t> samples{0};
    std::atomic<std::uint64_t> out_of_order{0};
    std::uint64_t expected_packet = 0;  // stream thread only
    auto stream = open_capture_stream<float>(
        *mic, {BufferSize::default_size(), 48000, 2}, SampleType::F32,
        [&](std::span<const float> block, const StreamTimestamps&) {
            // Each block must be exactly one packet of 960 floats and carry its packet index in
            // the first sample. The index wraps at 2^24 so that it stays exact in a float; packet
            // 16,777,217, for example, carries 1.
            if (block.size() != std::size_t{2} * kPacketFrames ||
                block[0] != static_cast<float>(expected_packet % 16'777'216)) {
                out_of_order.fetch_add(1, std::memory_order_relaxed);
            }
            ++expected_packet;
            samples.fetch_add(block.size(), std::memory_order_relaxed);
        },
        [](const StreamRuntimeError& e) {
            std::fprintf(stderr, "stream error: %s\n", e.to_string().c_str());
        });
    // There is no check on mic before *mic above, so an empty platform would fail there first.
    if (!stream || !stream->play()) return 1;
    // The scripted side of the stream just opened, which the loop feeds with packets.
    auto scripted = audio->stream(0);
    std::vector<float> packet(std::size_t{2} * kPacketFrames, 0.1f);
    const auto start = Clock::now();
    std::uint64_t warm_allocations = 0;
    for (std::uint64_t i = 0; i < kPackets; ++i) {
        // Stamps the same wrapped index that the callback expects for this packet.
        packet[0] = static_cast<float>(i % 16'777'216);
        if (!scripted->push_samples<float>(packet)) return 1;
        // After 1,000 packets the benchmark drains and takes the allocation baseline, so start-up
        // buffers and threads drop out of the steady count. The drain still falls inside the timed
        // span.
        if (i == 1000) {
            scripted->wait_drained(10s);
            warm_allocations = g_allocations.load();
        }
    }
    // Every pushed packet must be delivered before the counters are read and the clock stops.
    scripted->wait_drained(60s);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const std::uint64_t steady_allocations = g_allocations.load() - warm_allocations;
    stream->close();
    std::printf(
        "stream: %llu of %llu samples delivered, %llu out of order, %.2f s, %.1f M samples/s "
        "(%.0fx real time), %llu heap allocations after the first 1,000 packets (%llu packets)\n",
        static_cast<unsigned long long>(samples.load()),
        static_cast<unsigned long long>(kFrames) * 2,
        static_cast<unsigned long long>(out_of_order.load()), seconds,
        static_cast<double>(samples.load()) / seconds / 1e6, 3600.0 / seconds,
        static_cast<unsigned long long>(steady_allocations),
        static_cast<unsigned long long>(kPackets));
    // Passes only if all 345,600,000 samples arrived and none was out of order. Allocations are
    // reported but do not affect the exit code.
    return samples.load() == 2 * kFrames && out_of_order.load() == 0 ? 0 : 1;
}

// Runs 10 untimed warm-up cycles before the first snapshot so that one-time set-up does not look
// like growth. A warm-up failure returns false without a message. The timed loop stops at the
// first failing cycle.
template <typename Cycle>
bool run_cycles(const char* what, int count, const Cycle& cycle) {
    for (int i = 0; i < 10; ++i) {
        if (!cycle()) return false;
    }
    const ProcessFigures before = figures();
    const auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
        if (!cycle()) {
            std::fprintf(stderr, "%s: cycle %d failed\n", what, i);
            return false;
        }
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    print_figures(what, before, figures());
    std::printf("%s: %d cycles in %.2f s (%.2f ms per cycle)\n", what, count, seconds,
                seconds * 1000 / count);
    return true;
}

int cycles_bench() {
    {
        auto audio = std::make_shared<platform::ScriptedPlatform>();
        audio->add_device(platform::ScriptedDeviceSetup::input("Mic", 48000, 2));
        ScopedAudioPlatform use(audio);
        auto mic = first_input();
        // 960 floats make one packet of 480 stereo frames.
        std::vector<float> packet(960, 0.5f);
        const bool ok = run_cycles("scripted", 1000, [&] {
            // Atomic because the callback adds to it on the stream thread.
            std::atomic<std::size_t> got{0};
            auto stream = open_capture_stream<float>(
                *mic, {BufferSize::default_size(), 48000, 2}, SampleType::F32,
                [&](std::span<const float> b, const StreamTimestamps&) { got += b.size(); },
                [](const StreamRuntimeError&) {});
            if (!stream || !stream->play()) return false;
            auto s = audio->stream(0);
            if (!s->push_samples<float>(packet) || !s->wait_drained(10s)) return false;
            stream->close();
            // Runs every cycle after close, and the next cycle again takes the scripted stream at
            // index 0.
            audio->forget_streams();
            // A cycle counts as passed only when all 960 pushed samples reached the callback.
            return got == packet.size();
        });
        if (!ok) return 1;
    }
    ravlin::test::PulseDaemonOptions options;
    options.sink_tone_hz = 0;
    auto daemon = ravlin::test::PulseDaemon::start(options);
    if (!daemon) {
        std::fprintf(stderr, "%s\n", daemon.error().c_str());
        return 1;
    }
    // The PulseAudio platform stays installed for the rest of the function, and mic is the
    // daemon's default source.
    ScopedAudioPlatform use(platform::make_pulse_platform());
    auto mic = default_input_endpoint();
    if (!mic) return 1;
    // A cycle passes once the first capture callback has fired, within 10 s of play.
    const bool ok = run_cycles("pulseaudio", 1000, [&] {
        std::mutex mutex;
        std::condition_variable changed;
        bool got = false;
        auto stream = open_capture_stream<float>(
            *mic, {BufferSize::default_size(), 48000, 2}, SampleType::F32,
            [&](std::span<const float>, const StreamTimestamps&) {
                std::lock_guard lock(mutex);
                // Set under the mutex so the waiter cannot miss the notification between its check
                // and its sleep.
                got = true;
                changed.notify_all();
            },
            [](const StreamRuntimeError& e) {
                std::fprintf(stderr, "stream error: %s\n", e.to_string().c_str());
            });
        if (!stream) {
            std::fprintf(stderr, "open: %s\n", stream.error().to_string().c_str());
            return false;
        }
        if (!stream->play()) return false;
        {
            std::unique_lock lock(mutex);
            // The predicate form also returns at once if the callback ran before the wait started,
            // and it ignores spurious wakeups.
            if (!changed.wait_for(lock, 10s, [&] { return got; })) return false;
        }
        // The stream is closed here, before the mutex, condition variable and flag that the
        // callback captures by reference go out of scope.
        stream->close();
        return true;
    });
    return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    // With no argument both benchmarks run.
    const std::string what = argc > 1 ? argv[1] : "all";
    int rc = 0;
    // The return codes are ORed, so under "all" both benchmarks run and a failure of either gives
    // exit code 1.
    if (what == "stream" || what == "all") rc |= stream_bench();
    if (what == "cycles" || what == "all") rc |= cycles_bench();
    return rc;
}
