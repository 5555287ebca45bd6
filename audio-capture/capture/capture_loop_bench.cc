// Real-time factor (the loop's cost per second of audio) and peak memory of the capture loop: one
// hour of 44.1 kHz stereo microphone and 48 kHz stereo system audio from scripted devices, fed as
// fast as the loop takes it.
//
// --held N: the encoding thread takes nothing until N s of audio have been fed (a disk stalled
// that long), then drains the queue; printed: what the queue held then (its peak: it only grows
// while held), the audio dropped (pieces that did not fit, carried by the next piece to the
// encoding thread, which reports them) and the peak resident memory, which against a run without
// --held is the queue's cost.
//
//   capture_loop_bench [--denoise] [--minutes N] [--held N]
#include <sys/resource.h>

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <future>
#include <string>

#include "audio-capture/capture/capture_session.h"
#include "audio-capture/capture/testing/fake_devices.h"
#include "tests/support/tone.h"

using namespace ravlin::capture;
using namespace ravlin::capture::testing;

int main(int argc, char** argv) {
    bool denoise = false;
    int minutes = 60;
    long held_secs = 0;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--denoise") == 0) denoise = true;
        if (std::strcmp(argv[i], "--minutes") == 0 && i + 1 < argc) minutes = std::stoi(argv[++i]);
        if (std::strcmp(argv[i], "--held") == 0 && i + 1 < argc) held_secs = std::stol(argv[++i]);
    }

    auto devices = std::make_shared<FakeDevices>();
    auto mic = std::make_shared<FakeEndpoint>("Mic", true, EndpointFormat{44100, 2});
    auto speakers = std::make_shared<FakeEndpoint>("Speakers", false, EndpointFormat{48000, 2});
    devices->endpoints = {speakers, mic};
    devices->default_input = mic;
    devices->system = SystemAudioSource{speakers, speakers->format};
    auto clock = std::make_shared<ScriptedClock>();

    // 100 ms blocks of tones (a whole number of periods, so one block repeats seamlessly).
    const auto mic_block = ravlin::test::tone(4410, {440, 440}, 0.2, 44100);
    const auto system_block = ravlin::test::tone(4800, {1000, 1000}, 0.2);

    const long blocks = long(minutes) * 600;
    long fed = 0;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    bool held = held_secs > 0;
    auto [command_tx, command_rx] = ravlin::unbounded_channel<CaptureCommand>();
    clock->when_done = [&] {
        if (held && fed >= held_secs * 10) {
            held = false;
            release.set_value();
        }
        if (fed == blocks) {
            command_tx.send(CaptureCommand::Stop);
            ++fed;
            return;
        }
        if (fed > blocks) return;
        devices->mic->deliver(mic_block);
        devices->system_stream->deliver(system_block);
        ++fed;
    };

    std::atomic<uint64_t> chunk_samples{0};
    std::uint64_t queued_pieces = 0;
    std::uint64_t queued_bytes = 0;
    std::uint64_t dropped_frames = 0;  // carried to the encoding thread by the pieces after them
    SessionHooks hooks;
    hooks.devices = devices;
    hooks.clock = clock;
    hooks.watchdog_delay = std::chrono::milliseconds(0);
    hooks.encoder = [&](const EventSender&, ravlin::Receiver<ChunkPiece> rx,
                        const std::filesystem::path&, uint32_t, ChunkFormat) {
        if (held_secs > 0) {
            released.wait();
            while (auto piece = rx.try_recv()) {
                ++queued_pieces;
                queued_bytes += piece->samples.capacity() * sizeof(float) + sizeof(ChunkPiece);
                chunk_samples += piece->samples.size();
                dropped_frames += piece->dropped_frames;
            }
        }
        while (auto piece = rx.recv()) {
            chunk_samples += piece->samples.size();
            dropped_frames += piece->dropped_frames;
        }
    };
    CaptureConfig config;
    config.noise_suppression_enabled = denoise;
    config.suppression_level = 0.8f;
    ChunkSettings settings;  // 150 s chunks, as the recorder uses by default

    auto [events_tx, events_rx] = ravlin::unbounded_channel<CaptureEvent>();
    std::uint64_t lost_frames = 0;
    std::uint64_t lost_events = 0;
    std::thread drain([&lost_frames, &lost_events, rx = std::move(events_rx)]() mutable {
        while (auto event = rx.recv()) {
            if (const auto* lost = std::get_if<ChunkLost>(&*event)) {
                lost_frames += lost->frames;
                ++lost_events;
            }
        }
    });
    auto state = std::make_shared<SharedCaptureState>();

    const auto begin = std::chrono::steady_clock::now();
    run_capture_session(config, std::move(events_tx), std::move(command_rx), state, "/nonexistent",
                        settings, hooks);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    drain.join();

    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const double audio_seconds = minutes * 60.0;
    std::printf(
        "capture loop, %d min, noise suppression %s: %.2f s wall, real-time factor %.5f "
        "(%.0fx real time), %.1f s of mixed audio in chunks, peak RSS %.1f MiB\n",
        minutes, denoise ? "on" : "off", seconds, seconds / audio_seconds, audio_seconds / seconds,
        double(chunk_samples) / 96000.0, double(usage.ru_maxrss) / 1024.0);
    std::printf("capture loop cost: %.2f ms per second of audio\n",
                seconds / audio_seconds * 1000.0);
    if (held_secs > 0) {
        std::printf(
            "encoder held for %ld s of audio: the queue held %llu pieces, %.1f MiB (%.1f s of "
            "audio); dropped: %.1f s reported lost by the capture (%llu ChunkLost), %.1f s "
            "carried to the encoding thread to report\n",
            held_secs, static_cast<unsigned long long>(queued_pieces),
            double(queued_bytes) / (1024.0 * 1024.0),
            double(queued_bytes) / (sizeof(float) * 96000.0), double(lost_frames) / 48000.0,
            static_cast<unsigned long long>(lost_events), double(dropped_frames) / 48000.0);
    }
    return 0;
}
