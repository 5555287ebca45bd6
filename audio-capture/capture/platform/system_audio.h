// Where system audio is recorded from, and a short probe of whether it delivers sound.
//
// The source is a capture endpoint named like a loopback or "stereo mix" input when one exists,
// else the default output device recorded by loopback.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string_view>
#include <utility>

#include "audio-capture/capture_error.h"
#include "device/endpoint.h"
#include "device/sample_format.h"

namespace ravlin::capture {

// The system-audio endpoint with its default format. Errors: DeviceEnumeration (endpoints cannot
// be listed), NoDevice "No WASAPI loopback device found", DeviceConfig (its format is unreadable).
// Runs on the caller's thread; asks the sound server, keeps nothing. The capture session reaches
// it through CaptureDevices::find_system_audio_device, the command layer directly.
std::expected<std::pair<device::AudioEndpoint, device::DeviceFormat>, CaptureError>
system_audio_device();

// True when the lower-cased name marks a loopback or stereo-mix input.
bool is_loopback_like_name(std::string_view name);

enum class ProbeOutcome : std::uint8_t {
    Sound,        // a block held a sample louder than the silence threshold
    Silent,       // blocks came, every one silent
    NoCallbacks,  // the stream delivered nothing
};

std::string_view to_string(ProbeOutcome outcome);

// Samples at or below this magnitude count as silence.
inline constexpr float kProbeSilenceThreshold = 0.0001f;
inline constexpr std::chrono::milliseconds kProbeDuration{2000};

// Blocks for a stretch of probe time (production: sleeps for it).
using ProbePause = std::function<void(std::chrono::milliseconds)>;

// Records the system-audio source for two seconds and tells what arrived. Blocks the calling
// thread for that long (call it on a thread that may block); leaves no stream or thread running.
// Errors: the lookup's error unchanged; Capture "Failed to create probe stream: {}" or
// "Failed to start probe stream: {}".
std::expected<ProbeOutcome, CaptureError> listen_system_audio();

// The same with the pause supplied by the caller (tests feed the stream during it).
std::expected<ProbeOutcome, CaptureError> listen_system_audio(const ProbePause& pause);

// Counters of one probe: blocks delivered and blocks with a sample above the threshold. Updated
// on the stream thread, read after the stream is closed.
struct ProbeCounters {
    std::atomic<std::uint64_t> callbacks{0};
    std::atomic<std::uint64_t> non_silent{0};
};

// What the probe's data callback does with one block (lock-free, no allocation).
void count_probe_block(ProbeCounters& counters, std::span<const float> block);

// The outcome the counters give.
ProbeOutcome probe_outcome(std::uint64_t callbacks, std::uint64_t non_silent);

}  // namespace ravlin::capture
