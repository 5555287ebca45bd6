// CaptureDevices on the device layer: endpoints, formats and F32 streams of ravlin::device, and
// the system-audio lookup of capture/platform.
#include "audio-capture/capture/capture_devices.h"
#include "audio-capture/capture/platform/system_audio.h"
#include "device/capture_stream.h"
#include "device/endpoint.h"

namespace ravlin::capture {
namespace {

// Rate, channel count and sample type are carried across from the device layer's format unchanged.
EndpointFormat endpoint_format(const device::DeviceFormat& format) {
    return {format.sample_rate, format.channels, format.sample_type};
}

// Wraps one device-layer endpoint behind CaptureEndpoint; open_stream later recognises these
// wrappers by dynamic_cast to reach the wrapped endpoint.
class DeviceEndpointAdapter final : public CaptureEndpoint {
  public:
    explicit DeviceEndpointAdapter(device::AudioEndpoint endpoint)
        : m_endpoint(std::move(endpoint)) {}

    [[nodiscard]] bool supports_input() const override {
        return device::supports_input(m_endpoint);
    }
    [[nodiscard]] std::expected<std::string, device::BackendError> name() const override {
        return m_endpoint.name();
    }
    // A device-layer error passes through unchanged; only a successful format is converted to
    // EndpointFormat.
    [[nodiscard]] std::expected<EndpointFormat, device::MixFormatError> input_mix_format()
        const override {
        auto format = device::input_mix_format(m_endpoint);
        if (!format) return std::unexpected(format.error());
        return endpoint_format(*format);
    }
    // This accessor is not part of CaptureEndpoint; open_stream uses it to hand the wrapped
    // endpoint back to the device layer.
    [[nodiscard]] const device::AudioEndpoint& endpoint() const { return m_endpoint; }

  private:
    device::AudioEndpoint m_endpoint;
};

// Owns the device stream, so destroying the adapter destroys the stream with it.
class DeviceStreamAdapter final : public CaptureStreamHandle {
  public:
    explicit DeviceStreamAdapter(device::CaptureStream stream) : m_stream(std::move(stream)) {}
    std::expected<void, device::StreamControlError> play() override { return m_stream.play(); }

  private:
    device::CaptureStream m_stream;
};

// m_watch is not null here, because watch_default_output builds this class only after start()
// returned a watch.
class DeviceOutputWatch final : public OutputChangeWatch {
  public:
    explicit DeviceOutputWatch(std::unique_ptr<device::DefaultEndpointWatch> watch)
        : m_watch(std::move(watch)) {}
    [[nodiscard]] uint64_t changes() const override { return m_watch->changes(); }

  private:
    std::unique_ptr<device::DefaultEndpointWatch> m_watch;
};

class DeviceLayerDevices final : public CaptureDevices {
  public:
    std::expected<std::vector<std::shared_ptr<CaptureEndpoint>>, device::BackendError>
    list_endpoints() override {
        // Each call takes a fresh snapshot and wraps every endpoint, inputs and outputs alike, so
        // filtering by data flow is left to the caller. Two calls give distinct wrapper objects
        // for the same endpoint.
        auto iter = device::list_endpoints();
        if (!iter) return std::unexpected(iter.error());
        std::vector<std::shared_ptr<CaptureEndpoint>> out;
        while (auto endpoint = iter->next()) {
            out.push_back(std::make_shared<DeviceEndpointAdapter>(std::move(*endpoint)));
        }
        return out;
    }

    std::shared_ptr<CaptureEndpoint> default_input_endpoint() override {
        auto endpoint = device::default_input_endpoint();
        // A missing default endpoint is reported as null, not as an error.
        if (!endpoint) return nullptr;
        return std::make_shared<DeviceEndpointAdapter>(std::move(*endpoint));
    }

    std::expected<SystemAudioSource, CaptureError> find_system_audio_device() override {
        // The lookup's CaptureError is returned unchanged; only a found endpoint is wrapped,
        // together with its converted format.
        auto found = capture::system_audio_device();
        if (!found) return std::unexpected(found.error());
        return SystemAudioSource{std::make_shared<DeviceEndpointAdapter>(std::move(found->first)),
                                 endpoint_format(found->second)};
    }

    std::expected<std::unique_ptr<CaptureStreamHandle>, device::OpenStreamError> open_stream(
        CaptureEndpoint& endpoint, uint32_t sample_rate, uint16_t channels, bool /*system*/,
        SamplesCallback on_samples, StreamErrorCallback on_error) override {
        // Only wrappers made by this class can be opened. An endpoint from another CaptureDevices,
        // such as a test fake, gets a backend error instead.
        auto* adapter = dynamic_cast<DeviceEndpointAdapter*>(&endpoint);
        if (!adapter) {
            return std::unexpected(
                device::OpenStreamError::backend("endpoint of another device layer"));
        }
        // Only rate and channels are set; the buffer size keeps the StreamParams default.
        device::StreamParams params;
        params.sample_rate = sample_rate;
        params.channels = channels;
        // The device layer's timestamps are dropped; the capture callback sees only the sample
        // block.
        auto data = [cb = std::move(on_samples)](std::span<const float> block,
                                                 const device::StreamTimestamps&) { cb(block); };
        // Loopback or not follows from the endpoint's data flow.
        auto stream =
            device::open_capture_stream<float>(adapter->endpoint(), params, device::SampleType::F32,
                                               std::move(data), std::move(on_error));
        if (!stream) return std::unexpected(stream.error());
        return std::make_unique<DeviceStreamAdapter>(std::move(*stream));
    }

    // A watch that cannot start yields null, so callers must treat null as having no watch.
    std::unique_ptr<OutputChangeWatch> watch_default_output() override {
        auto watch = device::DefaultEndpointWatch::start();
        if (!watch) return nullptr;
        return std::make_unique<DeviceOutputWatch>(std::move(watch));
    }
};

}  // namespace

// DeviceLayerDevices has no members, so separate calls share no state.
std::shared_ptr<CaptureDevices> default_capture_devices() {
    return std::make_shared<DeviceLayerDevices>();
}

}  // namespace ravlin::capture
