#pragma once
// Audio endpoints: enumeration, defaults, data flow, names and default formats.
//
// Capture endpoints are microphones and line inputs; render endpoints are output devices, which
// open_capture_stream records by loopback. On PulseAudio: capture endpoints are the sources that
// are not monitors, render endpoints the sinks.
//
// Threads: every function may be called from any thread; each call may ask the sound server and
// blocks for at most the backend's time bound. Nothing here is cached: every call sees the
// devices as they are now (an EndpointIter is one snapshot).

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "device/errors.h"
#include "device/platform/core_audio.h"
#include "device/sample_format.h"

namespace ravlin::device {

/// Handle of one endpoint. Copies share one audio-client slot: reading the mix format leaves the
/// activated client there for later use; opening a stream takes it out.
class AudioEndpoint {
  public:
    AudioEndpoint(std::shared_ptr<platform::AudioPlatform> platform,
                  std::shared_ptr<platform::Device> device);

    /// Display name: the device description, else the friendly name; BackendError "failed to
    /// retrieve device name" with neither. Names need not be unique.
    [[nodiscard]] std::expected<std::string, BackendError> name() const;

    // For the layer itself (streams, mix formats) and tests.
    [[nodiscard]] const std::shared_ptr<platform::Device>& device() const { return m_device; }
    [[nodiscard]] const std::shared_ptr<platform::AudioPlatform>& platform() const {
        return m_platform;
    }
    /// Runs f(client) with the slot locked, activating a client first when the slot is empty.
    /// Returns the activation failure, if any, without calling f.
    template <typename F>
    platform::Status with_client(F&& f) const;
    /// Takes the client out of the slot (activating one when empty); the slot is left empty.
    platform::Status take_client(std::shared_ptr<platform::AudioClient>& out) const;

  private:
    struct ClientSlot {
        std::mutex mutex;
        std::shared_ptr<platform::AudioClient> client;
    };
    std::shared_ptr<platform::AudioPlatform> m_platform;
    std::shared_ptr<platform::Device> m_device;
    std::shared_ptr<ClientSlot> m_slot;
};

/// One snapshot of the active endpoints of both data flows, in the backend's order.
class EndpointIter {
  public:
    EndpointIter(std::shared_ptr<platform::AudioPlatform> platform,
                 std::shared_ptr<platform::DeviceCollection> collection, std::uint32_t count);
    /// The next endpoint, or none after the last.
    std::optional<AudioEndpoint> next();
    [[nodiscard]] std::uint32_t count() const { return m_count; }

  private:
    std::shared_ptr<platform::AudioPlatform> m_platform;
    std::shared_ptr<platform::DeviceCollection> m_collection;
    std::uint32_t m_count = 0;
    std::uint32_t m_next = 0;
};

/// All active endpoints; BackendError when the sound server cannot be asked.
std::expected<EndpointIter, BackendError> list_endpoints();
/// The default capture endpoint; none when there is none or the server cannot be asked. On
/// PulseAudio a default source that is a monitor counts as none.
std::optional<AudioEndpoint> default_input_endpoint();
/// The default render endpoint; none when there is none or the server cannot be asked.
std::optional<AudioEndpoint> default_output_endpoint();

/// Counts the changes of the default endpoints that the sound server reports from its making on
/// (also across a restart of the server); unregisters when destroyed. Thread: any.
class DefaultEndpointWatch {
  public:
    /// None when the backend cannot report changes.
    static std::unique_ptr<DefaultEndpointWatch> start();
    ~DefaultEndpointWatch();
    DefaultEndpointWatch(const DefaultEndpointWatch&) = delete;
    DefaultEndpointWatch& operator=(const DefaultEndpointWatch&) = delete;

    [[nodiscard]] std::uint64_t changes() const;

  private:
    struct Client;
    DefaultEndpointWatch(std::shared_ptr<platform::DeviceEnumerator> enumerator,
                         std::shared_ptr<Client> client);
    std::shared_ptr<platform::DeviceEnumerator> m_enumerator;
    std::shared_ptr<Client> m_client;
};

/// Data flow is capture. False when it cannot be read.
bool supports_input(const AudioEndpoint& endpoint);
/// Data flow is render. False when it cannot be read.
bool supports_output(const AudioEndpoint& endpoint);

/// Default format of a capture endpoint; StreamTypeUnsupported on a render endpoint.
std::expected<DeviceFormat, MixFormatError> input_mix_format(const AudioEndpoint& endpoint);
/// Default format of a render endpoint; StreamTypeUnsupported on a capture endpoint.
std::expected<DeviceFormat, MixFormatError> output_mix_format(const AudioEndpoint& endpoint);

/// Converts a mix format to a DeviceFormat; none for formats outside the supported table.
std::optional<DeviceFormat> device_format_from_wave(const platform::WaveFormat& format);

template <typename F>
platform::Status AudioEndpoint::with_client(F&& f) const {
    std::lock_guard lock(m_slot->mutex);
    if (!m_slot->client) {
        platform::Status status = m_device->activate(m_slot->client);
        if (status.failed()) {
            m_slot->client.reset();
            return status;
        }
    }
    return std::forward<F>(f)(*m_slot->client);
}

}  // namespace ravlin::device
