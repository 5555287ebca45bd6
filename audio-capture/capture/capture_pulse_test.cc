// The whole capture on a private PulseAudio daemon (tests/support/pulse_daemon.h): a 440 Hz sine
// microphone and a 1 kHz tone played into the null sink, recorded through the real device layer
// and encoder; the chunk files are decoded with ffmpeg.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <numbers>

#include "audio-capture/capture/audio_capture.h"
#include "tests/support/pulse_daemon.h"

namespace ravlin::capture {
namespace {

using namespace std::chrono_literals;

// Power of one frequency in a mono signal (Goertzel).
double tone_power(const std::vector<float>& x, double hz) {
    const double w = 2 * std::numbers::pi * hz / 48000.0;
    const double k = 2 * std::cos(w);
    double s1 = 0, s2 = 0;
    for (float v : x) {
        const double s = v + k * s1 - s2;
        s2 = s1;
        s1 = s;
    }
    return (s1 * s1 + s2 * s2 - k * s1 * s2) / (double(x.size()) * x.size());
}

TEST(CapturePulse, BothTonesComeThroughTheMix) {
    auto daemon = test::PulseDaemon::start();
    ASSERT_TRUE(daemon) << daemon.error();
    const auto folder = std::filesystem::temp_directory_path() /
                        ("ravlin-capture-pulse-" + std::to_string(::getpid())) / "chunks";
    std::filesystem::remove_all(folder.parent_path());

    AudioCapture capture;
    auto [tx, rx] = ravlin::unbounded_channel<CaptureEvent>();
    CaptureConfig config;
    config.noise_suppression_enabled = false;
    ChunkSettings settings;
    settings.chunk_duration_secs = 1.0;
    ASSERT_TRUE(capture.start(config, std::move(tx), folder, settings));

    // The loopback takes a moment to deliver; once system audio is seen in the levels, record two
    // more whole chunks and look at the second (bounded wait).
    bool system_unavailable = false;
    std::vector<std::string> errors;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    int encoded = 0;
    int encoded_with_system = -1;
    uint32_t last_index = 0;
    while (encoded_with_system < 2 && std::chrono::steady_clock::now() < deadline) {
        auto event = rx.recv_for(500ms);
        if (!event) continue;
        if (auto* level = std::get_if<AudioLevel>(&*event);
            level && level->system > 0.0f && encoded_with_system < 0)
            encoded_with_system = 0;
        if (auto* chunk = std::get_if<ChunkEncoded>(&*event)) {
            ++encoded;
            last_index = chunk->index;
            if (encoded_with_system >= 0) ++encoded_with_system;
        }
        if (std::holds_alternative<SystemAudioUnavailable>(*event)) system_unavailable = true;
        if (auto* e = std::get_if<Error>(&*event)) errors.push_back(e->message);
    }
    capture.stop();
    ASSERT_EQ(encoded_with_system, 2) << (*daemon)->log_text();
    EXPECT_FALSE(system_unavailable);
    EXPECT_TRUE(errors.empty()) << (errors.empty() ? "" : errors.front());

    const auto file = folder / fmt::format("chunk_{:04}.mp3", last_index);
    ASSERT_TRUE(std::filesystem::exists(file));
    const auto raw = folder.parent_path() / "chunk_0001.f32";
    auto decoded = test::run_program({"ffmpeg", "-v", "error", "-y", "-i", file.string(), "-f",
                                      "f32le", "-ac", "1", "-ar", "48000", raw.string()},
                                     30s);
    ASSERT_EQ(decoded.exit_code, 0) << decoded.output;
    std::vector<float> mono(std::filesystem::file_size(raw) / sizeof(float));
    {
        FILE* f = std::fopen(raw.c_str(), "rb");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(std::fread(mono.data(), sizeof(float), mono.size(), f), mono.size());
        std::fclose(f);
    }
    ASSERT_GT(mono.size(), 40000u);
    const double mic = tone_power(mono, 440);
    const double system = tone_power(mono, 1000);
    const double elsewhere =
        std::max({tone_power(mono, 700), tone_power(mono, 1500), tone_power(mono, 250)});
    EXPECT_GT(mic, 100 * elsewhere) << mic << " " << elsewhere;
    EXPECT_GT(system, 100 * elsewhere) << system << " " << elsewhere;
    std::filesystem::remove_all(folder.parent_path());
}

}  // namespace
}  // namespace ravlin::capture
