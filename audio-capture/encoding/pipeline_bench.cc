// The whole capture pipeline in replay against ffmpeg doing the same job on the same two WAV
// files. Usage: pipeline_bench [minutes] [chunk seconds] (defaults 60 and 150, the production chunk
// length; the settings offer up to 900).
//
// Ours: the capture session on scripted devices (microphone 44.1 kHz mono, system audio 44.1 kHz
// stereo, both read from the WAV files), fed as fast as the pipeline takes it: resample to 48 kHz
// stereo, mix with gains, chunks, MP3 at 128 kbit/s quality 0 on the encoding thread.
// Feeding waits only while more than 8 s of audio wait for the encoder (its queue holds 122
// one-second pieces at this chunk length), so none is dropped. ffmpeg: aresample, pan to stereo,
// gains, amix, libmp3lame 128 kbit/s at compression level 0 (LAME's quality 0), segments of the
// chunk length. Each side runs in a child process of its own, so the time and peak resident memory
// are that child's (wait4).
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>
#include <utility>

#include "audio-capture/capture/audio_capture.h"
#include "audio-capture/capture/testing/fake_devices.h"
#include "audio-capture/encoding/encoder_thread.h"
#include "audio-capture/encoding/testing/mp3_test_tools.h"
#include "tests/support/temp_dir.h"

using namespace ravlin::capture;
using Clock = std::chrono::steady_clock;

namespace {

constexpr unsigned kRate = 44100;
constexpr float kMicVolume = 0.8f;
constexpr float kSystemVolume = 0.5f;

struct Run {
    double seconds = 0;
    long peak_kib = 0;
    int status = -1;
};

template <typename F>
Run in_child(F&& body) {
    const auto start = Clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        const int code = std::forward<F>(body)();
        std::fflush(stdout);
        _exit(code);
    }
    Run run;
    rusage usage{};
    wait4(pid, &run.status, 0, &usage);
    run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    run.peak_kib = usage.ru_maxrss;
    return run;
}

// Reads 32-bit float frames from a WAV file written by sox (-e floating-point), after its header.
class WavReader {
  public:
    WavReader(const std::filesystem::path& path, unsigned channels)
        : m_in(path, std::ios::binary), m_channels(channels) {
        char header[12];
        m_in.read(header, 12);
        // Walk the chunks to "data".
        char id[4];
        std::uint32_t size = 0;
        while (m_in.read(id, 4) && m_in.read(reinterpret_cast<char*>(&size), 4)) {
            if (std::string(id, 4) == "data") break;
            m_in.seekg(size, std::ios::cur);
        }
    }
    // Up to `frames` frames; empty at the end.
    std::vector<float> read(std::size_t frames) {
        std::vector<float> samples(frames * m_channels);
        m_in.read(reinterpret_cast<char*>(samples.data()),
                  static_cast<std::streamsize>(samples.size() * 4));
        samples.resize(static_cast<std::size_t>(m_in.gcount()) / 4);
        return samples;
    }

  private:
    std::ifstream m_in;
    unsigned m_channels;
};

int run_pipeline(const std::filesystem::path& mic_wav, const std::filesystem::path& system_wav,
                 const std::filesystem::path& out, double chunk_secs) {
    auto devices = std::make_shared<testing::FakeDevices>();
    auto mic = std::make_shared<testing::FakeEndpoint>("Bench Mic", true, EndpointFormat{kRate, 1});
    devices->endpoints = {mic};
    devices->default_input = mic;
    auto output =
        std::make_shared<testing::FakeEndpoint>("Bench Output", false, EndpointFormat{kRate, 2});
    devices->system = SystemAudioSource{output, EndpointFormat{kRate, 2}};

    auto [events_tx, events_rx] = ravlin::unbounded_channel<CaptureEvent>();
    auto clock = std::make_shared<testing::ScriptedClock>();
    WavReader mic_in(mic_wav, 1);
    WavReader system_in(system_wav, 2);
    std::mutex done_mutex;
    std::condition_variable done_changed;
    bool done = false;
    std::uint64_t encoded = 0;
    std::uint64_t lost = 0;
    std::uint64_t delivered = 0;          // seconds
    std::atomic<std::uint64_t> taken{0};  // pieces the encoding thread has taken
    // Runs on the capture thread whenever its loop is idle (every ring drained).
    clock->when_done = [&] {
        while (auto event = events_rx.try_recv()) {
            encoded += std::holds_alternative<ChunkEncoded>(*event);
            lost += std::holds_alternative<ChunkLost>(*event);
        }
        if (delivered > taken.load() + 8) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            return;
        }
        const auto mic_block = mic_in.read(kRate);
        const auto system_block = system_in.read(kRate);
        std::lock_guard lock(devices->mutex);
        if (mic_block.empty() || devices->mic == nullptr) {
            std::lock_guard done_lock(done_mutex);
            done = true;
            done_changed.notify_all();
            return;
        }
        devices->mic->deliver(mic_block);
        if (devices->system_stream != nullptr) devices->system_stream->deliver(system_block);
        ++delivered;
    };

    SessionHooks hooks = default_session_hooks();
    hooks.devices = devices;
    hooks.clock = clock;
    // The production encoding thread, behind a hop that counts the pieces it takes.
    hooks.encoder = [&taken](const EventSender& events, ravlin::Receiver<ChunkPiece> pieces,
                             const std::filesystem::path& folder, std::uint32_t kbps,
                             ChunkFormat format) {
        auto [tx, rx] = ravlin::bounded_channel<ChunkPiece>(1);
        std::thread counter([&taken, in = std::move(pieces), out = std::move(tx)]() mutable {
            while (auto piece = in.recv()) {
                ++taken;
                if (!out.send(std::move(*piece))) break;
            }
        });
        run_encoder_thread(events, std::move(rx), folder, kbps, format);
        counter.join();
    };
    hooks.watchdog_delay = std::chrono::hours(24);
    AudioCapture capture(hooks);
    CaptureConfig config;
    config.mic_volume = kMicVolume;
    config.system_volume = kSystemVolume;
    config.noise_suppression_enabled = false;
    ChunkSettings chunks;  // MP3, 128 kbit/s
    chunks.chunk_duration_secs = chunk_secs;
    if (!capture.start(config, std::move(events_tx), out, chunks)) return 2;
    {
        std::unique_lock lock(done_mutex);
        done_changed.wait(lock, [&] { return done; });
    }
    capture.stop();
    while (auto event = events_rx.try_recv()) {
        encoded += std::holds_alternative<ChunkEncoded>(*event);
        lost += std::holds_alternative<ChunkLost>(*event);
    }
    std::printf("ours: %llu chunk files, %llu lost\n", static_cast<unsigned long long>(encoded),
                static_cast<unsigned long long>(lost));
    return lost == 0 ? 0 : 3;
}

}  // namespace

int main(int argc, char** argv) {
    const double minutes = argc > 1 ? std::atof(argv[1]) : 60.0;
    const double chunk_secs = argc > 2 ? std::atof(argv[2]) : 150.0;
    ravlin::test::TempDir dir;
    const auto mic_wav = dir / "mic.wav";
    const auto system_wav = dir / "system.wav";
    const std::string seconds = std::to_string(minutes * 60);
    if (testing::run_command("sox -n -r 44100 -c 1 -e floating-point -b 32 " +
                             testing::quoted(mic_wav) + " synth " + seconds +
                             " sine 440 tremolo 3 60 2>&1")
                .exit_code != 0 ||
        testing::run_command("sox -n -r 44100 -c 2 -e floating-point -b 32 " +
                             testing::quoted(system_wav) + " synth " + seconds +
                             " sine 1000 sine 1500 vol 0.6 2>&1")
                .exit_code != 0) {
        std::fprintf(stderr, "sox failed\n");
        return 1;
    }
    std::filesystem::create_directories(dir / "ours");
    std::filesystem::create_directories(dir / "ffmpeg");

    const Run ours =
        in_child([&] { return run_pipeline(mic_wav, system_wav, dir / "ours", chunk_secs); });
    const std::string filter =
        "[0:a]aresample=48000,pan=stereo|c0=c0|c1=c0,volume=" + std::to_string(kMicVolume) +
        "[m];[1:a]aresample=48000,volume=" + std::to_string(kSystemVolume) +
        "[s];[m][s]amix=inputs=2:normalize=0";
    const std::string segments = (dir / "ffmpeg" / "chunk_%04d.mp3").string();
    const std::string segment_time = std::to_string(chunk_secs);
    const Run theirs = in_child([&] {
        execlp("ffmpeg", "ffmpeg", "-nostdin", "-v", "error", "-y", "-i", mic_wav.c_str(), "-i",
               system_wav.c_str(), "-filter_complex", filter.c_str(), "-c:a", "libmp3lame", "-b:a",
               "128k", "-compression_level", "0", "-f", "segment", "-segment_time",
               segment_time.c_str(), segments.c_str(), static_cast<char*>(nullptr));
        return 127;
    });
    std::printf(
        "audio: %.1f min, two sources at 44.1 kHz (mono + stereo) -> 48 kHz stereo MP3 128 kbit/s "
        "q0, %.0f s chunks\n",
        minutes, chunk_secs);
    std::printf("ours:   %.2f s, peak RSS %ld KiB (exit %d)\n", ours.seconds, ours.peak_kib,
                WEXITSTATUS(ours.status));
    std::printf("ffmpeg: %.2f s, peak RSS %ld KiB (exit %d)\n", theirs.seconds, theirs.peak_kib,
                WEXITSTATUS(theirs.status));
    std::printf("time ratio ours/ffmpeg: %.3f, peak memory ratio ours/ffmpeg: %.3f\n",
                ours.seconds / theirs.seconds, double(ours.peak_kib) / double(theirs.peak_kib));
    return 0;
}
