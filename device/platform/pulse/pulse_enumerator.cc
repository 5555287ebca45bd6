/*
 * Answers device queries for the PulseAudio backend from one snapshot per call. take_snapshot
 * sends the server-info, source, sink and module requests together on the enumerator's connection,
 * counts replies still pending, waits for all of them, then drops placeholder sinks.
 * enum_audio_endpoints and get_default_audio_endpoint filter that snapshot into PulseCollection
 * and PulseDevice objects, which keep the enumerator alive through shared pointers. connection()
 * reuses or replaces the connection, holding off for a quiet period after a time-out, and
 * subscribes it so server changes reach the registered clients through tell_clients.
 */
#include "device/platform/pulse/pulse_enumerator.h"

#include <algorithm>
#include <string_view>
#include <vector>

#include "device/utf16.h"

namespace ravlin::device::platform {
namespace {

// The reply callbacks fill it on the loop thread and the waiting thread reads it; both hold the
// loop lock.
struct Snapshot {
    std::vector<PulseDeviceInfo> sources;
    std::vector<PulseDeviceInfo> sinks;
    std::string default_source;
    std::string default_sink;
    std::vector<std::uint32_t> always_sink_modules;  // indices of loaded module-always-sink
    int pending = 0;                                 // list operations not at their end yet
    pa_threaded_mainloop* loop = nullptr;
};

// Null strings from the server become empty. A source whose monitor_of_sink is a real index is a
// sink's monitor, which callers leave out as a capture device.
PulseDeviceInfo info_of(const pa_source_info& source) {
    return {source.name ? source.name : "",
            source.description ? source.description : "",
            DataFlow::kCapture,
            source.sample_spec.rate,
            source.sample_spec.channels,
            {},
            source.monitor_of_sink != PA_INVALID_INDEX,
            source.owner_module};
}

// A sink carries its monitor source's name; is_monitor is false for every sink.
PulseDeviceInfo info_of(const pa_sink_info& sink) {
    return {sink.name ? sink.name : "",
            sink.description ? sink.description : "",
            DataFlow::kRender,
            sink.sample_spec.rate,
            sink.sample_spec.channels,
            sink.monitor_source_name ? sink.monitor_source_name : "",
            false,
            sink.owner_module};
}

// The sink that module-always-sink keeps while no real output exists ("auto_null", "Dummy
// Output") is a placeholder, not a device.
constexpr std::string_view kAlwaysSinkModule = "module-always-sink";
constexpr std::string_view kPlaceholderSinkName = "auto_null";

// Example: module-always-sink loaded as module 7 makes any sink with owner_module 7 a placeholder,
// whatever its name; a sink named auto_null is one even when no such module is listed.
bool is_placeholder_sink(const PulseDeviceInfo& sink, const std::vector<std::uint32_t>& modules) {
    return sink.name == kPlaceholderSinkName ||
           std::ranges::find(modules, sink.owner_module) != modules.end();
}

// The waiting thread sleeps in the loop's wait; every answer wakes it with the loop's signal.
// A source or sink list answer goes to the snapshot's list named by `List`.
template <class Info, std::vector<PulseDeviceInfo> Snapshot::*List>
void on_device(pa_context*, const Info* info, int eol, void* userdata) {
    auto* snapshot = static_cast<Snapshot*>(userdata);
    // The end-of-list call carries no info and settles one pending request; the signal follows
    // every call so the waiting thread checks pending again.
    if (eol) {
        --snapshot->pending;
    } else if (info) {
        (snapshot->*List).push_back(info_of(*info));
    }
    pa_threaded_mainloop_signal(snapshot->loop, 0);
}

// Only the indices of module-always-sink instances are kept; every other module is skipped.
void on_module(pa_context*, const pa_module_info* info, int eol, void* userdata) {
    auto* snapshot = static_cast<Snapshot*>(userdata);
    if (eol) {
        --snapshot->pending;
    } else if (info && info->name && info->name == kAlwaysSinkModule) {
        snapshot->always_sink_modules.push_back(info->index);
    }
    pa_threaded_mainloop_signal(snapshot->loop, 0);
}

void on_server(pa_context*, const pa_server_info* info, void* userdata) {
    auto* snapshot = static_cast<Snapshot*>(userdata);
    if (info) {
        snapshot->default_source = info->default_source_name ? info->default_source_name : "";
        snapshot->default_sink = info->default_sink_name ? info->default_sink_name : "";
    }
    // The server-info request has a single reply and no end-of-list call, so it settles its
    // pending count here, even when info is null.
    --snapshot->pending;
    pa_threaded_mainloop_signal(snapshot->loop, 0);
}

// finished turns true at end-of-list; found stays empty when the server answered without an entry
// for the name.
struct Lookup {
    std::optional<PulseDeviceInfo> found;
    bool finished = false;
    pa_threaded_mainloop* loop = nullptr;
};

// The answer to a source or sink looked up by name.
template <class Info>
void on_lookup(pa_context*, const Info* info, int eol, void* userdata) {
    auto* lookup = static_cast<Lookup*>(userdata);
    if (eol) {
        lookup->finished = true;
    } else if (info) {
        lookup->found = info_of(*info);
    }
    pa_threaded_mainloop_signal(lookup->loop, 0);
}

class PulsePropertyStore final : public PropertyStore {
  public:
    explicit PulsePropertyStore(const PulseDeviceInfo& info)
        : m_description(info.description), m_name(info.name) {}

    // Unknown keys and empty strings still give kOk with an empty variant. The friendly name is
    // the server's unique name, not its description. Example: "Mic" becomes four UTF-16 units, the
    // last a terminating zero.
    Status get_value(const PropertyKey& key, PropVariant& out) override {
        out = PropVariant{};
        const std::string* text = nullptr;
        if (key == kPkeyDeviceDeviceDesc && !m_description.empty()) text = &m_description;
        if (key == kPkeyDeviceFriendlyName && !m_name.empty()) text = &m_name;
        if (text) {
            const std::u16string units = utf8_to_utf16(*text);
            out.vt = kVtLpwstr;
            out.text.assign(units.begin(), units.end());
            out.text.push_back(u'\0');
        }
        return StatusCode::kOk;
    }

  private:
    std::string m_description;
    std::string m_name;
};

class PulseDevice final : public Device {
  public:
    PulseDevice(std::shared_ptr<PulseEnumerator> enumerator, PulseDeviceInfo info)
        : m_enumerator(std::move(enumerator)), m_info(std::move(info)) {}

    // Always succeeds; the client gets the enumerator and the info as taken in the snapshot.
    Status activate(std::shared_ptr<AudioClient>& out) override {
        out = make_pulse_audio_client(m_enumerator, m_info);
        return StatusCode::kOk;
    }

    Status open_property_store(std::shared_ptr<PropertyStore>& out) override {
        out = std::make_shared<PulsePropertyStore>(m_info);
        return StatusCode::kOk;
    }

    Status get_data_flow(DataFlow& out) override {
        out = m_info.flow;
        return StatusCode::kOk;
    }

  private:
    std::shared_ptr<PulseEnumerator> m_enumerator;
    PulseDeviceInfo m_info;
};

class PulseCollection final : public DeviceCollection {
  public:
    PulseCollection(std::shared_ptr<PulseEnumerator> enumerator,
                    std::vector<PulseDeviceInfo> devices)
        : m_enumerator(std::move(enumerator)), m_devices(std::move(devices)) {}

    Status get_count(std::uint32_t& out) override {
        out = static_cast<std::uint32_t>(m_devices.size());
        return StatusCode::kOk;
    }

    // Valid indices run from 0 to get_count minus 1; each call builds a new PulseDevice from a
    // copy of the stored info.
    Status item(std::uint32_t index, std::shared_ptr<Device>& out) override {
        if (index >= m_devices.size()) return StatusCode::kInvalidArg;
        out = std::make_shared<PulseDevice>(m_enumerator, m_devices[index]);
        return StatusCode::kOk;
    }

  private:
    std::shared_ptr<PulseEnumerator> m_enumerator;
    std::vector<PulseDeviceInfo> m_devices;
};

Status take_snapshot(PulseEnumerator& enumerator, Snapshot& snapshot) {
    std::shared_ptr<PulseConnection> connection;
    if (Status s = enumerator.connection(connection); s.failed()) return s;
    // The lock is held for the whole snapshot, so the callbacks only run while this thread sleeps
    // inside wait.
    PulseConnection::Lock lock(*connection);
    pa_context* context = connection->context();
    snapshot.loop = connection->loop();
    // All four requests go out before any wait, so the server answers them in one round. A request
    // that could not start is left out of pending, and finish reports it through last_error.
    pa_operation* operations[] = {
        pa_context_get_server_info(context, on_server, &snapshot),
        pa_context_get_source_info_list(context, on_device<pa_source_info, &Snapshot::sources>,
                                        &snapshot),
        pa_context_get_sink_info_list(context, on_device<pa_sink_info, &Snapshot::sinks>,
                                      &snapshot),
        pa_context_get_module_info_list(context, on_module, &snapshot),
    };
    Status status;
    for (pa_operation* operation : operations) {
        if (operation) ++snapshot.pending;
    }
    for (pa_operation* operation : operations) {
        // The predicate covers every request, so the first finish waits until all replies are in
        // and the later ones return at once. Only the first failure is kept, yet each operation is
        // still finished and unreferenced.
        Status step = connection->finish(lock, operation, [&] { return snapshot.pending == 0; });
        if (step.failed() && status.succeeded()) status = std::move(step);
    }
    // A finish can succeed through a DONE operation while pending is still above zero; such an
    // incomplete snapshot is reported as the context's error instead.
    if (status.succeeded() && snapshot.pending != 0) status = connection->last_error();
    // Placeholders are removed only from a complete snapshot.
    if (status.succeeded()) {
        std::erase_if(snapshot.sinks, [&](const PulseDeviceInfo& sink) {
            return is_placeholder_sink(sink, snapshot.always_sink_modules);
        });
    }
    return status;
}

}  // namespace

// m_mutex serialises callers, so only one of them connects at a time. A connection that is not
// ready but not stalled is replaced at once. Example: a wait runs out at time t; until t + 5 s
// every call returns kTimeout without asking the server, and the first call after that connects
// anew.
Status PulseEnumerator::connection(std::shared_ptr<PulseConnection>& out) {
    std::lock_guard guard(m_mutex);
    const auto now = std::chrono::steady_clock::now();
    if (m_connection) {
        PulseConnection::Lock lock(*m_connection);
        if (m_connection->ready() && !m_connection->stalled()) {
            out = m_connection;
            return StatusCode::kOk;
        }
        if (m_connection->stalled()) m_quiet_until = now + kPulseOperationTimeout;
    }
    // The old connection (if any) stays with the streams that use it until they are closed.
    m_connection.reset();
    // A server that has just let a wait run out is not asked again at once: every call would
    // wait out its own time-out on a stopped server.
    if (now < m_quiet_until) {
        return {StatusCode::kTimeout, "the sound server did not answer in time"};
    }
    std::shared_ptr<PulseConnection> fresh;
    // A connect that timed out also starts the quiet period, counted from its end; a refused
    // connect does not, so a restarted server is reached on the next call.
    if (Status s = PulseConnection::connect(fresh); s.failed()) {
        if (s.code == StatusCode::kTimeout) {
            m_quiet_until = std::chrono::steady_clock::now() + kPulseOperationTimeout;
        }
        return s;
    }
    {
        PulseConnection::Lock lock(*fresh);
        // Subscribed under the new connection's lock before it is published, so clients registered
        // earlier get change events from it.
        subscribe(fresh, lock);
    }
    m_connection = fresh;
    out = std::move(fresh);
    return StatusCode::kOk;
}

// m_clients_mutex is released before subscribing, which keeps the order m_mutex, loop lock,
// m_clients_mutex. The callback holds only a weak pointer, so a connection kept by streams does
// not keep the enumerator alive, and events after the enumerator is gone are dropped.
void PulseEnumerator::subscribe(const std::shared_ptr<PulseConnection>& connection,
                                const PulseConnection::Lock& lock) {
    {
        std::lock_guard guard(m_clients_mutex);
        if (m_clients.empty()) return;
    }
    std::weak_ptr<PulseEnumerator> self = weak_from_this();
    connection->subscribe_server_changes(lock, [self] {
        if (auto enumerator = self.lock()) enumerator->tell_clients();
    });
}

// Runs on the loop thread with the loop lock held; each client is called while m_clients_mutex is
// held.
void PulseEnumerator::tell_clients() {
    std::lock_guard guard(m_clients_mutex);
    for (const auto& client : m_clients) client->on_default_device_changed();
}

// The client is stored before connecting, so a connection made inside connection() subscribes
// already and the later subscribe call does nothing. An unreachable server is no failure here.
Status PulseEnumerator::register_endpoint_notification_callback(
    std::shared_ptr<EndpointNotificationClient> client) {
    if (!client) return StatusCode::kInvalidArg;
    {
        std::lock_guard guard(m_clients_mutex);
        m_clients.push_back(std::move(client));
    }
    // A server out of reach now: the next connection subscribes.
    std::shared_ptr<PulseConnection> current;
    if (connection(current).failed()) return StatusCode::kOk;
    PulseConnection::Lock lock(*current);
    subscribe(current, lock);
    return StatusCode::kOk;
}

// Removes every entry equal to this pointer. The connection's subscription stays, and with no
// clients left tell_clients calls nobody.
void PulseEnumerator::unregister_endpoint_notification_callback(
    const std::shared_ptr<EndpointNotificationClient>& client) {
    std::lock_guard guard(m_clients_mutex);
    std::erase(m_clients, client);
}

// A found entry wins over any status from finish. Otherwise a failed context gives its error, a
// time-out stays kTimeout, and a completed answer without the entry means the name is unknown.
Status PulseEnumerator::lookup(const std::shared_ptr<PulseConnection>& connection, DataFlow flow,
                               const std::string& name, PulseDeviceInfo& out) {
    PulseConnection::Lock lock(*connection);
    Lookup lookup;
    lookup.loop = connection->loop();
    pa_operation* operation =
        flow == DataFlow::kCapture
            ? pa_context_get_source_info_by_name(connection->context(), name.c_str(),
                                                 on_lookup<pa_source_info>, &lookup)
            : pa_context_get_sink_info_by_name(connection->context(), name.c_str(),
                                               on_lookup<pa_sink_info>, &lookup);
    Status status = connection->finish(lock, operation, [&] { return lookup.finished; });
    if (lookup.found) {
        out = *lookup.found;
        return StatusCode::kOk;
    }
    if (!connection->ready()) return connection->last_error();
    if (status.code == StatusCode::kTimeout) return status;
    // Answered without the device: the server does not know the name (any more).
    return {StatusCode::kDeviceInvalidated, "no source or sink named " + name};
}

Status PulseEnumerator::enum_audio_endpoints(DataFlow flow, std::uint32_t state_mask,
                                             std::shared_ptr<DeviceCollection>& out) {
    // Only the active bit is checked; every other bit of state_mask is ignored.
    if ((state_mask & kDeviceStateActive) == 0) return StatusCode::kInvalidArg;
    Snapshot snapshot;
    if (Status s = take_snapshot(*this, snapshot); s.failed()) return s;
    std::vector<PulseDeviceInfo> devices;
    // kCapture and kAll take the sources that are not monitors, and kRender and kAll take the
    // sinks; kAll lists sources first.
    if (flow != DataFlow::kRender) {
        for (auto& source : snapshot.sources) {
            if (!source.is_monitor) devices.push_back(std::move(source));
        }
    }
    if (flow != DataFlow::kCapture) {
        for (auto& sink : snapshot.sinks) devices.push_back(std::move(sink));
    }
    out = std::make_shared<PulseCollection>(shared_from_this(), std::move(devices));
    return StatusCode::kOk;
}

// The role is ignored. A default that the snapshot lacks gives kNotFound, for example an auto_null
// sink erased as a placeholder, or a monitor set as the default source.
Status PulseEnumerator::get_default_audio_endpoint(DataFlow flow, Role,
                                                   std::shared_ptr<Device>& out) {
    if (flow == DataFlow::kAll) return StatusCode::kInvalidArg;
    Snapshot snapshot;
    if (Status s = take_snapshot(*this, snapshot); s.failed()) return s;
    const bool capture = flow == DataFlow::kCapture;
    const std::string& wanted = capture ? snapshot.default_source : snapshot.default_sink;
    for (const auto& device : capture ? snapshot.sources : snapshot.sinks) {
        // A monitor as default source is no microphone: there is no default input then.
        if (device.name == wanted && !device.is_monitor) {
            out = std::make_shared<PulseDevice>(shared_from_this(), device);
            return StatusCode::kOk;
        }
    }
    return StatusCode::kNotFound;
}

}  // namespace ravlin::device::platform
