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
#include "device/errors.h"
#include "device/sample_format.h"

namespace ravlin::capture {

struct EndpointFormat {
    uint32_t sample_rate = 0;
    uint16_t channels = 0;
    device::SampleType sample_type = device::SampleType::F32;
};

// One endpoint of a snapshot. Safe to use from the thread that got it.
class CaptureEndpoint {
  public:
    virtual ~CaptureEndpoint() = default;
    [[nodiscard]] virtual bool supports_input() const = 0;
    // The display name.
    [[nodiscard]] virtual std::expected<std::string, device::BackendError> name() const = 0;
    // The default shared-mode format of a capture endpoint. DeviceGone: the endpoint vanished;
    // Backend: the sound server failed (it may be down).
    [[nodiscard]] virtual std::expected<EndpointFormat, device::MixFormatError> input_mix_format()
        const = 0;
};

// A running (or opened, not yet playing) capture stream; destroying it closes the stream and
// waits for its thread, after which its callbacks have been released.
class CaptureStreamHandle {
  public:
    virtual ~CaptureStreamHandle() = default;
    // Starts delivery; DeviceGone when the stream has already ended.
    virtual std::expected<void, device::StreamControlError> play() = 0;
};

// Called on the stream's own thread with each block of F32 samples; must not block, lock, log or
// allocate.
using SamplesCallback = std::function<void(std::span<const float>)>;
// Called once on the stream's thread when the running stream fails (DeviceGone: the endpoint
// vanished; Backend: e.g. the sound server went away); the stream then delivers nothing more.
using StreamErrorCallback = std::function<void(const device::StreamRuntimeError&)>;

struct SystemAudioSource {
    std::shared_ptr<CaptureEndpoint> endpoint;
    EndpointFormat format;
};

// Counts the changes of the default output that the sound server has reported since the watch
// was made. Read from any thread.
class OutputChangeWatch {
  public:
    virtual ~OutputChangeWatch() = default;
    [[nodiscard]] virtual uint64_t changes() const = 0;
};

// Every method may be called from any thread; the session calls them on the capture thread.
class CaptureDevices {
  public:
    virtual ~CaptureDevices() = default;
    // All active endpoints in enumeration order.
    virtual std::expected<std::vector<std::shared_ptr<CaptureEndpoint>>, device::BackendError>
    list_endpoints() = 0;
    virtual std::shared_ptr<CaptureEndpoint> default_input_endpoint() = 0;
    // The system-audio source (loopback of the default output, or a stereo-mix input).
    virtual std::expected<SystemAudioSource, CaptureError> find_system_audio_device() = 0;
    // Opens an F32 stream with the default buffer size; `system` selects the system-audio form
    // (loopback on a render endpoint). On failure the callbacks are released before returning.
    virtual std::expected<std::unique_ptr<CaptureStreamHandle>, device::OpenStreamError>
    open_stream(CaptureEndpoint& endpoint, uint32_t sample_rate, uint16_t channels, bool system,
                SamplesCallback on_samples, StreamErrorCallback on_error) = 0;
    // A watch on the default output; none when the devices cannot tell of its changes.
    virtual std::unique_ptr<OutputChangeWatch> watch_default_output() { return nullptr; }
};

// The device layer's devices (PulseAudio in production).
std::shared_ptr<CaptureDevices> default_capture_devices();

}  // namespace ravlin::capture
