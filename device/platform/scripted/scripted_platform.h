#pragma once
// Scripted backend for tests: fake devices with scripted names, formats and failures, packets
// pushed by the test, recorded call arguments, and waits that need no sleeps.
//
//   auto audio = std::make_shared<ScriptedPlatform>();
//   audio->add_device(ScriptedDeviceSetup::input("USB Mic", 44100, 1));
//   audio->add_device(ScriptedDeviceSetup::output("Speakers"));
//   audio->set_default(DataFlow::kCapture, "USB Mic");
//   ravlin::device::ScopedAudioPlatform use(audio);
//   ... open a stream on the mic, play() ...
//   auto stream = audio->stream(0);          // the client initialised first
//   stream->wait_started(kWait);
//   stream->push_samples<float>(block);      // wakes the stream thread
//   stream->wait_drained(kWait);             // every pushed packet delivered and released
//
// Threads: every method may be called from any thread. The wait_* methods block for at most
// their time-out and return false when it passed (a test failure, not a timing measurement).

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "device/platform/core_audio.h"

namespace ravlin::device::platform {

/// A zero-terminated text property.
PropVariant text_property(std::u16string_view text);
/// The 32-bit float extensible mix format a shared-mode engine reports.
WaveFormat float_mix_format(std::uint32_t rate, std::uint16_t channels);

struct ScriptedDeviceSetup {
    std::string id;  // the test's key for the device
    DataFlow flow = DataFlow::kCapture;
    std::optional<PropVariant> description;    // PKEY_Device_DeviceDesc; absent when empty
    std::optional<PropVariant> friendly_name;  // PKEY_Device_FriendlyName
    WaveFormat mix_format;
    // Failures of the device's calls (kOk: the call succeeds).
    Status activate_status;
    Status property_store_status;
    Status property_read_status;
    Status data_flow_status;
    Status mix_format_status;
    Status initialize_status;
    Status set_event_handle_status;
    Status capture_client_status;
    Status audio_clock_status;
    Status start_status;

    /// A capture or render device described (and identified) by name, float mix format.
    static ScriptedDeviceSetup input(std::string name, std::uint32_t rate = 48000,
                                     std::uint16_t channels = 2);
    static ScriptedDeviceSetup output(std::string name, std::uint32_t rate = 48000,
                                      std::uint16_t channels = 2);
};

/// What AudioClient::initialize was given.
struct InitializeCall {
    std::string device_id;
    ShareMode mode = ShareMode::kShared;
    std::uint32_t stream_flags = 0;
    std::int64_t buffer_duration = 0;
    std::int64_t periodicity = 0;
    WaveFormat format;
};

/// The capture side of one initialised client.
class ScriptedStream {
  public:
    enum class Call { kPacketSize, kGetBuffer, kClock, kRelease };

    ScriptedStream(InitializeCall call, Status start_status, std::size_t slots);

    [[nodiscard]] const InitializeCall& call() const { return m_call; }

    /// Queues one packet of raw bytes (frames = bytes / block_align) and signals the audio event.
    /// Blocks while the packet queue is full; false when no room came within the time-out.
    bool push(std::span<const std::byte> bytes, std::uint32_t flags = 0, std::uint64_t qpc = 0,
              std::chrono::milliseconds timeout = std::chrono::seconds(10));
    template <typename T>
    bool push_samples(std::span<const T> samples, std::uint32_t flags = 0, std::uint64_t qpc = 0) {
        return push(std::as_bytes(samples), flags, qpc);
    }
    /// A packet flagged silent whose bytes are garbage (0x7F), as an engine may leave them.
    bool push_silent(std::uint32_t frames, std::uint64_t qpc = 0);
    /// The next call of that kind returns the status once (kBufferEmpty is allowed for
    /// kGetBuffer); the audio event is signalled so the stream thread runs into it.
    void fail_next(Call call, Status status);
    /// The qpc position the clock reports.
    void set_clock_qpc(std::uint64_t qpc);

    bool wait_started(std::chrono::milliseconds timeout);
    /// Every packet pushed so far has been released by the stream thread.
    bool wait_drained(std::chrono::milliseconds timeout);
    /// The stream thread has released the audio client, capture client and clock.
    bool wait_released(std::chrono::milliseconds timeout);

    int start_calls() const;
    std::uint64_t frames_released() const;
    bool has_event() const;

    // For the scripted client objects.
    Status start();
    void set_event(std::shared_ptr<Event> event);
    Status next_packet_size(std::uint32_t& frames);
    Status get_buffer(CapturePacket& out);
    Status release_buffer(std::uint32_t frames);
    Status position(std::uint64_t& device_position, std::uint64_t& qpc);
    void object_released();
    void object_acquired();

  private:
    struct Slot {
        std::vector<std::byte> bytes;
        std::uint32_t frames = 0;
        std::uint32_t flags = 0;
        std::uint64_t qpc = 0;
    };
    std::optional<Status> take_failure(Call call);
    void signal();

    const InitializeCall m_call;
    const Status m_start_status;
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Slot> m_slots;
    std::size_t m_head = 0;
    std::size_t m_count = 0;
    std::uint64_t m_pushed = 0;
    std::uint64_t m_released_packets = 0;
    std::uint64_t m_frames_released = 0;
    std::map<Call, Status> m_failures;
    std::shared_ptr<Event> m_event;
    std::uint64_t m_clock_qpc = 0;
    int m_start_calls = 0;
    int m_live_objects = 0;
};

class ScriptedPlatform final : public AudioPlatform,
                               public std::enable_shared_from_this<ScriptedPlatform> {
  public:
    ScriptedPlatform();
    ~ScriptedPlatform() override;

    /// Appends a device (enumeration order is the order of adding).
    void add_device(ScriptedDeviceSetup setup);
    /// Changes a device's script; handles already obtained see the change.
    void update_device(std::string_view id,
                       const std::function<void(ScriptedDeviceSetup&)>& change);
    /// The device is gone: no longer enumerated; its calls give kDeviceInvalidated.
    void remove_device(std::string_view id);
    /// The default of a data flow; empty: none.
    void set_default(DataFlow flow, std::optional<std::string> id);

    void fail_enumeration(Status status);
    void fail_count(Status status);
    /// Collection items at that index fail (within every later snapshot).
    void fail_item(std::uint32_t index, Status status);
    /// After `successes` more successful event creations, the next one fails (once).
    void fail_event_creation(int successes, Status status);

    int activations(std::string_view id) const;
    int mix_format_reads(std::string_view id) const;
    std::vector<ThreadPriority> priority_requests() const;
    /// Streams in the order their clients were initialised.
    std::shared_ptr<ScriptedStream> stream(std::size_t index) const;
    std::size_t stream_count() const;
    /// Drops the record of every stream so far (long-running tests and benchmarks).
    void forget_streams();
    /// Packet queue slots per stream (default 64); set before the stream is opened.
    void set_stream_slots(std::size_t slots);

    // AudioPlatform
    std::shared_ptr<DeviceEnumerator> device_enumerator() override;
    Status create_event(std::shared_ptr<Event>& out) override;
    Status set_current_thread_priority(ThreadPriority priority) override;

    struct State;

  private:
    std::shared_ptr<State> m_state;
    std::shared_ptr<DeviceEnumerator> m_enumerator;
};

}  // namespace ravlin::device::platform
