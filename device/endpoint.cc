/*
 * Turns the active audio platform's device objects into endpoint handles, and covers enumeration
 * snapshots, default capture and render lookup, data-flow checks, display names, mix formats and a
 * counter of default-device changes. Every backend call returns a platform Status, which is
 * translated here into an empty optional or an expected holding BackendError or MixFormatError.
 * Copies of an AudioEndpoint share one mutex-guarded client slot. mix_format fills that slot
 * through with_client and leaves the client there, and take_client hands it out and empties the
 * slot, activating a new client when the slot is already empty. mix_format relies on
 * device_format_from_wave to map the backend's wave format onto a DeviceFormat.
 */
#include "device/endpoint.h"

#include <algorithm>
#include <atomic>

#include "common/log.h"
#include "common/log_targets.h"
#include "device/audio_backend.h"
#include "device/utf16.h"

namespace ravlin::device {

using platform::Status;
using platform::StatusCode;

namespace {

// Upper bound on how far the text is searched for its terminating zero. Text with no zero within
// the first 32,768 UTF-16 units counts as absent.
constexpr std::size_t kMaxPropertyUnits = 32'768;

auto& device_log() { return log::logger(log::target::kDevice); }

// Used only on the mix-format query. Activation failures are tested for kDeviceInvalidated alone.
bool is_device_gone(const Status& status) {
    return status.code == StatusCode::kDeviceInvalidated || status.code == StatusCode::kDeviceInUse;
}

// A failed read, a value of another type or a text without its terminating zero counts as absent.
std::optional<std::string> read_string_property(platform::PropertyStore& store,
                                                const platform::PropertyKey& key) {
    platform::PropVariant value;
    // Any failed read or a type other than kVtLpwstr gives none, so name() moves on to its next
    // property.
    if (store.get_value(key, value).failed() || value.vt != platform::kVtLpwstr) {
        return std::nullopt;
    }
    const std::size_t limit = std::min(value.text.size(), kMaxPropertyUnits);
    const auto end = std::find(value.text.begin(),
                               value.text.begin() + static_cast<std::ptrdiff_t>(limit), u'\0');
    // For u"Mic\0", size 4, the zero is found at index 3 and "Mic" is converted. For u"Mic" with
    // no zero, end equals the limit and the result is none.
    if (end == value.text.begin() + static_cast<std::ptrdiff_t>(limit)) return std::nullopt;
    return utf16_to_utf8(
        std::u16string_view(value.text.data(), static_cast<std::size_t>(end - value.text.begin())));
}

// Logs the failure and returns none. An empty optional never compares equal to a flow, so
// supports_input and supports_output then yield false.
std::optional<platform::DataFlow> data_flow_of(const AudioEndpoint& endpoint) {
    platform::DataFlow flow{};
    const Status status = endpoint.device()->get_data_flow(flow);
    if (status.failed()) {
        device_log().warn("could not get endpoint data_flow: {}", platform::describe(status));
        return std::nullopt;
    }
    return flow;
}

std::expected<DeviceFormat, MixFormatError> mix_format(const AudioEndpoint& endpoint,
                                                       platform::DataFlow wanted) {
    platform::DataFlow flow{};
    // The data flow is checked first, so asking for the wrong direction fails with
    // stream_type_unsupported without activating a client.
    if (const Status status = endpoint.device()->get_data_flow(flow); status.failed()) {
        return std::unexpected(MixFormatError::backend(platform::describe(status)));
    }
    if (flow != wanted) return std::unexpected(MixFormatError::stream_type_unsupported());

    platform::WaveFormat wave;
    Status format_status;
    // The lambda always returns OK, so activation reports only activation failures, and the
    // mix-format result travels separately in format_status. The activated client stays in the
    // slot for a later stream open.
    const Status activation = endpoint.with_client([&](platform::AudioClient& client) {
        format_status = client.get_mix_format(wave);
        return Status{};
    });
    if (activation.failed()) {
        if (activation.code == StatusCode::kDeviceInvalidated) {
            return std::unexpected(MixFormatError::device_gone());
        }
        return std::unexpected(MixFormatError::backend(platform::describe(activation)));
    }
    if (format_status.failed()) {
        if (is_device_gone(format_status)) return std::unexpected(MixFormatError::device_gone());
        return std::unexpected(MixFormatError::backend(platform::describe(format_status)));
    }
    auto format = device_format_from_wave(wave);
    // A format outside the supported table is reported the same way as a wrong data flow.
    if (!format) return std::unexpected(MixFormatError::stream_type_unsupported());
    return *format;
}

std::optional<AudioEndpoint> default_endpoint(platform::DataFlow flow) {
    auto platform = audio_platform();
    std::shared_ptr<platform::Device> device;
    const Status status = platform->device_enumerator()->get_default_audio_endpoint(
        flow, platform::Role::kConsole, device);
    // A call that succeeds but hands back no device also counts as no default.
    if (status.failed() || !device) return std::nullopt;
    return AudioEndpoint(std::move(platform), std::move(device));
}

}  // namespace

// Each endpoint built here gets a fresh slot, and only its copies share that slot.
AudioEndpoint::AudioEndpoint(std::shared_ptr<platform::AudioPlatform> platform,
                             std::shared_ptr<platform::Device> device)
    : m_platform(std::move(platform)),
      m_device(std::move(device)),
      m_slot(std::make_shared<ClientSlot>()) {}

std::expected<std::string, BackendError> AudioEndpoint::name() const {
    std::shared_ptr<platform::PropertyStore> store;
    // A null store after a successful call is also an error. Its message then describes the
    // success status.
    if (const Status status = m_device->open_property_store(store); status.failed() || !store) {
        return std::unexpected(
            BackendError{"could not open property store: " + platform::describe(status)});
    }
    // The description comes first; the friendly name is used only when the description is absent
    // under read_string_property's rules.
    if (auto description = read_string_property(*store, platform::kPkeyDeviceDeviceDesc)) {
        return std::move(*description);
    }
    if (auto friendly = read_string_property(*store, platform::kPkeyDeviceFriendlyName)) {
        return std::move(*friendly);
    }
    return std::unexpected(BackendError{"failed to retrieve device name"});
}

platform::Status AudioEndpoint::take_client(std::shared_ptr<platform::AudioClient>& out) const {
    std::lock_guard lock(m_slot->mutex);
    if (!m_slot->client) {
        // Activates straight into out and leaves the slot empty. On failure out is reset, so the
        // caller never holds a partly set client.
        const Status status = m_device->activate(out);
        if (status.failed()) out.reset();
        return status;
    }
    out = std::move(m_slot->client);
    // The next with_client or take_client on any copy will activate a new client.
    m_slot->client.reset();
    return StatusCode::kOk;
}

EndpointIter::EndpointIter(std::shared_ptr<platform::AudioPlatform> platform,
                           std::shared_ptr<platform::DeviceCollection> collection,
                           std::uint32_t count)
    : m_platform(std::move(platform)), m_collection(std::move(collection)), m_count(count) {}

// m_next is advanced before the item is checked, so a failing index is not retried. The loop
// returns none once all m_count indices have been tried.
std::optional<AudioEndpoint> EndpointIter::next() {
    while (m_next < m_count) {
        std::shared_ptr<platform::Device> device;
        const Status status = m_collection->item(m_next++, device);
        if (status.succeeded() && device) return AudioEndpoint(m_platform, std::move(device));
        // A device that vanished from the snapshot is skipped rather than ending the process.
        device_log().warn("could not read endpoint {} of the collection: {}", m_next - 1,
                          platform::describe(status));
    }
    return std::nullopt;
}

std::expected<EndpointIter, BackendError> list_endpoints() {
    auto platform = audio_platform();
    std::shared_ptr<platform::DeviceCollection> collection;
    // Lists both data flows, active devices only.
    Status status = platform->device_enumerator()->enum_audio_endpoints(
        platform::DataFlow::kAll, platform::kDeviceStateActive, collection);
    if (status.failed() || !collection) {
        return std::unexpected(BackendError{platform::describe(status)});
    }
    std::uint32_t count = 0;
    status = collection->get_count(count);
    if (status.failed()) return std::unexpected(BackendError{platform::describe(status)});
    // The count is read once here and the iterator never refreshes it.
    return EndpointIter(std::move(platform), std::move(collection), count);
}

std::optional<AudioEndpoint> default_input_endpoint() {
    return default_endpoint(platform::DataFlow::kCapture);
}
std::optional<AudioEndpoint> default_output_endpoint() {
    return default_endpoint(platform::DataFlow::kRender);
}

// A notification only increments the counter, and changes() reads it with relaxed ordering.
struct DefaultEndpointWatch::Client final : platform::EndpointNotificationClient {
    std::atomic<std::uint64_t> changes{0};
    void on_default_device_changed() override { changes.fetch_add(1, std::memory_order_relaxed); }
};

DefaultEndpointWatch::DefaultEndpointWatch(std::shared_ptr<platform::DeviceEnumerator> enumerator,
                                           std::shared_ptr<Client> client)
    : m_enumerator(std::move(enumerator)), m_client(std::move(client)) {}

std::unique_ptr<DefaultEndpointWatch> DefaultEndpointWatch::start() {
    auto enumerator = endpoint_enumerator();
    auto client = std::make_shared<Client>();
    // The client is shared, so the enumerator and the watch both hold the one object that the
    // destructor later unregisters.
    if (enumerator->register_endpoint_notification_callback(client).failed()) return nullptr;
    // new is used instead of make_unique because the constructor is private.
    return std::unique_ptr<DefaultEndpointWatch>(
        new DefaultEndpointWatch(std::move(enumerator), std::move(client)));
}

DefaultEndpointWatch::~DefaultEndpointWatch() {
    m_enumerator->unregister_endpoint_notification_callback(m_client);
}

std::uint64_t DefaultEndpointWatch::changes() const {
    return m_client->changes.load(std::memory_order_relaxed);
}

bool supports_input(const AudioEndpoint& endpoint) {
    return data_flow_of(endpoint) == platform::DataFlow::kCapture;
}

bool supports_output(const AudioEndpoint& endpoint) {
    return data_flow_of(endpoint) == platform::DataFlow::kRender;
}

std::expected<DeviceFormat, MixFormatError> input_mix_format(const AudioEndpoint& endpoint) {
    return mix_format(endpoint, platform::DataFlow::kCapture);
}

std::expected<DeviceFormat, MixFormatError> output_mix_format(const AudioEndpoint& endpoint) {
    return mix_format(endpoint, platform::DataFlow::kRender);
}

// Plain PCM covers only 8 and 16 bits and plain float only 32, while the extensible form adds 24-,
// 32- and 64-bit integers. Plain PCM at 24 bits gives none, but extensible PCM at 24 bits gives
// I24.
std::optional<DeviceFormat> device_format_from_wave(const platform::WaveFormat& format) {
    // A format of no channels or no frames cannot be opened; treat it like any unsupported one.
    if (format.channels == 0 || format.samples_per_sec == 0) return std::nullopt;
    std::optional<SampleType> type;
    switch (format.format_tag) {
        case platform::kWaveFormatPcm:
            // 8-bit PCM maps to the unsigned type, 16-bit to the signed one.
            if (format.bits_per_sample == 8) type = SampleType::U8;
            if (format.bits_per_sample == 16) type = SampleType::I16;
            break;
        case platform::kWaveFormatIeeeFloat:
            if (format.bits_per_sample == 32) type = SampleType::F32;
            break;
        case platform::kWaveFormatExtensible:
            // Without its full extensible part the sub-format is not there to read.
            if (!format.has_extensible()) break;
            if (format.sub_format == platform::kSubtypePcm) {
                switch (format.bits_per_sample) {
                    case 8:
                        type = SampleType::U8;
                        break;
                    case 16:
                        type = SampleType::I16;
                        break;
                    case 24:
                        type = SampleType::I24;
                        break;
                    case 32:
                        type = SampleType::I32;
                        break;
                    case 64:
                        type = SampleType::I64;
                        break;
                    default:
                        break;
                }
            } else if (format.sub_format == platform::kSubtypeIeeeFloat &&
                       format.bits_per_sample == 32) {
                type = SampleType::F32;
            }
            break;
        default:
            break;
    }
    // Any tag, sub-format or bit depth left unmatched above leaves type empty.
    if (!type) return std::nullopt;
    // Channels and rate are copied unchanged; only the sample type comes from the table.
    return DeviceFormat{format.channels, format.samples_per_sec, *type};
}

}  // namespace ravlin::device
