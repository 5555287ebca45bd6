// End to end on a real (private) PulseAudio daemon: a recording with microphone and system audio,
// paused in the middle, cut into chunk files that independent decoders read back.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <thread>

#include "audio-capture/capture/audio_capture.h"
#include "audio-capture/encoding/encoder_thread.h"
#include "audio-capture/encoding/mp3.h"
#include "audio-capture/encoding/mp3_probe.h"
#include "audio-capture/encoding/testing/mp3_test_tools.h"
#include "device/audio_backend.h"
#include "device/capture_stream.h"
#include "device/endpoint.h"
#include "tests/support/pipe_tone.h"
#include "tests/support/pulse_daemon.h"
#include "tests/support/temp_dir.h"

namespace ravlin::capture {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr double kMicHz = 440;  // test::PipeTone's tone
constexpr double kSinkHz = 1000;
// Mixed peak levels the gains aim at: their sum stays below the soft clip's knee (0.5), so the
// two tones add linearly.
constexpr double kMicTarget = 0.2;
constexpr double kSinkTarget = 0.15;
// The peak level of the daemon's sine module (module-sine) and of test::PipeTone's tone.
constexpr double kModuleAmplitude = 0.5;

struct Capture {
    std::mutex mutex;
    std::vector<float> samples;
};

// A mono stream on the endpoint collecting what it delivers; nullopt when it cannot be started.
std::optional<device::CaptureStream> collect(const device::AudioEndpoint& endpoint,
                                             const std::shared_ptr<Capture>& capture) {
    const device::StreamParams params{device::BufferSize::default_size(), 48000, 1};
    auto stream = device::open_capture_stream<float>(
        endpoint, params, device::SampleType::F32,
        [capture](std::span<const float> block, const device::StreamTimestamps&) {
            std::lock_guard lock(capture->mutex);  // a test stream; blocking briefly is harmless
            capture->samples.insert(capture->samples.end(), block.begin(), block.end());
        },
        [](const device::StreamRuntimeError&) {});
    if (!stream || !stream->play()) return std::nullopt;
    return std::move(*stream);
}

// Waits (bounded) until the capture holds that many samples.
bool wait_for_samples(Capture& capture, std::size_t count) {
    const auto deadline = Clock::now() + 10s;
    while (Clock::now() < deadline) {
        {
            std::lock_guard lock(capture.mutex);
            if (capture.samples.size() >= count) return true;
        }
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

// A recording is real-time work: the sound server and this process (whose threads are created
// later and inherit it) get a raised priority, as a desktop sound server has, so that other
// processes on a busy machine do not starve the streams. Without the right (not root) this is a
// no-op.
void raise_priority(pid_t daemon) {
    setpriority(PRIO_PROCESS, 0, -15);
    std::error_code error;
    for (const auto& task :
         std::filesystem::directory_iterator("/proc/" + std::to_string(daemon) + "/task", error)) {
        setpriority(PRIO_PROCESS, static_cast<id_t>(std::stoi(task.path().filename().string())),
                    -15);
    }
}

double median_amplitude(const std::vector<std::int16_t>& decoded, double frequency,
                        std::size_t frames) {
    std::vector<double> levels;
    for (std::size_t from = 4800; from + 12000 + 4800 <= frames; from += 12000) {
        levels.push_back(testing::tone_amplitude(decoded, 48000, frequency, from, from + 12000));
    }
    if (levels.empty()) return 0.0;
    std::ranges::nth_element(levels,
                             levels.begin() + static_cast<std::ptrdiff_t>(levels.size() / 2));
    return levels[levels.size() / 2];
}

TEST(RecordingOnPulseAudio, PausedRecordingGivesDecodableChunksWithBothTones) {
    // The microphone as a sound card delivers it, at real-time pace (the daemon's sine source
    // renders 2 s blocks ahead of time instead).
    test::PulseDaemonOptions options;
    options.sink_tone_hz = static_cast<std::uint32_t>(kSinkHz);
    auto daemon = test::PulseDaemon::start(test::with_pipe_microphone(options));
    ASSERT_TRUE(daemon.has_value()) << daemon.error();
    raise_priority((*daemon)->pid());
    test::PipeTone tone((*daemon)->pipe_path());
    ASSERT_TRUE(tone.open()) << std::strerror(errno);
    device::ScopedAudioPlatform use(device::make_default_audio_platform());

    auto mic = device::default_input_endpoint();
    auto output = device::default_output_endpoint();
    ASSERT_TRUE(mic && output);
    // An idle null sink renders in blocks of its longest latency (2 s): a loopback stream opened
    // then waits that long for its first data. A low-latency stream kept open on its monitor
    // wakes the sink, so the streams below start at once as on a sound card.
    auto awake = std::make_shared<Capture>();
    auto keep_awake = collect(*output, awake);
    ASSERT_TRUE(keep_awake.has_value());
    ASSERT_TRUE(wait_for_samples(*awake, 1));

    test::TempDir dir;
    const auto folder = dir / "captures" / "session" / "chunks";
    auto [events_tx, events_rx] = ravlin::unbounded_channel<CaptureEvent>();
    CaptureConfig config;
    config.mic_volume = static_cast<float>(kMicTarget / kModuleAmplitude);
    config.system_volume = static_cast<float>(kSinkTarget / kModuleAmplitude);
    config.noise_suppression_enabled = false;
    ChunkSettings chunks;
    chunks.chunk_duration_secs = 3.0;

    AudioCapture capture;
    const auto started = Clock::now();
    ASSERT_TRUE(capture.start(config, std::move(events_tx), folder, chunks).has_value());
    std::this_thread::sleep_for(4s);
    ASSERT_TRUE(capture.pause().has_value());
    const auto paused = Clock::now();
    std::this_thread::sleep_for(2s);
    ASSERT_TRUE(capture.resume().has_value());
    const auto resumed = Clock::now();
    std::this_thread::sleep_for(4s);
    capture.stop();
    const auto stopped = Clock::now();
    const double recorded_secs =
        std::chrono::duration<double>((paused - started) + (stopped - resumed)).count();

    std::vector<ChunkEncoded> encoded;
    std::vector<TimelineMark> marks;
    while (auto event = events_rx.try_recv()) {
        if (auto* e = std::get_if<Error>(&*event)) ADD_FAILURE() << "Error event: " << e->message;
        if (auto* lost = std::get_if<ChunkLost>(&*event)) {
            ADD_FAILURE() << "chunk lost: " << lost->index;
        }
        if (auto* unavailable = std::get_if<SystemAudioUnavailable>(&*event)) {
            ADD_FAILURE() << unavailable->reason;
        }
        if (auto* chunk = std::get_if<ChunkEncoded>(&*event)) encoded.push_back(*chunk);
        if (auto* mark = std::get_if<TimelineMark>(&*event)) marks.push_back(*mark);
    }

    // 3 s chunks of about 8 s: whole chunks, then the final part.
    ASSERT_GE(encoded.size(), 2u) << daemon.value()->log_text();
    int level_checks = 0;
    std::uint64_t frames = 0;
    std::uint64_t decoded_frames = 0;
    for (std::uint32_t i = 0; i < encoded.size(); ++i) {
        const auto& chunk = encoded[i];
        EXPECT_EQ(chunk.index, i);
        const auto path = folder / chunk_file_name(i, ChunkFormat::Mp3);
        EXPECT_EQ(chunk.path, path.string());
        if (i + 1 < encoded.size()) {
            EXPECT_EQ(chunk.frames, 3u * 48000);
        }
        frames += chunk.frames;

        const auto probe = probe_mp3(testing::read_bytes(path));
        ASSERT_TRUE(probe.has_value()) << i;
        EXPECT_EQ(probe->sample_rate, 48000u);
        EXPECT_EQ(testing::mpg123_samples(path), probe->samples) << i;
        // Decoded length: the chunk's frames plus the encoder's delay and padding (under 3 frames).
        EXPECT_GE(probe->samples, chunk.frames) << i;
        EXPECT_LT(probe->samples, chunk.frames + std::uint64_t{3} * 1152) << i;

        const auto decoded = testing::ffmpeg_decode_mono(path);
        ASSERT_TRUE(decoded.has_value()) << i;
        EXPECT_EQ(decoded->size(), probe->samples) << i;
        decoded_frames += decoded->size();
        // Both tones at their mixed levels: the median over quarter-second windows away from the
        // chunk's edges (a window the scheduler starved of one source does not decide it).
        if (chunk.frames < 48000) continue;  // a final part too short to measure
        ++level_checks;
        EXPECT_NEAR(median_amplitude(*decoded, kMicHz, chunk.frames), kMicTarget, 0.1 * kMicTarget)
            << i;
        EXPECT_NEAR(median_amplitude(*decoded, kSinkHz, chunk.frames), kSinkTarget,
                    0.1 * kSinkTarget)
            << i;
    }

    EXPECT_GE(level_checks, 2);
    EXPECT_EQ(encoded.size(), (frames + std::uint64_t{3} * 48000 - 1) / (std::uint64_t{3} * 48000));
    ASSERT_EQ(marks.size(), 4u);
    EXPECT_EQ(marks[0].kind, TimelineKind::Started);
    EXPECT_EQ(marks[1].kind, TimelineKind::Paused);
    EXPECT_EQ(marks[2].kind, TimelineKind::Resumed);
    EXPECT_EQ(marks[3].kind, TimelineKind::Stopped);
    EXPECT_EQ(marks[3].frames, frames);
    // What the decoders read back is the stopped mark's audio plus each chunk's encoder delay and
    // padding, nothing more.
    EXPECT_GE(decoded_frames, marks[3].frames);
    EXPECT_LT(decoded_frames, marks[3].frames + encoded.size() * 3 * 1152);
    EXPECT_EQ(marks[1].frames, marks[2].frames);
    // The paused stretch is absent: the audio lasts the recorded time from the first mixed block to
    // the stop, without the pause (both as the engine's monotonic marks and as the test's clock).
    const double audio_secs = double(frames) / 48000;
    const double marked_secs =
        double((marks[1].mono_ms - marks[0].mono_ms) + (marks[3].mono_ms - marks[2].mono_ms)) /
        1000;
    EXPECT_NEAR(audio_secs, marked_secs, 0.5)
        << "audio " << audio_secs << " s, marks " << marked_secs << " s";
    // The test's clock also counts the microphone's start-up on the capture thread: a looser bound.
    EXPECT_NEAR(audio_secs, recorded_secs, 1.0)
        << "audio " << audio_secs << " s, recorded " << recorded_secs << " s";
    EXPECT_NEAR(double(marks[1].frames) / 48000, double(marks[1].mono_ms - marks[0].mono_ms) / 1000,
                0.5);
}

}  // namespace
}  // namespace ravlin::capture
