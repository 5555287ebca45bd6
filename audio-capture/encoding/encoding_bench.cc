// The encoding thread against the lame command-line encoder on the same PCM and settings
// (48 kHz stereo, 128 kbit/s CBR, quality 0). Usage: encoding_bench [minutes] (default 10).
//
// Our side runs run_encoder_thread on 150-second chunks, the production chunk length, handed on in
// one-second pieces as the capture does, including the chunk file writes and syncs; lame encodes
// the same samples from one WAV file.
#include <sys/resource.h>

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <random>
#include <thread>

#include "audio-capture/encoding/encoder_thread.h"
#include "audio-capture/encoding/mp3.h"
#include "audio-capture/encoding/testing/mp3_test_tools.h"
#include "audio-capture/encoding/wav_writer.h"
#include "tests/support/temp_dir.h"

using namespace ravlin::capture;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
    const double minutes = argc > 1 ? std::atof(argv[1]) : 10.0;
    const auto frames = static_cast<std::size_t>(minutes * 60 * 48000);
    ravlin::test::TempDir dir;

    // Speech-like test signal: two drifting tones plus noise, quantised to 16 bits so both
    // encoders see identical PCM.
    std::vector<float> samples(frames * 2);
    std::mt19937 random(7);
    std::normal_distribution<float> noise(0.0f, 0.05f);
    for (std::size_t f = 0; f < frames; ++f) {
        const double t = double(f) / 48000;
        const double l = 0.3 * std::sin(2 * M_PI * (220 + 30 * std::sin(t)) * t) + noise(random);
        const double r =
            0.3 * std::sin(2 * M_PI * (330 + 40 * std::sin(0.7 * t)) * t) + noise(random);
        samples[2 * f] = float(to_pcm16(float(l))) / 32767.0f;
        samples[2 * f + 1] = float(to_pcm16(float(r))) / 32767.0f;
    }
    const auto wav = dir / "input.wav";
    if (!write_wav_chunk(wav, samples, 48000, 2)) return 1;

    // Ours: the encoding thread over 150 s chunks in 1 s pieces.
    const std::size_t chunk_samples = std::size_t{150} * 48000 * 2;
    const std::size_t piece_samples = std::size_t{48000} * 2;
    auto [events_tx, events_rx] = ravlin::unbounded_channel<CaptureEvent>();
    auto [chunks_tx, chunks_rx] = ravlin::bounded_channel<ChunkPiece>(32);
    const auto ours_start = Clock::now();
    std::thread encoder(run_encoder_thread, std::move(events_tx), std::move(chunks_rx),
                        dir / "chunks", 128u, ChunkFormat::Mp3);
    for (std::size_t start = 0; start < samples.size(); start += piece_samples) {
        const std::size_t end = std::min(samples.size(), start + piece_samples);
        ChunkPiece piece;
        piece.samples.assign(samples.begin() + static_cast<std::ptrdiff_t>(start),
                             samples.begin() + static_cast<std::ptrdiff_t>(end));
        piece.index = static_cast<std::uint32_t>(start / chunk_samples);
        piece.last = end % chunk_samples == 0 || end == samples.size();
        if (!chunks_tx.send(std::move(piece))) return 1;
    }
    { auto closing = std::move(chunks_tx); }
    encoder.join();
    const double ours = std::chrono::duration<double>(Clock::now() - ours_start).count();
    std::uint64_t encoded = 0;
    while (auto event = events_rx.try_recv()) {
        encoded += std::holds_alternative<ChunkEncoded>(*event);
    }

    const auto lame_start = Clock::now();
    const auto lame = testing::run_command("lame --quiet -t -q 0 -b 128 " + testing::quoted(wav) +
                                           " " + testing::quoted(dir / "lame.mp3"));
    const double theirs = std::chrono::duration<double>(Clock::now() - lame_start).count();
    if (lame.exit_code != 0) return 1;

    std::printf("audio: %.1f min stereo 48 kHz, 128 kbit/s, quality 0\n", minutes);
    std::printf("encoding thread: %.2f s (%llu chunk files)\n", ours,
                static_cast<unsigned long long>(encoded));
    std::printf("lame CLI:        %.2f s\n", theirs);
    std::printf("time ratio ours/lame: %.3f\n", ours / theirs);
    return 0;
}
