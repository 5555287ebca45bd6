// The whole capture on a private PulseAudio daemon (tests/support/pulse_daemon.h): a 440 Hz sine
// microphone and a 1 kHz tone played into the null sink, recorded through the real device layer
// and encoder; the chunk files are decoded with ffmpeg.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <expected>
#include <filesystem>
#include <numbers>
#include <optional>

#include "audio-capture/capture/audio_capture.h"
#include "tests/support/pulse_daemon.h"
#include "tests/support/temp_dir.h"

namespace ravlin::capture {
namespace {

using namespace std::chrono_literals;

// Power of one frequency in a mono signal (Goertzel).
double tone_power(const std::vector<float>& x, double hz) {
    const double w = 2 * std::numbers::pi * hz / 48000.0;
    const double k = 2 * std::cos(w);
    double s1 = 0;
    double s2 = 0;
    for (float v : x) {
        const double s = v + k * s1 - s2;
        s2 = s1;
        s1 = s;
    }
    return (s1 * s1 + s2 * s2 - k * s1 * s2) / (double(x.size()) * double(x.size()));
}

struct TonePowers {
    double mic = 0;
    double system = 0;
    double elsewhere = 0;
    std::size_t samples = 0;
};

// Decodes a chunk file to mono 48 kHz with ffmpeg and measures the two tones and three other
// frequencies.
std::expected<TonePowers, std::string> measure(const std::filesystem::path& file,
                                               const std::filesystem::path& scratch) {
    auto decoded = test::run_program({"ffmpeg", "-v", "error", "-y", "-i", file.string(), "-f",
                                      "f32le", "-ac", "1", "-ar", "48000", scratch.string()},
                                     30s);
    if (decoded.exit_code != 0) return std::unexpected("ffmpeg: " + decoded.error_output);
    std::vector<float> mono(std::filesystem::file_size(scratch) / sizeof(float));
    FILE* f = std::fopen(scratch.c_str(), "rb");
    if (f == nullptr) return std::unexpected("cannot read " + scratch.string());
    const std::size_t read = std::fread(mono.data(), sizeof(float), mono.size(), f);
    std::fclose(f);
    if (read != mono.size()) return std::unexpected("short read of " + scratch.string());
    return TonePowers{
        tone_power(mono, 440), tone_power(mono, 1000),
        std::max({tone_power(mono, 700), tone_power(mono, 1500), tone_power(mono, 250)}),
        mono.size()};
}

bool both_tones(const TonePowers& p) {
    return p.samples > 40000 && p.mic > 100 * p.elsewhere && p.system > 100 * p.elsewhere;
}

// The mix is paced by the microphone: system audio waits in a carry-over until microphone audio
// arrives to be mixed with it. Under load the daemon delivers each source in bursts (here a
// microphone backlog of seconds at once), so the chunks right after system audio appears can
// hold almost none of it, and a chunk's ChunkEncoded (encoder thread) can arrive after the first
// level that shows system audio (capture thread). So every chunk finished after system audio was
// seen is decoded, until one carries both tones (bounded wait).
TEST(CapturePulse, BothTonesComeThroughTheMix) {
    auto daemon = test::PulseDaemon::start();
    ASSERT_TRUE(daemon) << daemon.error();
    const test::TempDir scratch("ravlin-capture-pulse");
    const auto folder = scratch / "chunks";

    AudioCapture capture;
    auto [tx, rx] = ravlin::unbounded_channel<CaptureEvent>();
    CaptureConfig config;
    config.noise_suppression_enabled = false;
    ChunkSettings settings;
    settings.chunk_duration_secs = 1.0;
    ASSERT_TRUE(capture.start(config, std::move(tx), folder, settings));

    bool system_seen = false;
    bool system_unavailable = false;
    std::vector<std::string> errors;
    std::vector<std::string> measured;
    std::optional<TonePowers> mixed;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!mixed && std::chrono::steady_clock::now() < deadline) {
        auto event = rx.recv_for(500ms);
        if (!event) continue;
        if (auto* level = std::get_if<AudioLevel>(&*event); level && level->system > 0.0f) {
            system_seen = true;
        }
        if (auto* chunk = std::get_if<ChunkEncoded>(&*event); chunk && system_seen) {
            auto powers =
                measure(folder / fmt::format("chunk_{:04}.mp3", chunk->index), scratch / "raw");
            ASSERT_TRUE(powers) << powers.error();
            measured.push_back(fmt::format("chunk {}: mic {:.3g}, system {:.3g}, elsewhere {:.3g}",
                                           chunk->index, powers->mic, powers->system,
                                           powers->elsewhere));
            if (both_tones(*powers)) mixed = *powers;
        }
        if (std::holds_alternative<SystemAudioUnavailable>(*event)) system_unavailable = true;
        if (auto* e = std::get_if<Error>(&*event)) errors.push_back(e->message);
    }
    capture.stop();
    std::string seen;
    for (const auto& line : measured) seen += line + "\n";
    EXPECT_TRUE(system_seen) << (*daemon)->log_text();
    EXPECT_TRUE(mixed) << "no chunk with both tones:\n" << seen;
    EXPECT_FALSE(system_unavailable);
    EXPECT_TRUE(errors.empty()) << (errors.empty() ? "" : errors.front());
}

}  // namespace
}  // namespace ravlin::capture
