#pragma once
// Internal to the PulseAudio backend: the enumerator, the devices of one snapshot, and the
// by-name lookups the audio client needs. Threads: any; calls block for at most the time bounds
// of pulse_connection.h.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "device/platform/core_audio.h"
#include "device/platform/pulse/pulse_connection.h"

namespace ravlin::device::platform {

/// What the backend knows of one source or sink.
struct PulseDeviceInfo {
    std::string name;  // the server's unique name of the source or sink
    std::string description;
    DataFlow flow = DataFlow::kCapture;
    std::uint32_t rate = 0;
    std::uint8_t channels = 0;
    std::string monitor_source;                // sinks: their monitor source
    bool is_monitor = false;                   // sources: the monitor of a sink
    std::uint32_t owner_module = 0xffffffffu;  // the module that made it (PA_INVALID_INDEX: none)
};

class PulseEnumerator final : public DeviceEnumerator,
                              public std::enable_shared_from_this<PulseEnumerator> {
  public:
    Status enum_audio_endpoints(DataFlow flow, std::uint32_t state_mask,
                                std::shared_ptr<DeviceCollection>& out) override;
    Status get_default_audio_endpoint(DataFlow flow, Role role,
                                      std::shared_ptr<Device>& out) override;
    /// Clients are told of every server change that the current connection reports; a new
    /// connection (after the server restarted) subscribes again.
    Status register_endpoint_notification_callback(
        std::shared_ptr<EndpointNotificationClient> client) override;
    void unregister_endpoint_notification_callback(
        const std::shared_ptr<EndpointNotificationClient>& client) override;

    /// The current connection, made afresh when there is none or the last one failed.
    Status connection(std::shared_ptr<PulseConnection>& out);
    /// Fresh information on one source (kCapture) or sink (kRender); kDeviceInvalidated when the
    /// server no longer has it.
    static Status lookup(const std::shared_ptr<PulseConnection>& connection, DataFlow flow,
                         const std::string& name, PulseDeviceInfo& out);

  private:
    // With the connection's lock held: subscribes it when clients wait for changes.
    void subscribe(const std::shared_ptr<PulseConnection>& connection,
                   const PulseConnection::Lock& lock);
    void tell_clients();

    std::mutex m_mutex;
    std::shared_ptr<PulseConnection> m_connection;
    // Until then calls answer kTimeout without asking the server (under m_mutex).
    std::chrono::steady_clock::time_point m_quiet_until{};
    // Taken last: after m_mutex and after a loop lock (the loop thread takes it in its callbacks),
    // never before either.
    std::mutex m_clients_mutex;
    std::vector<std::shared_ptr<EndpointNotificationClient>> m_clients;
};

/// The audio client of one device (pulse_audio_client.cc).
std::shared_ptr<AudioClient> make_pulse_audio_client(std::shared_ptr<PulseEnumerator> enumerator,
                                                     PulseDeviceInfo device);

}  // namespace ravlin::device::platform
