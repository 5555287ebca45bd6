// A capture that outlives its sources, on a private PulseAudio daemon (a 440 Hz microphone, a
// 1 kHz tone in the monitored output): the microphone's module unloaded and loaded again, the
// server killed and started again, the default output changed, the server stopped; and a burst of
// pause/resume pairs. The chunk files are decoded with ffmpeg and each second is looked at for
// both tones. The server's sine source renders up to 2 s ahead, and a monitor delivers its first
// data up to 2 s late, so the seconds of the file are looked at in generous windows.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <numbers>
#include <optional>

#include "audio-capture/capture/audio_capture.h"
#include "audio-capture/capture/platform/device_list.h"
#include "audio-capture/encoding/testing/mp3_test_tools.h"
#include "device/platform/pulse/pulse_connection.h"
#include "tests/support/pulse_daemon.h"
#include "tests/support/temp_dir.h"

namespace ravlin::capture {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Which tones one second of the recording holds.
struct Second {
    bool mic = false;     // 440 Hz
    bool system = false;  // 1 kHz
    bool other = false;   // 700 Hz (the second output)
};

struct Recording {
    std::vector<CaptureEvent> events;
    std::size_t events_before_stop = 0;
    std::vector<Second> seconds;        // of the chunk files joined in index order
    std::vector<std::int16_t> samples;  // the chunk files joined, decoded at 48 kHz mono
    Clock::duration stop_took{};
    double seconds_of_audio = 0;
    std::string decode_error;
};

template <typename T>
std::vector<T> events_of(const Recording& r) {
    std::vector<T> out;
    for (const auto& e : r.events) {
        if (auto* v = std::get_if<T>(&e)) out.push_back(*v);
    }
    return out;
}

// One step of a script: at `at` after the start, run `action` (or `on_capture` with the
// recording's capture handle).
struct Step {
    std::chrono::milliseconds at;
    std::function<void()> action;
    std::function<void(AudioCapture&)> on_capture = {};
};

CaptureConfig plain_config() {
    CaptureConfig config;
    config.noise_suppression_enabled = false;
    return config;
}

// Records with 1-s chunks, runs the steps at their times, stops at `stop_at`, then decodes.
Recording record(std::vector<Step> steps, std::chrono::milliseconds stop_at,
                 const std::filesystem::path& folder,
                 const CaptureConfig& config = plain_config()) {
    Recording out;
    AudioCapture capture;
    auto [tx, rx] = ravlin::unbounded_channel<CaptureEvent>();
    ChunkSettings settings;
    settings.chunk_duration_secs = 1.0;
    if (!capture.start(config, std::move(tx), folder, settings)) {
        out.decode_error = "the capture did not start";
        return out;
    }
    const auto start = Clock::now();
    std::size_t next = 0;
    while (Clock::now() - start < stop_at) {
        while (next < steps.size() && Clock::now() - start >= steps[next].at) {
            const Step& step = steps[next++];
            if (step.on_capture) {
                step.on_capture(capture);
            } else {
                step.action();
            }
        }
        if (auto event = rx.recv_for(20ms)) out.events.push_back(std::move(*event));
    }
    out.events_before_stop = out.events.size();
    const auto stopping = Clock::now();
    capture.stop();
    out.stop_took = Clock::now() - stopping;
    while (auto event = rx.recv()) out.events.push_back(std::move(*event));

    std::vector<std::int16_t> all;
    for (uint32_t index = 0;; ++index) {
        const auto chunk = folder / fmt::format("chunk_{:04}.mp3", index);
        if (!std::filesystem::exists(chunk)) break;
        auto decoded = testing::ffmpeg_decode_mono(chunk, 48000);
        if (!decoded) {
            out.decode_error = "ffmpeg cannot decode " + chunk.string();
            return out;
        }
        all.insert(all.end(), decoded->begin(), decoded->end());
    }
    out.seconds_of_audio = double(all.size()) / 48000.0;
    for (std::size_t at = 0; at + 48000 <= all.size(); at += 48000) {
        auto amplitude = [&](double hz) {
            return testing::tone_amplitude(all, 48000, hz, at, at + 48000);
        };
        const double floor = std::max({amplitude(250), amplitude(1500), 1e-4}) * 10;
        out.seconds.push_back(
            {amplitude(440) > floor, amplitude(1000) > floor, amplitude(700) > floor});
    }
    // The chunk files are one stream: joined, they decode without a seam.
    const auto joined = folder / "joined.mp3";
    {
        std::ofstream file(joined, std::ios::binary);
        for (uint32_t index = 0;; ++index) {
            const auto chunk = folder / fmt::format("chunk_{:04}.mp3", index);
            if (!std::filesystem::exists(chunk)) break;
            const auto bytes = testing::read_bytes(chunk);
            file.write(reinterpret_cast<const char*>(bytes.data()),
                       static_cast<std::streamsize>(bytes.size()));
        }
    }
    if (auto decoded = testing::ffmpeg_decode_mono(joined, 48000)) {
        out.samples = std::move(*decoded);
    } else {
        out.decode_error = "ffmpeg cannot decode " + joined.string();
    }
    return out;
}

// A steady tone looked at in 1-ms windows, as the recording's system track: holes (a run of
// windows under 20 % of the tone's median level, from 4 s to the last window that holds it) and
// phase steps (a jump of the tone's phase between two whole 10-ms windows).
struct ToneTrack {
    std::vector<double> hole_ms;
    std::size_t phase_steps = 0;
};

ToneTrack tone_track(const std::vector<std::int16_t>& x, double hz) {
    constexpr std::size_t kWindow = 48;
    std::vector<double> level;
    for (std::size_t at = 0; at + kWindow <= x.size(); at += kWindow) {
        double sum = 0;
        for (std::size_t i = at; i < at + kWindow; ++i) sum += double(x[i]) * double(x[i]);
        level.push_back(std::sqrt(sum / kWindow));
    }
    ToneTrack out;
    if (level.empty()) return out;
    std::vector<double> sorted = level;
    std::nth_element(sorted.begin(), sorted.begin() + long(sorted.size() / 2), sorted.end());
    const double low = 0.2 * sorted[sorted.size() / 2];
    std::vector<bool> hole(level.size());
    for (std::size_t w = 0; w < level.size(); ++w) hole[w] = level[w] < low;
    // From 4 s on: the monitor's first data comes up to 2 s late and the server can be slow to
    // settle; the start-up is not what is looked at.
    const auto first =
        std::max<long>(4000, std::find(hole.begin(), hole.end(), false) - hole.begin());
    const auto last = hole.rend() - std::find(hole.rbegin(), hole.rend(), false);
    std::size_t run = 0;
    for (auto w = first; w < last; ++w) {
        if (hole[std::size_t(w)]) {
            ++run;
        } else if (run > 0) {
            out.hole_ms.push_back(double(run));
            run = 0;
        }
    }
    // The tone's phase against the sample clock, per 10-ms window clear of holes.
    std::optional<double> previous;
    for (auto w = first; w + 10 <= last; w += 10) {
        if (std::any_of(hole.begin() + w, hole.begin() + w + 10, [](bool h) { return h; })) {
            previous.reset();
            continue;
        }
        double re = 0;
        double im = 0;
        for (std::size_t i = std::size_t(w) * kWindow; i < std::size_t(w + 10) * kWindow; ++i) {
            const double phase = 2 * std::numbers::pi * hz * double(i) / 48000.0;
            re += x[i] * std::cos(phase);
            im -= x[i] * std::sin(phase);
        }
        const double phase = std::atan2(im, re);
        if (previous) {
            const double step = std::remainder(phase - *previous, 2 * std::numbers::pi);
            if (std::abs(step) > 0.2) ++out.phase_steps;
        }
        previous = phase;
    }
    return out;
}

std::string describe(const Recording& r) {
    std::string text =
        fmt::format("{:.2f} s of audio; seconds (mic/system/other):", r.seconds_of_audio);
    for (const Second& s : r.seconds) {
        text +=
            fmt::format(" {}{}{}", s.mic ? 'M' : '-', s.system ? 'S' : '-', s.other ? 'O' : '-');
    }
    for (const auto& e : r.events) {
        if (auto* lost = std::get_if<SourceLost>(&e)) text += "\nlost: " + lost->message;
        if (auto* error = std::get_if<Error>(&e)) text += "\nerror: " + error->message;
    }
    return text;
}

bool any_second(const Recording& r, std::size_t from, std::size_t to,
                const std::function<bool(const Second&)>& holds) {
    for (std::size_t i = from; i < std::min(to, r.seconds.size()); ++i) {
        if (holds(r.seconds[i])) return true;
    }
    return false;
}

TEST(KeptSourcePulse, UnpluggedMicrophoneLeavesTheSystemAudioAndIsTakenUpAgain) {
    auto daemon = test::PulseDaemon::start();
    ASSERT_TRUE(daemon) << daemon.error();
    const test::TempDir scratch("ravlin-kept-mic");
    const auto& pulse = **daemon;
    const auto module = pulse.module_index("module-sine-source");
    ASSERT_TRUE(module);
    // Gone for 6 s: what the source handed over before it went (it renders 2 s ahead, and the
    // monitor's first data comes up to 2 s late) is mixed with the system audio of its own time,
    // so the file misses the microphone for a shorter stretch.
    const Recording r =
        record({{2500ms, [&] { EXPECT_TRUE(pulse.unload_module(*module)); }},
                {8500ms,
                 [&] {
                     EXPECT_TRUE(pulse.load_module(
                         "module-sine-source", "source_name=ravlin_mic rate=48000 frequency=440"));
                 }}},
               11500ms, scratch / "chunks");
    ASSERT_TRUE(r.decode_error.empty()) << r.decode_error;
    const std::string seen = describe(r);

    ASSERT_EQ(events_of<SourceLost>(r).size(), 1u) << seen;
    EXPECT_EQ(events_of<SourceLost>(r)[0].source, CaptureSource::Microphone);
    EXPECT_EQ(events_of<SourceBack>(r), (std::vector<SourceBack>{{CaptureSource::Microphone}}))
        << seen;
    // The system audio never stopped: the file goes on past the unplug (a capture that ended with
    // the microphone would hold at most the 2.5 s before it and the 2 s rendered ahead; the
    // monitor's late start and the source's rendering ahead move the rest by up to 2 s), a second
    // while the microphone was gone holds the system tone alone, and both are mixed again after.
    EXPECT_GT(r.seconds_of_audio, 8.0) << seen;
    std::size_t alone = 0;
    while (alone < r.seconds.size() && !(r.seconds[alone].system && !r.seconds[alone].mic)) {
        ++alone;
    }
    EXPECT_LT(alone, r.seconds.size()) << seen;
    EXPECT_TRUE(any_second(r, alone + 1, r.seconds.size(), [](const Second& s) {
        return s.system && s.mic;
    })) << seen;
}

TEST(KeptSourcePulse, ServerRestartIsOutlivedAndBothSourcesAreMixedAgain) {
    auto daemon = test::PulseDaemon::start();
    ASSERT_TRUE(daemon) << daemon.error();
    const test::TempDir scratch("ravlin-kept-server");
    auto& pulse = **daemon;
    const Recording r =
        record({{2500ms, [&] { pulse.kill(); }}, {4500ms, [&] { EXPECT_TRUE(pulse.restart()); }}},
               9000ms, scratch / "chunks");
    ASSERT_TRUE(r.decode_error.empty()) << r.decode_error;
    const std::string seen = describe(r);

    EXPECT_EQ(events_of<SourceLost>(r).size(), 2u) << seen;
    EXPECT_EQ(events_of<SourceBack>(r).size(), 2u) << seen;
    EXPECT_TRUE(events_of<Error>(r).empty()) << seen;
    // Nothing is recorded while there is no server: about 2.5 s before, up to 4.5 s after.
    EXPECT_GT(r.seconds_of_audio, 4.0) << seen;
    EXPECT_TRUE(any_second(r, 3, 8, [](const Second& s) { return s.system && s.mic; })) << seen;
}

TEST(KeptSourcePulse, SystemAudioFollowsTheDefaultOutput) {
    test::PulseDaemonOptions options;
    options.extra_commands = {"load-module module-null-sink sink_name=ravlin_out2 rate=48000",
                              "load-module module-sine sink=ravlin_out2 frequency=700"};
    auto daemon = test::PulseDaemon::start(options);
    ASSERT_TRUE(daemon) << daemon.error();
    const test::TempDir scratch("ravlin-kept-output");
    const auto& pulse = **daemon;
    const Recording r = record({{2500ms,
                                 [&] {
                                     EXPECT_TRUE(pulse.pactl({"set-default-sink", "ravlin_out2"}));
                                 }}},
                               8000ms, scratch / "chunks");
    ASSERT_TRUE(r.decode_error.empty()) << r.decode_error;
    const std::string seen = describe(r);

    EXPECT_TRUE(events_of<SourceLost>(r).empty()) << seen;
    EXPECT_TRUE(any_second(r, 0, 4, [](const Second& s) { return s.system && !s.other; })) << seen;
    // The server moves the 1 kHz stream to the new default as well.
    EXPECT_TRUE(any_second(r, 3, r.seconds.size(), [](const Second& s) {
        return s.other && s.mic;
    })) << seen;
}

// 1,000 quick pause/resume pairs: the capture thread takes them in one turn, so the audio after
// them is recorded and the stop comes at once rather than 50 ms per pause later.
TEST(KeptSourcePulse, QuickPauseResumePairsKeepTheAudioAfterThem) {
    auto daemon = test::PulseDaemon::start();
    ASSERT_TRUE(daemon) << daemon.error();
    const test::TempDir scratch("ravlin-kept-pairs");
    Clock::duration pairs_took{};
    const Recording r = record({{2000ms,
                                 {},
                                 [&](AudioCapture& capture) {
                                     const auto started = Clock::now();
                                     for (int i = 0; i < 1000; ++i) {
                                         EXPECT_TRUE(capture.pause());
                                         EXPECT_TRUE(capture.resume());
                                     }
                                     pairs_took = Clock::now() - started;
                                 }}},
                               5000ms, scratch / "chunks");
    ASSERT_TRUE(r.decode_error.empty()) << r.decode_error;
    const std::string seen = describe(r);

    std::printf("[figure] 1000 pause/resume pairs: answered in %.1f ms, stop %.1f ms later\n",
                std::chrono::duration<double, std::milli>(pairs_took).count(),
                std::chrono::duration<double, std::milli>(r.stop_took).count());
    // Recording at the start and the pairs' 2000 states, all before the stop (3 s after them).
    std::size_t states_before_stop = 0;
    for (std::size_t i = 0; i < r.events_before_stop; ++i) {
        if (std::holds_alternative<StateChanged>(r.events[i])) ++states_before_stop;
    }
    EXPECT_EQ(states_before_stop, 2001u) << seen;
    EXPECT_EQ(events_of<StateChanged>(r).size(), 2002u) << seen;
    // Only the instant of the pairs is left out: about 2 s before them and 3 s after.
    EXPECT_GT(r.seconds_of_audio, 4.0) << seen;
    EXPECT_TRUE(any_second(r, 2, r.seconds.size(), [](const Second& s) {
        return s.mic && s.system;
    })) << seen;
}

// The microphone drives the mix, and the server's sine source delivers it in bursts of up to 2 s
// while the monitored output delivers smoothly: the system track (the microphone at volume 0)
// has no hole between its first and last sound and no phase step.
TEST(KeptSourcePulse, BurstyMicrophoneLeavesNoHolesInTheSystemAudio) {
    auto daemon = test::PulseDaemon::start();
    ASSERT_TRUE(daemon) << daemon.error();
    const test::TempDir scratch("ravlin-kept-holes");
    CaptureConfig config = plain_config();
    config.mic_volume = 0.0f;
    const Recording r = record({}, 20s, scratch / "chunks", config);
    ASSERT_TRUE(r.decode_error.empty()) << r.decode_error;
    const ToneTrack track = tone_track(r.samples, 1000);
    std::string holes;
    for (double ms : track.hole_ms) holes += fmt::format(" {:.0f}", ms);
    std::printf("[figure] system track of %.1f s: %zu holes (ms:%s), %zu phase steps\n",
                r.seconds_of_audio, track.hole_ms.size(), holes.c_str(), track.phase_steps);
    EXPECT_GT(r.seconds_of_audio, 16.0) << describe(r);
    EXPECT_TRUE(track.hole_ms.empty());
    EXPECT_EQ(track.phase_steps, 0u);
}

// A stopped server (SIGSTOP) answers nothing: the device list and the stop each come back within
// about one of the connection's time-outs, and the chunks recorded before are written.
TEST(KeptSourcePulse, StoppedServerCostsOneTimeOutPerCall) {
    auto daemon = test::PulseDaemon::start();
    ASSERT_TRUE(daemon) << daemon.error();
    const test::TempDir scratch("ravlin-kept-frozen");
    const pid_t server = (*daemon)->pid();
    std::optional<std::expected<std::vector<AudioDeviceInfo>, CaptureError>> listed;
    Clock::duration list_took{};
    const Recording r = record({{2500ms,
                                 [&] {
                                     ASSERT_EQ(::kill(server, SIGSTOP), 0);
                                     const auto started = Clock::now();
                                     listed = list_audio_devices();
                                     list_took = Clock::now() - started;
                                 }}},
                               2600ms, scratch / "chunks");
    ::kill(server, SIGCONT);
    ASSERT_TRUE(r.decode_error.empty()) << r.decode_error;

    std::printf("[figure] stopped server: device list %.2f s, stop %.2f s\n",
                std::chrono::duration<double>(list_took).count(),
                std::chrono::duration<double>(r.stop_took).count());
    // Bounded by one time-out and what it takes to see it; several calls each waiting out their
    // own (the device list asks the server six times) would take many.
    const auto bound = device::platform::kPulseOperationTimeout + 3s;
    ASSERT_TRUE(listed);
    EXPECT_FALSE(*listed);
    if (!*listed) {
        EXPECT_NE(listed->error().display().find("0x800705B4"), std::string::npos)
            << listed->error().display();
    }
    EXPECT_LT(list_took, bound);
    EXPECT_LT(r.stop_took, bound);
    EXPECT_GT(r.seconds_of_audio, 1.0) << describe(r);
}

}  // namespace
}  // namespace ravlin::capture
