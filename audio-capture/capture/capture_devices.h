// What the capture session needs of the audio device layer, as a small interface, so the session
// runs on the real device layer in production and on scripted devices in tests.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "audio-capture/capture_error.h"

namespace ravlin::capture {

struct EndpointFormat {
    uint32_t sample_rate = 0;
    uint16_t channels = 0;
    std::string sample_type;  // the device layer's SampleType name ("F32", "I16", ...)
};

// One endpoint of a snapshot. Safe to use from the thread that got it.
class CaptureEndpoint {
  public:
    virtual ~CaptureEndpoint() = default;
    virtual bool supports_input() const = 0;
    // The display name, or the device layer's error text.
    virtual std::expected<std::string, std::string> name() const = 0;
    // The default shared-mode format of a capture endpoint, or the error's display text.
    virtual std::expected<EndpointFormat, std::string> input_mix_format() const = 0;
};

// A running (or opened, not yet playing) capture stream; destroying it closes the stream and
// waits for its thread, after which its callbacks have been released.
class CaptureStreamHandle {
  public:
    virtual ~CaptureStreamHandle() = default;
    // Starts delivery; the device layer's error text on failure.
    virtual std::expected<void, std::string> play() = 0;
};

// Called on the stream's own thread with each block of F32 samples; must not block or allocate.
using SamplesCallback = std::function<void(std::span<const float>)>;
// Called once on the stream's thread when the running stream fails; the stream then delivers
// nothing more.
using StreamErrorCallback = std::function<void(const std::string&)>;

struct SystemAudioSource {
    std::shared_ptr<CaptureEndpoint> endpoint;
    EndpointFormat format;
};

// Every method may be called from any thread; the session calls them on the capture thread.
class CaptureDevices {
  public:
    virtual ~CaptureDevices() = default;
    // All active endpoints in enumeration order, or the BackendError text.
    virtual std::expected<std::vector<std::shared_ptr<CaptureEndpoint>>, std::string>
    list_endpoints() = 0;
    virtual std::shared_ptr<CaptureEndpoint> default_input_endpoint() = 0;
    // The system-audio source (loopback of the default output, or a stereo-mix input).
    virtual std::expected<SystemAudioSource, CaptureError> find_system_audio_device() = 0;
    // Opens an F32 stream with the default buffer size; `system` selects the system-audio form
    // (loopback on a render endpoint). On failure the callbacks are released before returning and
    // the OpenStreamError text is returned.
    virtual std::expected<std::unique_ptr<CaptureStreamHandle>, std::string> open_stream(
        CaptureEndpoint& endpoint, uint32_t sample_rate, uint16_t channels, bool system,
        SamplesCallback on_samples, StreamErrorCallback on_error) = 0;
};

// The device layer's devices (PulseAudio in production).
std::shared_ptr<CaptureDevices> default_capture_devices();

}  // namespace ravlin::capture
