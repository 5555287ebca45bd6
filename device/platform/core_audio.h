#pragma once
// The core-audio layer: the few interfaces of a shared-mode endpoint API that the device layer
// uses (enumerator, collection, device, property store, audio client, capture client, clock),
// and the platform that provides them together with events and thread priority. Backends
// implement these (pulse/, scripted/); the device layer above validates its input before any
// call, so backends never see rate or channels 0.
//
// Threads: every method may be called from any thread unless its comment says otherwise. The
// capture client and the clock are used by one stream thread at a time. No method blocks for
// longer than the backend's time bound.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "device/platform/event.h"
#include "device/platform/status.h"
#include "device/platform/thread_priority.h"
#include "device/platform/wave_format.h"

namespace ravlin::device::platform {

enum class DataFlow { kRender, kCapture, kAll };
enum class Role { kConsole };
enum class ShareMode { kShared, kExclusive };

inline constexpr std::uint32_t kDeviceStateActive = 0x1;

// Stream flags of AudioClient::initialize.
inline constexpr std::uint32_t kStreamFlagsLoopback = 0x00020000;
inline constexpr std::uint32_t kStreamFlagsEventCallback = 0x00040000;
inline constexpr std::uint32_t kStreamFlagsSrcDefaultQuality = 0x08000000;
inline constexpr std::uint32_t kStreamFlagsAutoConvertPcm = 0x80000000;

// Buffer flags of CaptureClient::get_buffer.
inline constexpr std::uint32_t kBufferFlagsDataDiscontinuity = 0x1;
inline constexpr std::uint32_t kBufferFlagsSilent = 0x2;
inline constexpr std::uint32_t kBufferFlagsTimestampError = 0x4;

/// 100-nanosecond units per second, the unit of durations and clock positions.
inline constexpr std::uint64_t kHundredNanosPerSecond = 10'000'000;

struct PropertyKey {
    Guid fmtid;
    std::uint32_t pid = 0;
    friend constexpr bool operator==(const PropertyKey&, const PropertyKey&) = default;
};

inline constexpr Guid kDevicePropertiesFmtid{
    0xa45c254e, 0xdf1c, 0x4efd, {0x80, 0x20, 0x67, 0xd1, 0x46, 0xa8, 0x50, 0xe0}};
inline constexpr PropertyKey kPkeyDeviceDeviceDesc{kDevicePropertiesFmtid, 2};
inline constexpr PropertyKey kPkeyDeviceFriendlyName{kDevicePropertiesFmtid, 14};

// Property value types.
inline constexpr std::uint16_t kVtEmpty = 0;
inline constexpr std::uint16_t kVtUi4 = 19;
inline constexpr std::uint16_t kVtLpwstr = 31;
inline constexpr std::uint16_t kVtBlob = 65;

/// A property value. For kVtLpwstr the text is UTF-16 code units that should run to a zero unit;
/// the reader must not assume the zero is there, nor that the units are well formed.
struct PropVariant {
    std::uint16_t vt = kVtEmpty;
    std::vector<char16_t> text;
    std::uint32_t ui4 = 0;
};

class PropertyStore {
  public:
    virtual ~PropertyStore() = default;
    /// A key the device lacks gives kOk with an empty value.
    virtual Status get_value(const PropertyKey& key, PropVariant& out) = 0;
};

/// One packet of the capture client. data points into the backend's buffer and is valid until
/// release_buffer.
struct CapturePacket {
    const std::byte* data = nullptr;
    std::uint32_t frames = 0;
    std::uint32_t flags = 0;
    std::uint64_t qpc_position = 0;  // capture instant of the first frame, 100 ns, monotonic
};

class CaptureClient {
  public:
    virtual ~CaptureClient() = default;
    /// Frames in the next packet; 0 when the buffer is drained.
    virtual Status get_next_packet_size(std::uint32_t& frames) = 0;
    /// The next packet, or kBufferEmpty (a success code) when there is none.
    virtual Status get_buffer(CapturePacket& out) = 0;
    virtual Status release_buffer(std::uint32_t frames) = 0;
};

class AudioClock {
  public:
    virtual ~AudioClock() = default;
    /// Device position and the monotonic clock reading at which it was taken, both in 100 ns.
    virtual Status get_position(std::uint64_t& device_position, std::uint64_t& qpc_position) = 0;
};

class AudioClient {
  public:
    virtual ~AudioClient() = default;
    virtual Status get_mix_format(WaveFormat& out) = 0;
    /// buffer_duration and periodicity in 100 ns; 0 lets the backend choose.
    virtual Status initialize(ShareMode mode, std::uint32_t stream_flags,
                              std::int64_t buffer_duration, std::int64_t periodicity,
                              const WaveFormat& format) = 0;
    /// The event the client signals whenever a packet is ready, and when the stream dies.
    virtual Status set_event_handle(std::shared_ptr<Event> event) = 0;
    virtual Status get_capture_client(std::shared_ptr<CaptureClient>& out) = 0;
    virtual Status get_audio_clock(std::shared_ptr<AudioClock>& out) = 0;
    virtual Status start() = 0;
};

class Device {
  public:
    virtual ~Device() = default;
    virtual Status activate(std::shared_ptr<AudioClient>& out) = 0;
    virtual Status open_property_store(std::shared_ptr<PropertyStore>& out) = 0;
    /// Stands for the endpoint interface query plus its data-flow read.
    virtual Status get_data_flow(DataFlow& out) = 0;
};

class DeviceCollection {
  public:
    virtual ~DeviceCollection() = default;
    virtual Status get_count(std::uint32_t& out) = 0;
    virtual Status item(std::uint32_t index, std::shared_ptr<Device>& out) = 0;
};

/// Told when the server's default endpoints may have changed. Called on the backend's own thread:
/// must not block, lock for long or call back into the layer.
class EndpointNotificationClient {
  public:
    virtual ~EndpointNotificationClient() = default;
    virtual void on_default_device_changed() = 0;
};

class DeviceEnumerator {
  public:
    virtual ~DeviceEnumerator() = default;
    /// Adds a client, told until it is unregistered; fails when the backend cannot tell.
    virtual Status register_endpoint_notification_callback(
        std::shared_ptr<EndpointNotificationClient> /*client*/) {
        return {StatusCode::kFail, "this backend does not report device changes"};
    }
    virtual void unregister_endpoint_notification_callback(
        const std::shared_ptr<EndpointNotificationClient>& /*client*/) {}
    /// A snapshot of the endpoints of that data flow in the given states.
    virtual Status enum_audio_endpoints(DataFlow flow, std::uint32_t state_mask,
                                        std::shared_ptr<DeviceCollection>& out) = 0;
    /// kNotFound when there is no default endpoint of that data flow.
    virtual Status get_default_audio_endpoint(DataFlow flow, Role role,
                                              std::shared_ptr<Device>& out) = 0;
};

/// What a backend provides: its enumerator (one per platform, made on first use) and the
/// facilities a stream needs. The defaults of create_event and set_current_thread_priority are the
/// real Linux ones; the scripted backend overrides them to inject failures and record calls.
class AudioPlatform {
  public:
    virtual ~AudioPlatform() = default;
    virtual std::shared_ptr<DeviceEnumerator> device_enumerator() = 0;
    virtual Status create_event(std::shared_ptr<Event>& out) { return Event::create(out); }
    virtual Status set_current_thread_priority(ThreadPriority priority) {
        return platform::set_current_thread_priority(priority);
    }
};

}  // namespace ravlin::device::platform
