// Test helpers: the independent command-line tools (sox, lame, ffmpeg, mpg123) that check our MP3
// files. Paths handed to the shell are our own temporary paths.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "tests/support/program.h"

namespace ravlin::capture::testing {

struct CommandResult {
    int exit_code = -1;
    std::string output;  // standard output only
};

// Runs a shell command line (the tools' redirections are part of it), bounded to 5 minutes.
inline CommandResult run_command(const std::string& command) {
    auto ran = test::run_program({"/bin/sh", "-c", command}, std::chrono::minutes(5));
    return {ran.exit_code, std::move(ran.output)};
}

inline std::string quoted(const std::filesystem::path& path) { return "'" + path.string() + "'"; }

inline std::vector<std::uint8_t> read_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// 16-bit little-endian samples of a decoder's output.
inline std::vector<std::int16_t> s16le_samples(const std::string& bytes) {
    std::vector<std::int16_t> samples(bytes.size() / 2);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        samples[i] = static_cast<std::int16_t>(static_cast<std::uint8_t>(bytes[2 * i]) |
                                               (static_cast<std::uint8_t>(bytes[2 * i + 1]) << 8));
    }
    return samples;
}

// Samples per channel that mpg123 decodes, every frame kept (no gapless trimming).
inline std::optional<std::uint64_t> mpg123_samples(const std::filesystem::path& path) {
    const auto r = run_command("mpg123 -q --no-gapless -m -s " + quoted(path) + " 2>/dev/null");
    if (r.exit_code != 0) return std::nullopt;
    return r.output.size() / 2;
}

// Decoded 16-bit mono samples (channels mixed down) as ffmpeg decodes them.
inline std::optional<std::vector<std::int16_t>> ffmpeg_decode_mono(
    const std::filesystem::path& path, unsigned rate = 0) {
    std::string command = "ffmpeg -nostdin -v error -i " + quoted(path) + " -ac 1";
    if (rate != 0) command += " -ar " + std::to_string(rate);
    const auto r = run_command(command + " -f s16le - 2>/dev/null");
    if (r.exit_code != 0) return std::nullopt;
    return s16le_samples(r.output);
}

// What a decoder writes to standard error for the file (empty: decoded without a complaint), or
// nullopt when it failed.
inline std::optional<std::string> mpg123_complaints(const std::filesystem::path& path) {
    const auto r = run_command("mpg123 -q --no-gapless -s " + quoted(path) + " 2>&1 >/dev/null");
    if (r.exit_code != 0) return std::nullopt;
    return r.output;
}
inline std::optional<std::string> ffmpeg_complaints(const std::filesystem::path& path) {
    const auto r =
        run_command("ffmpeg -nostdin -v error -i " + quoted(path) + " -f s16le - 2>&1 >/dev/null");
    if (r.exit_code != 0) return std::nullopt;
    return r.output;
}

// Decoded 16-bit mono samples as mpg123 decodes them, every frame kept.
inline std::optional<std::vector<std::int16_t>> mpg123_decode_mono(
    const std::filesystem::path& path) {
    const auto r = run_command("mpg123 -q --no-gapless -m -s " + quoted(path) + " 2>/dev/null");
    if (r.exit_code != 0) return std::nullopt;
    return s16le_samples(r.output);
}

// The duration in seconds that ffprobe gives for the file.
inline std::optional<double> ffprobe_duration(const std::filesystem::path& path) {
    const auto r = run_command("ffprobe -v error -show_entries format=duration -of csv=p=0 " +
                               quoted(path) + " 2>/dev/null");
    if (r.exit_code != 0 || r.output.empty()) return std::nullopt;
    return std::atof(r.output.c_str());
}

// Samples of the MPEG-1 Layer III decoded stream that come before the first sample LAME was
// given: its encoder delay (576) and the synthesis filter bank's delay (529).
inline constexpr std::size_t kLameStartDelay = 576 + 529;

// Start positions (step `window` / 4) of the windows of `window` samples in [from, to) whose RMS
// is below `level`.
inline std::vector<std::size_t> quiet_windows(const std::vector<std::int16_t>& samples,
                                              std::size_t from, std::size_t to, std::size_t window,
                                              double level) {
    std::vector<std::size_t> quiet;
    to = std::min(to, samples.size());
    for (std::size_t start = from; start + window <= to; start += window / 4) {
        double sum = 0;
        for (std::size_t i = start; i < start + window; ++i) sum += double(samples[i]) * samples[i];
        if (std::sqrt(sum / double(window)) / 32767.0 < level) quiet.push_back(start);
    }
    return quiet;
}

// Phase (radians, -pi..pi) of a decoded tone in [from, from + n) against sin(2 pi f (i - origin)
// / rate), the tone it should be: 0 while the decoded tone keeps the recorded phase.
inline double tone_phase(const std::vector<std::int16_t>& samples, unsigned rate, double frequency,
                         std::size_t origin, std::size_t from, std::size_t n) {
    double re = 0;
    double im = 0;
    for (std::size_t i = from; i < from + n && i < samples.size(); ++i) {
        const double phase = 2.0 * M_PI * frequency * (double(i) - double(origin)) / rate;
        re += samples[i] * std::sin(phase);
        im += samples[i] * std::cos(phase);
    }
    return std::atan2(im, re);
}

inline double rms(const std::vector<std::int16_t>& samples, std::size_t from = 0,
                  std::size_t to = SIZE_MAX) {
    to = std::min(to, samples.size());
    double sum = 0;
    for (std::size_t i = from; i < to; ++i) sum += double(samples[i]) * samples[i];
    return to > from ? std::sqrt(sum / double(to - from)) / 32767.0 : 0.0;
}

// Frequency from the upward zero crossings of a range of a decoded signal.
inline double crossing_frequency(const std::vector<std::int16_t>& samples, unsigned rate,
                                 std::size_t from, std::size_t to) {
    to = std::min(to, samples.size());
    std::size_t first = 0;
    std::size_t last = 0;
    std::size_t count = 0;
    for (std::size_t i = from + 1; i < to; ++i) {
        if (samples[i - 1] < 0 && samples[i] >= 0) {
            if (count == 0) first = i;
            last = i;
            ++count;
        }
    }
    return count > 1 ? double(count - 1) * rate / double(last - first) : 0.0;
}

// Peak amplitude (full scale 1.0) of one frequency in a range of a decoded signal: a single-bin
// DFT over a whole number of periods.
inline double tone_amplitude(const std::vector<std::int16_t>& samples, unsigned rate,
                             double frequency, std::size_t from, std::size_t to) {
    to = std::min(to, samples.size());
    if (to <= from) return 0.0;
    const auto periods = static_cast<std::size_t>(double(to - from) * frequency / rate);
    const auto n = static_cast<std::size_t>(double(periods) * rate / frequency);
    double re = 0;
    double im = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double phase = 2.0 * M_PI * frequency * double(i) / rate;
        re += samples[from + i] * std::cos(phase);
        im -= samples[from + i] * std::sin(phase);
    }
    return n ? 2.0 * std::sqrt(re * re + im * im) / double(n) / 32767.0 : 0.0;
}

// What is wrong with the chunk files of a recording that ended while its last chunk was still in
// memory (an exit signal): named chunk_0000.mp3 on without a gap, at least two, each decoded by
// ffmpeg without an error and by mpg123, every one but the last a whole chunk of `chunk_samples`
// frames (within a tenth), the last only part of one (the signal came within the chunk's first
// 90%). Empty when nothing is.
inline std::vector<std::string> cut_recording_problems(const std::filesystem::path& chunks_folder,
                                                       std::uint64_t chunk_samples) {
    std::vector<std::filesystem::path> chunks;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(chunks_folder, error)) {
        chunks.push_back(entry.path());
    }
    std::ranges::sort(chunks);
    std::vector<std::string> problems;
    if (chunks.size() < 2) problems.push_back(std::to_string(chunks.size()) + " chunk files");
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        const std::string name = chunks[i].filename().string();
        char expected[32];
        std::snprintf(expected, sizeof expected, "chunk_%04zu.mp3", i);
        if (name != expected) problems.push_back(name + " where " + expected + " belongs");
        const auto decoded =
            run_command("ffmpeg -nostdin -v error -i " + quoted(chunks[i]) + " -f null - 2>&1");
        if (decoded.exit_code != 0 || !decoded.output.empty()) {
            problems.push_back(name + ": ffmpeg: " + decoded.output);
        }
        const auto samples = mpg123_samples(chunks[i]);
        if (!samples) {
            problems.push_back(name + ": mpg123 failed");
        } else if (i + 1 < chunks.size() && *samples < chunk_samples * 9 / 10) {
            problems.push_back(name + ": " + std::to_string(*samples) + " frames, not a chunk");
        } else if (i + 1 == chunks.size() &&
                   (*samples == 0 || *samples >= chunk_samples * 9 / 10)) {
            problems.push_back(name + ": " + std::to_string(*samples) +
                               " frames, not the part of a chunk that was in memory");
        }
    }
    return problems;
}

}  // namespace ravlin::capture::testing
