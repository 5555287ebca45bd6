/*
 * Simulates a core-audio backend in memory for tests. ScriptedPlatform owns one shared State
 * holding device records, defaults and scripted failures. The enumerator, collections, devices and
 * audio clients each keep a pointer to that State and read it under its mutex, so changes the test
 * makes reach handles already given out. Initialising an audio client creates a ScriptedStream, a
 * fixed ring of packet slots that the test fills with push and the stream thread drains through
 * the capture client. Each stream counts the client, capture client and clock objects holding it,
 * and frees its event and slots when the last one goes away.
 */
#include "device/platform/scripted/scripted_platform.h"

#include <algorithm>
#include <cstring>

#include "device/utf16.h"

namespace ravlin::device::platform {

// Copies the UTF-16 text and appends a terminator, so "Mic" becomes four code units with u'\0'
// last; vt marks the value as a wide string.
PropVariant text_property(std::u16string_view text) {
    PropVariant value;
    value.vt = kVtLpwstr;
    value.text.assign(text.begin(), text.end());
    value.text.push_back(u'\0');
    return value;
}

// A frame is one 32-bit float per channel: 48000 Hz stereo gives block_align 8 and
// avg_bytes_per_sec 384000.
WaveFormat float_mix_format(std::uint32_t rate, std::uint16_t channels) {
    WaveFormat format;
    format.format_tag = kWaveFormatExtensible;
    format.channels = channels;
    format.samples_per_sec = rate;
    format.block_align = static_cast<std::uint16_t>(channels * 4);
    format.avg_bytes_per_sec = rate * format.block_align;
    format.bits_per_sample = 32;
    format.cb_size = kExtensibleSize;
    format.valid_bits_per_sample = 32;
    format.sub_format = kSubtypeIeeeFloat;
    return format;
}

namespace {

ScriptedDeviceSetup named_spec(std::string name, DataFlow flow, std::uint32_t rate,
                               std::uint16_t channels) {
    ScriptedDeviceSetup setup;
    // The description is built from name before name is moved into id; swapping these two lines
    // would describe the device with a moved-from string.
    setup.description = text_property(utf8_to_utf16(name));
    setup.id = std::move(name);
    setup.flow = flow;
    setup.mix_format = float_mix_format(rate, channels);
    return setup;
}

}  // namespace

// The name serves as both the device id and its description text; input and output differ only in
// the flow.
ScriptedDeviceSetup ScriptedDeviceSetup::input(std::string name, std::uint32_t rate,
                                               std::uint16_t channels) {
    return named_spec(std::move(name), DataFlow::kCapture, rate, channels);
}

ScriptedDeviceSetup ScriptedDeviceSetup::output(std::string name, std::uint32_t rate,
                                                std::uint16_t channels) {
    return named_spec(std::move(name), DataFlow::kRender, rate, channels);
}

// ---------------------------------------------------------------------------------------------
// ScriptedStream

ScriptedStream::ScriptedStream(InitializeCall call, Status start_status, std::size_t slots)
    : m_call(std::move(call)),
      m_start_status(std::move(start_status)),
      m_slots(std::max<std::size_t>(slots, 1)) {}

// Copies the event pointer under the lock and sets it after the lock is released, so callers must
// not hold m_mutex: push and fail_next call this only after their own lock scope ends, because a
// std::mutex cannot be locked twice by one thread.
void ScriptedStream::signal() {
    std::shared_ptr<Event> event;
    {
        std::lock_guard lock(m_mutex);
        event = m_event;
    }
    if (event) event->set();
}

bool ScriptedStream::push(std::span<const std::byte> bytes, std::uint32_t flags, std::uint64_t qpc,
                          std::chrono::milliseconds timeout) {
    {
        std::unique_lock lock(m_mutex);
        // Waits until a slot is free or the stream is closed (its slots are cleared when the last
        // object is released); a time-out returns false without queuing.
        if (!m_changed.wait_for(lock, timeout,
                                [&] { return m_slots.empty() || m_count < m_slots.size(); })) {
            return false;
        }
        if (m_slots.empty()) return false;  // the stream was closed
        // Ring buffer: the free slot follows the m_count queued ones, so with 4 slots, head 3 and
        // count 2 the packet goes into slot 1.
        Slot& slot = m_slots[(m_head + m_count) % m_slots.size()];
        slot.bytes.assign(bytes.begin(), bytes.end());  // reuses the slot's capacity
        // Frames are whole blocks of the initialised format, and any remainder is dropped (10
        // bytes at block_align 8 is 1 frame); the max avoids dividing by a zero block_align.
        const std::uint32_t align = std::max<std::uint32_t>(m_call.format.block_align, 1);
        slot.frames = static_cast<std::uint32_t>(bytes.size() / align);
        slot.flags = flags;
        slot.qpc = qpc;
        ++m_count;
        // m_pushed only grows; wait_drained compares it with the released packet count.
        ++m_pushed;
    }
    // Wakes the stream thread through its event; if no event was set, the packet is still queued
    // but nothing is woken.
    signal();
    return true;
}

bool ScriptedStream::push_silent(std::uint32_t frames, std::uint64_t qpc) {
    // Fills the packet with 0x7F so a reader that ignores kBufferFlagsSilent sees non-zero bytes;
    // it uses push's default time-out.
    std::vector<std::byte> garbage(std::size_t{frames} * m_call.format.block_align,
                                   std::byte{0x7F});
    return push(garbage, kBufferFlagsSilent, qpc);
}

void ScriptedStream::fail_next(Call call, Status status) {
    {
        std::lock_guard lock(m_mutex);
        // There is one pending failure per call kind; a second fail_next for the same kind
        // replaces the first if it has not been taken yet.
        m_failures[call] = std::move(status);
    }
    signal();
}

void ScriptedStream::set_clock_qpc(std::uint64_t qpc) {
    std::lock_guard lock(m_mutex);
    m_clock_qpc = qpc;
}

bool ScriptedStream::wait_started(std::chrono::milliseconds timeout) {
    std::unique_lock lock(m_mutex);
    // start() counts every call whatever status it returns, so a scripted start failure still
    // satisfies this wait.
    return m_changed.wait_for(lock, timeout, [&] { return m_start_calls > 0; });
}

bool ScriptedStream::wait_drained(std::chrono::milliseconds timeout) {
    std::unique_lock lock(m_mutex);
    // This is also true when nothing was pushed; both counters only grow, so a later push makes it
    // false again until that packet is released.
    return m_changed.wait_for(lock, timeout, [&] { return m_released_packets == m_pushed; });
}

bool ScriptedStream::wait_released(std::chrono::milliseconds timeout) {
    std::unique_lock lock(m_mutex);
    // The count is already 1 when the stream becomes visible through ScriptedPlatform::stream,
    // because initialize takes that reference before listing the stream.
    return m_changed.wait_for(lock, timeout, [&] { return m_live_objects == 0; });
}

int ScriptedStream::start_calls() const {
    std::lock_guard lock(m_mutex);
    return m_start_calls;
}

std::uint64_t ScriptedStream::frames_released() const {
    std::lock_guard lock(m_mutex);
    return m_frames_released;
}

bool ScriptedStream::has_event() const {
    std::lock_guard lock(m_mutex);
    return m_event != nullptr;
}

Status ScriptedStream::start() {
    std::lock_guard lock(m_mutex);
    // Failing calls count too; the notify wakes wait_started.
    ++m_start_calls;
    m_changed.notify_all();
    return m_start_status;
}

void ScriptedStream::set_event(std::shared_ptr<Event> event) {
    std::lock_guard lock(m_mutex);
    // Only stores the event; nothing is signalled until the next push or fail_next.
    m_event = std::move(event);
}

// Callers hold m_mutex; the failure is erased when taken, so it fires exactly once.
std::optional<Status> ScriptedStream::take_failure(Call call) {
    auto it = m_failures.find(call);
    if (it == m_failures.end()) return std::nullopt;
    Status status = std::move(it->second);
    m_failures.erase(it);
    return status;
}

Status ScriptedStream::next_packet_size(std::uint32_t& frames) {
    std::lock_guard lock(m_mutex);
    if (auto failure = take_failure(Call::kPacketSize)) return *failure;
    // A scripted get_buffer result is reached even without a packet.
    if (m_count > 0) {
        frames = m_slots[m_head].frames;
    } else {
        // Example: fail_next(kGetBuffer, s) on an empty queue makes this report 1 frame; the
        // following get_buffer returns s, and the next size query reports 0 again.
        frames = m_failures.contains(Call::kGetBuffer) ? 1 : 0;
    }
    return StatusCode::kOk;
}

Status ScriptedStream::get_buffer(CapturePacket& out) {
    std::lock_guard lock(m_mutex);
    if (auto failure = take_failure(Call::kGetBuffer)) return *failure;
    if (m_count == 0) return StatusCode::kBufferEmpty;
    const Slot& slot = m_slots[m_head];
    // The packet points into the head slot's bytes and stays queued; get_buffer returns the same
    // packet again until release_buffer advances the head.
    out = CapturePacket{slot.bytes.data(), slot.frames, slot.flags, slot.qpc};
    return StatusCode::kOk;
}

Status ScriptedStream::release_buffer(std::uint32_t frames) {
    std::lock_guard lock(m_mutex);
    if (auto failure = take_failure(Call::kRelease)) return *failure;
    // The released frame count must equal the head packet's, as in a get/release pair; on a
    // mismatch or an empty queue nothing is released.
    if (m_count == 0 || m_slots[m_head].frames != frames) return StatusCode::kInvalidArg;
    m_head = (m_head + 1) % m_slots.size();
    --m_count;
    ++m_released_packets;
    m_frames_released += frames;
    // Wakes a push waiting for a free slot, and wait_drained.
    m_changed.notify_all();
    return StatusCode::kOk;
}

Status ScriptedStream::position(std::uint64_t& device_position, std::uint64_t& qpc) {
    std::lock_guard lock(m_mutex);
    if (auto failure = take_failure(Call::kClock)) return *failure;
    // The max guards against a zero rate in the initialised format.
    const std::uint32_t rate = std::max<std::uint32_t>(m_call.format.samples_per_sec, 1);
    // The position is in 100 ns units derived from released frames: 48000 frames at 48000 Hz give
    // kHundredNanosPerSecond, one second; multiplying before dividing keeps sub-second precision.
    device_position = m_frames_released * kHundredNanosPerSecond / rate;
    // The qpc is whatever set_clock_qpc last stored and does not depend on the position.
    qpc = m_clock_qpc;
    return StatusCode::kOk;
}

void ScriptedStream::object_acquired() {
    std::lock_guard lock(m_mutex);
    // Each holder (the initialised audio client, every capture client and every clock) takes one
    // reference.
    ++m_live_objects;
}

void ScriptedStream::object_released() {
    std::lock_guard lock(m_mutex);
    if (--m_live_objects == 0) {
        // Like a released client, a closed stream gives back its event and buffers; what the test
        // inspects afterwards (the call, counters) stays.
        m_event.reset();
        // An empty slot vector marks the stream as closed, so push returns false instead of
        // waiting; the constructor's minimum of one slot keeps an open stream from looking closed.
        m_slots = {};
        m_head = m_count = 0;
    }
    // Notifies on every release so wait_released sees the count reach zero and a blocked push sees
    // that the stream closed.
    m_changed.notify_all();
}

// ---------------------------------------------------------------------------------------------
// Platform state and the scripted core-audio objects

namespace {

// Held by shared pointer in State and in every device, client and collection snapshot, so removal
// and update_device reach handles already given out; records are never erased.
struct DeviceRecord {
    ScriptedDeviceSetup setup;
    bool removed = false;
    // Both counters grow on every call, including calls that fail or reach a removed device.
    int activations = 0;
    int mix_format_reads = 0;
};

}  // namespace

struct ScriptedPlatform::State {
    mutable std::mutex mutex;
    std::vector<std::shared_ptr<DeviceRecord>> devices;
    std::map<DataFlow, std::string> defaults;
    Status enumeration_status;
    Status count_status;
    // item() reads this map on each call, so a failure at an index applies to every collection,
    // including ones created before it was scripted.
    std::map<std::uint32_t, Status> item_failures;
    int event_successes_left = -1;  // -1: no failure scripted
    Status event_failure;
    std::vector<ThreadPriority> priorities;
    // Every stream initialised so far, in order, until forget_streams; holding them keeps streams
    // inspectable after their clients are gone.
    std::vector<std::shared_ptr<ScriptedStream>> streams;
    // Read when a client initialises, so a change affects only streams created afterwards.
    std::size_t slots = 64;

    // Linear search that returns the first record with that id, removed ones included; with
    // duplicate ids the record added first wins.
    std::shared_ptr<DeviceRecord> find(std::string_view id) const {
        for (const auto& record : devices) {
            if (record->setup.id == id) return record;
        }
        return nullptr;
    }
};

namespace {

using State = ScriptedPlatform::State;

// Ties a stream reference to this object's lifetime; copying is deleted so each acquire is matched
// by exactly one release.
class StreamObject {
  public:
    explicit StreamObject(std::shared_ptr<ScriptedStream> stream) : m_stream(std::move(stream)) {
        m_stream->object_acquired();
    }
    ~StreamObject() { m_stream->object_released(); }
    StreamObject(const StreamObject&) = delete;
    StreamObject& operator=(const StreamObject&) = delete;

  protected:
    std::shared_ptr<ScriptedStream> m_stream;
};

// Forwards the three capture calls to the shared stream, which holds the queue and the scripted
// failures.
class ScriptedCaptureClient final : public CaptureClient, StreamObject {
  public:
    using StreamObject::StreamObject;
    Status get_next_packet_size(std::uint32_t& frames) override {
        return m_stream->next_packet_size(frames);
    }
    Status get_buffer(CapturePacket& out) override { return m_stream->get_buffer(out); }
    Status release_buffer(std::uint32_t frames) override {
        return m_stream->release_buffer(frames);
    }
};

// Reads the clock through the stream, so the position follows the frames released by the capture
// client.
class ScriptedClock final : public AudioClock, StreamObject {
  public:
    using StreamObject::StreamObject;
    Status get_position(std::uint64_t& device_position, std::uint64_t& qpc) override {
        return m_stream->position(device_position, qpc);
    }
};

// Holds no stream until initialize succeeds; until then every stream call returns kNotInitialized.
class ScriptedAudioClient final : public AudioClient {
  public:
    ScriptedAudioClient(std::shared_ptr<State> state, std::shared_ptr<DeviceRecord> record)
        : m_state(std::move(state)), m_record(std::move(record)) {}
    ScriptedAudioClient(const ScriptedAudioClient&) = delete;
    ScriptedAudioClient& operator=(const ScriptedAudioClient&) = delete;
    ~ScriptedAudioClient() override {
        // Gives back the reference taken in initialize; an uninitialised client took none.
        if (m_stream) m_stream->object_released();
    }

    Status get_mix_format(WaveFormat& out) override {
        std::lock_guard lock(m_state->mutex);
        // Removal is checked before the scripted status, so a removed device reports
        // kDeviceInvalidated even when a mix-format failure is also scripted.
        ++m_record->mix_format_reads;
        if (m_record->removed) return StatusCode::kDeviceInvalidated;
        if (m_record->setup.mix_format_status.failed()) return m_record->setup.mix_format_status;
        out = m_record->setup.mix_format;
        return StatusCode::kOk;
    }

    Status initialize(ShareMode mode, std::uint32_t stream_flags, std::int64_t buffer_duration,
                      std::int64_t periodicity, const WaveFormat& format) override {
        std::lock_guard lock(m_state->mutex);
        // A second initialize on the same client is refused whatever the device's state.
        if (m_stream) return StatusCode::kAlreadyInitialized;
        if (m_record->removed) return StatusCode::kDeviceInvalidated;
        if (m_record->setup.initialize_status.failed()) return m_record->setup.initialize_status;
        // Records the arguments exactly as given, for the test to inspect through
        // ScriptedStream::call().
        InitializeCall call{m_record->setup.id, mode,        stream_flags,
                            buffer_duration,    periodicity, format};
        // The start status and slot count are copied now; later update_device or set_stream_slots
        // calls do not change this stream.
        m_stream = std::make_shared<ScriptedStream>(std::move(call), m_record->setup.start_status,
                                                    m_state->slots);
        // Taken while the State mutex is held, so the lock order is State mutex, then stream
        // mutex; stream methods never take the State mutex.
        m_stream->object_acquired();
        // The platform's list keeps the stream reachable for the test even after this client is
        // destroyed.
        m_state->streams.push_back(m_stream);
        return StatusCode::kOk;
    }

    Status set_event_handle(std::shared_ptr<Event> event) override {
        if (!m_stream) return StatusCode::kNotInitialized;
        // Unlike the device calls, this step does not check removal; only the scripted status can
        // make it fail.
        if (Status s = spec_status(&ScriptedDeviceSetup::set_event_handle_status); s.failed()) {
            return s;
        }
        m_stream->set_event(std::move(event));
        return StatusCode::kOk;
    }

    Status get_capture_client(std::shared_ptr<CaptureClient>& out) override {
        if (!m_stream) return StatusCode::kNotInitialized;
        if (Status s = spec_status(&ScriptedDeviceSetup::capture_client_status); s.failed()) {
            return s;
        }
        // Each call makes a new capture client holding its own stream reference.
        out = std::make_shared<ScriptedCaptureClient>(m_stream);
        return StatusCode::kOk;
    }

    Status get_audio_clock(std::shared_ptr<AudioClock>& out) override {
        if (!m_stream) return StatusCode::kNotInitialized;
        if (Status s = spec_status(&ScriptedDeviceSetup::audio_clock_status); s.failed()) return s;
        out = std::make_shared<ScriptedClock>(m_stream);
        return StatusCode::kOk;
    }

    Status start() override {
        if (!m_stream) return StatusCode::kNotInitialized;
        // Runs without the State lock; the stream counts the call and returns the start status
        // fixed at initialize.
        return m_stream->start();
    }

  private:
    // Reads one status field through a member pointer under the State mutex, because update_device
    // may rewrite the setup concurrently.
    [[nodiscard]] Status spec_status(Status ScriptedDeviceSetup::*member) const {
        std::lock_guard lock(m_state->mutex);
        return m_record->setup.*member;
    }

    std::shared_ptr<State> m_state;
    std::shared_ptr<DeviceRecord> m_record;
    std::shared_ptr<ScriptedStream> m_stream;
};

// Holds copies of the property values made when the store was opened, so later update_device calls
// do not change a store that is already open.
class ScriptedPropertyStore final : public PropertyStore {
  public:
    ScriptedPropertyStore(std::optional<PropVariant> description,
                          std::optional<PropVariant> friendly, Status read_status)
        : m_description(std::move(description)),
          m_friendly(std::move(friendly)),
          m_read_status(std::move(read_status)) {}

    Status get_value(const PropertyKey& key, PropVariant& out) override {
        // A scripted read failure applies to every key.
        if (m_read_status.failed()) return m_read_status;
        // Cleared first, so a key other than the two handled ones, or an absent value, reads as an
        // empty PropVariant with kOk.
        out = PropVariant{};
        if (key == kPkeyDeviceDeviceDesc && m_description) out = *m_description;
        if (key == kPkeyDeviceFriendlyName && m_friendly) out = *m_friendly;
        return StatusCode::kOk;
    }

  private:
    std::optional<PropVariant> m_description;
    std::optional<PropVariant> m_friendly;
    Status m_read_status;
};

class ScriptedDevice final : public Device {
  public:
    ScriptedDevice(std::shared_ptr<State> state, std::shared_ptr<DeviceRecord> record)
        : m_state(std::move(state)), m_record(std::move(record)) {}

    // Each activation makes a fresh audio client sharing this device's record.
    Status activate(std::shared_ptr<AudioClient>& out) override {
        std::lock_guard lock(m_state->mutex);
        ++m_record->activations;
        if (m_record->removed) return StatusCode::kDeviceInvalidated;
        if (m_record->setup.activate_status.failed()) return m_record->setup.activate_status;
        out = std::make_shared<ScriptedAudioClient>(m_state, m_record);
        return StatusCode::kOk;
    }

    // Unlike activate, this does not check removal, so a removed device still opens its store.
    Status open_property_store(std::shared_ptr<PropertyStore>& out) override {
        std::lock_guard lock(m_state->mutex);
        const ScriptedDeviceSetup& setup = m_record->setup;
        if (setup.property_store_status.failed()) return setup.property_store_status;
        out = std::make_shared<ScriptedPropertyStore>(setup.description, setup.friendly_name,
                                                      setup.property_read_status);
        return StatusCode::kOk;
    }

    Status get_data_flow(DataFlow& out) override {
        std::lock_guard lock(m_state->mutex);
        if (m_record->setup.data_flow_status.failed()) return m_record->setup.data_flow_status;
        out = m_record->setup.flow;
        return StatusCode::kOk;
    }

  private:
    std::shared_ptr<State> m_state;
    std::shared_ptr<DeviceRecord> m_record;
};

// A fixed list of records captured at enumeration: devices added later are absent, and devices
// removed later stay listed but fail activation.
class ScriptedCollection final : public DeviceCollection {
  public:
    ScriptedCollection(std::shared_ptr<State> state,
                       std::vector<std::shared_ptr<DeviceRecord>> records)
        : m_state(std::move(state)), m_records(std::move(records)) {}

    Status get_count(std::uint32_t& out) override {
        std::lock_guard lock(m_state->mutex);
        // Counts the snapshot, not the current device list.
        if (m_state->count_status.failed()) return m_state->count_status;
        out = static_cast<std::uint32_t>(m_records.size());
        return StatusCode::kOk;
    }

    Status item(std::uint32_t index, std::shared_ptr<Device>& out) override {
        {
            std::lock_guard lock(m_state->mutex);
            // Scripted failures are checked before the range, so a failure at an index past the
            // end is returned instead of kInvalidArg.
            if (auto it = m_state->item_failures.find(index); it != m_state->item_failures.end()) {
                return it->second;
            }
        }
        if (index >= m_records.size()) return StatusCode::kInvalidArg;
        // Makes a new device wrapper on each call, sharing the record with every other wrapper of
        // that device.
        out = std::make_shared<ScriptedDevice>(m_state, m_records[index]);
        return StatusCode::kOk;
    }

  private:
    std::shared_ptr<State> m_state;
    std::vector<std::shared_ptr<DeviceRecord>> m_records;
};

class ScriptedEnumerator final : public DeviceEnumerator {
  public:
    explicit ScriptedEnumerator(std::shared_ptr<State> state) : m_state(std::move(state)) {}

    Status enum_audio_endpoints(DataFlow flow, std::uint32_t state_mask,
                                std::shared_ptr<DeviceCollection>& out) override {
        // The matching records are copied into a snapshot under the lock; the collection is built
        // after the lock is released.
        std::vector<std::shared_ptr<DeviceRecord>> snapshot;
        {
            std::lock_guard lock(m_state->mutex);
            if (m_state->enumeration_status.failed()) return m_state->enumeration_status;
            // Only the active bit is required; other bits in the mask are ignored, and a mask
            // without it is rejected.
            if ((state_mask & kDeviceStateActive) == 0) return StatusCode::kInvalidArg;
            for (const auto& record : m_state->devices) {
                // Removed devices are skipped; kAll matches both flows.
                if (!record->removed && (flow == DataFlow::kAll || record->setup.flow == flow)) {
                    snapshot.push_back(record);
                }
            }
        }
        out = std::make_shared<ScriptedCollection>(m_state, std::move(snapshot));
        return StatusCode::kOk;
    }

    // The role is ignored: each data flow has one default.
    Status get_default_audio_endpoint(DataFlow flow, Role, std::shared_ptr<Device>& out) override {
        std::lock_guard lock(m_state->mutex);
        if (m_state->enumeration_status.failed()) return m_state->enumeration_status;
        auto it = m_state->defaults.find(flow);
        if (it == m_state->defaults.end()) return StatusCode::kNotFound;
        auto record = m_state->find(it->second);
        // A default naming an unknown or removed id reads as no default.
        if (!record || record->removed) return StatusCode::kNotFound;
        out = std::make_shared<ScriptedDevice>(m_state, record);
        return StatusCode::kOk;
    }

  private:
    std::shared_ptr<State> m_state;
};

}  // namespace

// m_state is declared before m_enumerator, so it is constructed first and the enumerator receives
// the live State.
ScriptedPlatform::ScriptedPlatform()
    : m_state(std::make_shared<State>()),
      m_enumerator(std::make_shared<ScriptedEnumerator>(m_state)) {}

ScriptedPlatform::~ScriptedPlatform() = default;

// Ids are not checked for uniqueness; lookups by id find the first record added with that id.
void ScriptedPlatform::add_device(ScriptedDeviceSetup setup) {
    std::lock_guard lock(m_state->mutex);
    auto record = std::make_shared<DeviceRecord>();
    record->setup = std::move(setup);
    m_state->devices.push_back(std::move(record));
}

void ScriptedPlatform::update_device(std::string_view id,
                                     const std::function<void(ScriptedDeviceSetup&)>& change) {
    // The callback runs under the State mutex, so calling back into this platform from it would
    // lock the same std::mutex again; an unknown id does nothing.
    std::lock_guard lock(m_state->mutex);
    if (auto record = m_state->find(id)) change(record->setup);
}

void ScriptedPlatform::remove_device(std::string_view id) {
    std::lock_guard lock(m_state->mutex);
    // The record stays in the list, so its counters remain readable by id.
    if (auto record = m_state->find(id)) record->removed = true;
}

void ScriptedPlatform::set_default(DataFlow flow, std::optional<std::string> id) {
    std::lock_guard lock(m_state->mutex);
    if (id) {
        // Only the id is stored, and the device is looked up on each default request, so the
        // device may be added after this call.
        m_state->defaults[flow] = std::move(*id);
    } else {
        m_state->defaults.erase(flow);
    }
}

void ScriptedPlatform::fail_enumeration(Status status) {
    std::lock_guard lock(m_state->mutex);
    m_state->enumeration_status = std::move(status);
}

void ScriptedPlatform::fail_count(Status status) {
    std::lock_guard lock(m_state->mutex);
    m_state->count_status = std::move(status);
}

void ScriptedPlatform::fail_item(std::uint32_t index, Status status) {
    std::lock_guard lock(m_state->mutex);
    m_state->item_failures[index] = std::move(status);
}

void ScriptedPlatform::fail_event_creation(int successes, Status status) {
    std::lock_guard lock(m_state->mutex);
    m_state->event_successes_left = successes;
    m_state->event_failure = std::move(status);
}

int ScriptedPlatform::activations(std::string_view id) const {
    std::lock_guard lock(m_state->mutex);
    auto record = m_state->find(id);
    // An unknown id gives 0 rather than an error.
    return record ? record->activations : 0;
}

int ScriptedPlatform::mix_format_reads(std::string_view id) const {
    std::lock_guard lock(m_state->mutex);
    auto record = m_state->find(id);
    return record ? record->mix_format_reads : 0;
}

std::vector<ThreadPriority> ScriptedPlatform::priority_requests() const {
    std::lock_guard lock(m_state->mutex);
    // Returned by value as a snapshot of the requests so far.
    return m_state->priorities;
}

std::shared_ptr<ScriptedStream> ScriptedPlatform::stream(std::size_t index) const {
    std::lock_guard lock(m_state->mutex);
    // An out-of-range index gives nullptr, for example before any client was initialised.
    return index < m_state->streams.size() ? m_state->streams[index] : nullptr;
}

std::size_t ScriptedPlatform::stream_count() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->streams.size();
}

void ScriptedPlatform::forget_streams() {
    std::lock_guard lock(m_state->mutex);
    // Only the platform's references are dropped; a stream still held by live clients keeps
    // working.
    m_state->streams.clear();
}

void ScriptedPlatform::set_stream_slots(std::size_t slots) {
    std::lock_guard lock(m_state->mutex);
    m_state->slots = slots;
}

std::shared_ptr<DeviceEnumerator> ScriptedPlatform::device_enumerator() { return m_enumerator; }

Status ScriptedPlatform::create_event(std::shared_ptr<Event>& out) {
    {
        std::lock_guard lock(m_state->mutex);
        // Example: successes 2 lets two creations succeed (leaving 1, then 0); the third returns
        // the status and resets the counter to -1, so later creations succeed again; successes 0
        // fails the very next one.
        if (m_state->event_successes_left == 0) {
            m_state->event_successes_left = -1;
            return m_state->event_failure;
        }
        if (m_state->event_successes_left > 0) --m_state->event_successes_left;
    }
    // Created outside the lock, after the countdown has already been updated.
    return Event::create(out);
}

Status ScriptedPlatform::set_current_thread_priority(ThreadPriority priority) {
    std::lock_guard lock(m_state->mutex);
    // Recorded in call order; the request always succeeds.
    m_state->priorities.push_back(priority);
    return StatusCode::kOk;
}

}  // namespace ravlin::device::platform
