/*
 * Finds the system-audio source and probes whether it carries sound. The lookup scans inputs for a
 * name that, lower-cased, contains "loopback" or "stereo mix". It falls back to the default output
 * and reads the format from the input side first, then the output side. The probe opens an F32
 * stream at that rate and channel count and counts blocks on the stream thread into shared atomics
 * while the caller pauses. It then closes the stream and turns the counts into an outcome. The
 * pause is injectable, so tests can feed the stream during it.
 */
#include "audio-capture/capture/platform/system_audio.h"

#include <glib.h>

#include <cmath>
#include <memory>
#include <string>
#include <thread>

#include "common/log.h"
#include "common/log_targets.h"
#include "device/capture_stream.h"

namespace ravlin::capture {
namespace {

constexpr std::string_view kTarget = ravlin::log::target::kCapturePlatform;

std::string lower_case(std::string_view text) {
    // GLib's lower-casing is the full Unicode one; it needs valid UTF-8, so a name that is not
    // gets ASCII lower-casing only.
    if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) {
        std::string out(text);
        // Bytes are lower-cased one at a time; g_ascii_tolower leaves non-ASCII bytes unchanged.
        for (char& c : out) c = g_ascii_tolower(c);
        return out;
    }
    // The explicit length means the view need not be NUL-terminated. The result is a newly
    // allocated string, copied and then freed.
    gchar* lowered = g_utf8_strdown(text.data(), static_cast<gssize>(text.size()));
    std::string out(lowered);
    g_free(lowered);
    return out;
}

}  // namespace

// Example: "Line In (Stereo Mix)" lowers to "line in (stereo mix)" and matches; both words may
// stand anywhere in the name.
bool is_loopback_like_name(std::string_view name) {
    const std::string lowered = lower_case(name);
    return lowered.find("loopback") != std::string::npos ||
           lowered.find("stereo mix") != std::string::npos;
}

std::expected<std::pair<device::AudioEndpoint, device::DeviceFormat>, CaptureError>
system_audio_device() {
    auto endpoints = device::list_endpoints();
    if (!endpoints) {
        return std::unexpected(CaptureError::device_enumeration(endpoints.error().to_string()));
    }

    std::optional<device::AudioEndpoint> chosen;
    // The first matching input in enumeration order wins; outputs and inputs with unreadable names
    // never match.
    while (auto endpoint = endpoints->next()) {
        if (!device::supports_input(*endpoint)) continue;
        auto name = endpoint->name();
        if (name && is_loopback_like_name(*name)) {
            chosen = std::move(endpoint);
            break;
        }
    }
    // With no named loopback input, the default output is taken and recorded by loopback when
    // opened as a capture stream.
    if (!chosen) chosen = device::default_output_endpoint();
    if (!chosen) return std::unexpected(CaptureError::no_device("No WASAPI loopback device found"));

    auto format = device::input_mix_format(*chosen);
    // The output-side format is tried only when the input-side read fails, so the error reported
    // below is the output-side one.
    if (!format) format = device::output_mix_format(*chosen);
    if (!format) return std::unexpected(CaptureError::device_config(format.error().to_string()));
    return std::pair{std::move(*chosen), *format};
}

std::string_view to_string(ProbeOutcome outcome) {
    switch (outcome) {
        case ProbeOutcome::Sound:
            return "Sound";
        case ProbeOutcome::Silent:
            return "Silent";
        case ProbeOutcome::NoCallbacks:
            return "NoCallbacks";
    }
    // Reached only for a value outside the three enumerators.
    return "NoCallbacks";
}

// Every block is counted, but non_silent grows at most once per block, because the loop returns at
// the first loud sample. Example: with threshold 0.0001, the block {0.00005, -0.0002} counts as
// non-silent. Relaxed ordering is enough, because the counters are read only after close has
// waited for the stream thread.
void count_probe_block(ProbeCounters& counters, std::span<const float> block) {
    counters.callbacks.fetch_add(1, std::memory_order_relaxed);
    for (const float sample : block) {
        if (std::fabs(sample) > kProbeSilenceThreshold) {
            counters.non_silent.fetch_add(1, std::memory_order_relaxed);
            return;
        }
    }
}

ProbeOutcome probe_outcome(std::uint64_t callbacks, std::uint64_t non_silent) {
    // A stream that delivered nothing counts as NoCallbacks even though it was never loud; one
    // loud block among many silent ones gives Sound.
    if (callbacks == 0) return ProbeOutcome::NoCallbacks;
    return non_silent == 0 ? ProbeOutcome::Silent : ProbeOutcome::Sound;
}

std::expected<ProbeOutcome, CaptureError> listen_system_audio() {
    // In production the pause just sleeps on the calling thread.
    return listen_system_audio(
        [](std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); });
}

std::expected<ProbeOutcome, CaptureError> listen_system_audio(const ProbePause& pause) {
    auto source = system_audio_device();
    if (!source) return std::unexpected(std::move(source.error()));
    const auto& [endpoint, format] = *source;

    // The data callback holds its own reference, so the counters live as long as the stream needs
    // them.
    auto counters = std::make_shared<ProbeCounters>();
    // The stream uses the endpoint's own rate and channel count, with the default buffer size.
    const device::StreamParams params{device::BufferSize::default_size(), format.sample_rate,
                                      format.channels};
    auto stream = device::open_capture_stream<float>(
        endpoint, params, device::SampleType::F32,
        [counters](std::span<const float> block, const device::StreamTimestamps&) {
            count_probe_block(*counters, block);
        },
        [](const device::StreamRuntimeError& error) {
            ravlin::log::logger(kTarget).error("Probe stream error: {}", error.to_string());
        });
    if (!stream) {
        return std::unexpected(
            CaptureError::capture("Failed to create probe stream: " + stream.error().to_string()));
    }
    if (auto played = stream->play(); !played) {
        // The opened stream is closed before returning a start failure.
        stream->close();
        return std::unexpected(
            CaptureError::capture("Failed to start probe stream: " + played.error().to_string()));
    }
    // Blocks the caller for kProbeDuration while blocks arrive on the stream thread.
    pause(kProbeDuration);
    stream->close();  // waits for the stream thread: no callback runs after this

    // Read after close, so these are the final counts.
    const std::uint64_t callbacks = counters->callbacks.load();
    const std::uint64_t non_silent = counters->non_silent.load();
    ravlin::log::logger(kTarget).info("System audio probe: {} callbacks, {} non-silent in 2s",
                                      callbacks, non_silent);
    return probe_outcome(callbacks, non_silent);
}

}  // namespace ravlin::capture
