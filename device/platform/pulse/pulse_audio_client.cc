// The audio client of the PulseAudio backend: one record stream, created corked at initialize()
// and uncorked by start(). The loop thread copies each fragment into a lock-free ring and
// signals the stream's event; the stream thread reads packets out of the ring without touching
// the server, so its packet path takes no lock and allocates nothing.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <vector>

#include "device/platform/pulse/pulse_enumerator.h"

namespace ravlin::device::platform {
namespace {

constexpr pa_usec_t kFragmentUsec = 10 * PA_USEC_PER_MSEC;
// A source that renders in blocks of its longest latency (2 s on the server's own sources) hands
// over that much at once: the ring holds two such blocks, so a burst is never cut.
constexpr std::uint64_t kMinRingMillis = 4000;

std::uint64_t monotonic_hundred_nanos() {
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(now).count() / 100);
}

// Single producer (loop thread), single consumer (stream thread). Positions only grow.
class ByteRing {
  public:
    void allocate(std::size_t capacity) { m_buffer.assign(capacity, std::byte{0}); }

    // Writes up to n bytes (of data, or zeros when data is null); returns how many fitted.
    std::size_t write(const std::byte* data, std::size_t n) {
        const std::size_t write = m_write.load(std::memory_order_relaxed);
        const std::size_t read = m_read.load(std::memory_order_acquire);
        const std::size_t room = m_buffer.size() - (write - read);
        n = std::min(n, room);
        const std::size_t at = write % m_buffer.size();
        const std::size_t first = std::min(n, m_buffer.size() - at);
        if (data) {
            std::memcpy(m_buffer.data() + at, data, first);
            std::memcpy(m_buffer.data(), data + first, n - first);
        } else {
            std::memset(m_buffer.data() + at, 0, first);
            std::memset(m_buffer.data(), 0, n - first);
        }
        m_write.store(write + n, std::memory_order_release);
        return n;
    }

    [[nodiscard]] std::size_t readable() const {
        return m_write.load(std::memory_order_acquire) - m_read.load(std::memory_order_relaxed);
    }
    [[nodiscard]] std::size_t contiguous() const {
        const std::size_t at = m_read.load(std::memory_order_relaxed) % m_buffer.size();
        return std::min(readable(), m_buffer.size() - at);
    }
    [[nodiscard]] const std::byte* front() const {
        return m_buffer.data() + m_read.load(std::memory_order_relaxed) % m_buffer.size();
    }
    void consume(std::size_t n) {
        m_read.store(m_read.load(std::memory_order_relaxed) + n, std::memory_order_release);
    }
    [[nodiscard]] std::size_t capacity() const { return m_buffer.size(); }

  private:
    std::vector<std::byte> m_buffer;
    std::atomic<std::size_t> m_write{0};
    std::atomic<std::size_t> m_read{0};
};

// What the loop thread and the stream thread share for one stream.
struct StreamState {
    ByteRing ring;
    std::uint32_t frame_bytes = 0;
    std::uint32_t rate = 0;
    std::uint32_t packet_frames = 0;
    std::atomic<bool> overflowed{false};
    std::atomic<std::int64_t> latency{0};  // source latency, 100 ns
    std::atomic<std::uint64_t> frames_read{0};
    // The failure that ended the stream; error_detail is written before failed is set.
    std::atomic<bool> failed{false};
    Status error;
    // Set under the loop lock, used by the loop thread only.
    std::shared_ptr<Event> event;
    pa_threaded_mainloop* loop = nullptr;
    pa_context* context = nullptr;
    std::uint32_t pending_frames = 0;  // stream thread only: frames of the packet handed out
};

void signal_event(StreamState& state) {
    if (state.event) state.event->set();
}

void on_stream_state(pa_stream* stream, void* userdata) {
    auto* state = static_cast<StreamState*>(userdata);
    const pa_stream_state_t now = pa_stream_get_state(stream);
    if (!PA_STREAM_IS_GOOD(now) && !state->failed.load(std::memory_order_relaxed)) {
        const bool context_good = PA_CONTEXT_IS_GOOD(pa_context_get_state(state->context));
        const int error = pa_context_errno(state->context);
        state->error = context_good ? pulse_status(error == PA_OK ? PA_ERR_KILLED : error)
                                    : Status{StatusCode::kServiceNotRunning,
                                             pa_strerror(PA_ERR_CONNECTIONTERMINATED)};
        state->failed.store(true, std::memory_order_release);
        // Wake the stream thread so the failure is reported rather than waited on forever.
        signal_event(*state);
    }
    pa_threaded_mainloop_signal(state->loop, 0);
}

void on_stream_read(pa_stream* stream, std::size_t, void* userdata) {
    auto* state = static_cast<StreamState*>(userdata);
    for (;;) {
        const void* data = nullptr;
        std::size_t bytes = 0;
        if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) break;
        // A fragment the ring has no room for yet stays queued in the stream (whose buffer is far
        // larger) until the stream thread has caught up; the next read callback takes it. Only a
        // fragment larger than the whole ring is cut, and flagged.
        const std::size_t room = state->ring.capacity() - state->ring.readable();
        if (bytes > room && bytes <= state->ring.capacity()) break;
        // A hole in the stream (data null) becomes silence of its length.
        const std::size_t written = state->ring.write(static_cast<const std::byte*>(data), bytes);
        if (written < bytes) state->overflowed.store(true, std::memory_order_relaxed);
        pa_stream_drop(stream);
    }
    pa_usec_t usec = 0;
    int negative = 0;
    if (pa_stream_get_latency(stream, &usec, &negative) == 0) {
        state->latency.store(negative ? 0 : static_cast<std::int64_t>(usec) * 10,
                             std::memory_order_relaxed);
    }
    signal_event(*state);
}

struct Completion {
    pa_threaded_mainloop* loop = nullptr;
    bool done = false;
    bool success = false;
};

void on_success(pa_stream*, int success, void* userdata) {
    auto* completion = static_cast<Completion*>(userdata);
    completion->done = true;
    completion->success = success != 0;
    pa_threaded_mainloop_signal(completion->loop, 0);
}

class PulseCaptureClient final : public CaptureClient {
  public:
    explicit PulseCaptureClient(std::shared_ptr<StreamState> state) : m_state(std::move(state)) {}

    Status get_next_packet_size(std::uint32_t& frames) override {
        frames = packet_frames();
        // Data that arrived before the failure is still handed out; then the failure.
        if (frames == 0 && m_state->failed.load(std::memory_order_acquire)) return m_state->error;
        return StatusCode::kOk;
    }

    Status get_buffer(CapturePacket& out) override {
        const std::uint32_t frames = packet_frames();
        if (frames == 0) {
            if (m_state->failed.load(std::memory_order_acquire)) return m_state->error;
            return StatusCode::kBufferEmpty;
        }
        const std::uint64_t queued = m_state->ring.readable() / m_state->frame_bytes;
        const std::uint64_t age =
            queued * kHundredNanosPerSecond / m_state->rate +
            static_cast<std::uint64_t>(m_state->latency.load(std::memory_order_relaxed));
        const std::uint64_t now = monotonic_hundred_nanos();
        out.data = m_state->ring.front();
        out.frames = frames;
        out.flags = m_state->overflowed.exchange(false, std::memory_order_relaxed)
                        ? kBufferFlagsDataDiscontinuity
                        : 0;
        out.qpc_position = now > age ? now - age : 0;
        m_state->pending_frames = frames;
        return StatusCode::kOk;
    }

    Status release_buffer(std::uint32_t frames) override {
        if (frames != m_state->pending_frames) return StatusCode::kInvalidArg;
        m_state->ring.consume(std::size_t{frames} * m_state->frame_bytes);
        m_state->frames_read.fetch_add(frames, std::memory_order_relaxed);
        m_state->pending_frames = 0;
        return StatusCode::kOk;
    }

  private:
    [[nodiscard]] std::uint32_t packet_frames() const {
        const std::size_t frames = m_state->ring.contiguous() / m_state->frame_bytes;
        return static_cast<std::uint32_t>(std::min<std::size_t>(frames, m_state->packet_frames));
    }

    std::shared_ptr<StreamState> m_state;
};

class PulseClock final : public AudioClock {
  public:
    explicit PulseClock(std::shared_ptr<StreamState> state) : m_state(std::move(state)) {}

    Status get_position(std::uint64_t& device_position, std::uint64_t& qpc) override {
        device_position = m_state->frames_read.load(std::memory_order_relaxed) *
                          kHundredNanosPerSecond / m_state->rate;
        qpc = monotonic_hundred_nanos();
        return StatusCode::kOk;
    }

  private:
    std::shared_ptr<StreamState> m_state;
};

// The server's sample format for a wave format; none when it has no equivalent.
std::optional<pa_sample_format_t> sample_format_of(const WaveFormat& format) {
    if (format.channels == 0) return std::nullopt;
    const unsigned container = format.block_align / format.channels;
    if (format.format_tag == kWaveFormatPcm) {
        if (format.bits_per_sample == 8 && container == 1) return PA_SAMPLE_U8;
        if (format.bits_per_sample == 16 && container == 2) return PA_SAMPLE_S16LE;
        return std::nullopt;
    }
    if (format.format_tag == kWaveFormatIeeeFloat) {
        if (format.bits_per_sample == 32 && container == 4) return PA_SAMPLE_FLOAT32LE;
        return std::nullopt;
    }
    if (!format.has_extensible()) return std::nullopt;
    if (format.sub_format == kSubtypeIeeeFloat) {
        if (format.bits_per_sample == 32 && container == 4) return PA_SAMPLE_FLOAT32LE;
        return std::nullopt;
    }
    if (format.sub_format != kSubtypePcm) return std::nullopt;
    switch (format.bits_per_sample) {
        case 8:
            if (container == 1) return PA_SAMPLE_U8;
            break;
        case 16:
            if (container == 2) return PA_SAMPLE_S16LE;
            break;
        case 24:
            if (container == 4) return PA_SAMPLE_S24_32LE;
            if (container == 3) return PA_SAMPLE_S24LE;
            break;
        case 32:
            if (container == 4) return PA_SAMPLE_S32LE;
            break;
        default:
            break;
    }
    return std::nullopt;
}

class PulseAudioClient final : public AudioClient {
  public:
    PulseAudioClient(std::shared_ptr<PulseEnumerator> enumerator, PulseDeviceInfo device)
        : m_enumerator(std::move(enumerator)), m_device(std::move(device)) {}

    PulseAudioClient(const PulseAudioClient&) = delete;
    PulseAudioClient& operator=(const PulseAudioClient&) = delete;
    ~PulseAudioClient() override { disconnect(); }

    Status get_mix_format(WaveFormat& out) override {
        std::shared_ptr<PulseConnection> connection;
        PulseDeviceInfo info;
        if (Status s = look_up_device(connection, info); s.failed()) return s;
        // The shared-mode format is what the server hands a client without conversion cost: float
        // at the device's own rate and channel count (the server converts from its native format).
        out = WaveFormat{};
        out.format_tag = kWaveFormatExtensible;
        out.channels = info.channels;
        out.samples_per_sec = info.rate;
        out.block_align = static_cast<std::uint16_t>(info.channels * 4u);
        out.avg_bytes_per_sec = info.rate * out.block_align;
        out.bits_per_sample = 32;
        out.cb_size = kExtensibleSize;
        out.valid_bits_per_sample = 32;
        out.sub_format = kSubtypeIeeeFloat;
        return StatusCode::kOk;
    }

    Status initialize(ShareMode mode, std::uint32_t stream_flags, std::int64_t buffer_duration,
                      std::int64_t, const WaveFormat& format) override {
        if (m_stream) return StatusCode::kAlreadyInitialized;
        if (mode != ShareMode::kShared) {
            return {StatusCode::kInvalidArg, "only shared mode is provided"};
        }
        if ((stream_flags & kStreamFlagsEventCallback) == 0) {
            return {StatusCode::kInvalidArg, "only event-driven capture is provided"};
        }
        const bool loopback = (stream_flags & kStreamFlagsLoopback) != 0;
        if (loopback != (m_device.flow == DataFlow::kRender)) return StatusCode::kWrongEndpointType;
        const auto sample_format = sample_format_of(format);
        if (!sample_format) return StatusCode::kUnsupportedFormat;
        pa_sample_spec sample_spec{*sample_format, format.samples_per_sec,
                                   static_cast<std::uint8_t>(format.channels)};
        if (format.channels > PA_CHANNELS_MAX || !pa_sample_spec_valid(&sample_spec)) {
            return StatusCode::kUnsupportedFormat;
        }

        std::shared_ptr<PulseConnection> connection;
        PulseDeviceInfo info;
        if (Status s = look_up_device(connection, info); s.failed()) return s;
        const std::string source = loopback ? info.monitor_source : info.name;
        if (source.empty()) {
            return {StatusCode::kDeviceInvalidated, "the sink has no monitor source"};
        }

        auto state = std::make_shared<StreamState>();
        state->frame_bytes = static_cast<std::uint32_t>(pa_frame_size(&sample_spec));
        state->rate = sample_spec.rate;
        state->packet_frames = std::max<std::uint32_t>(
            1, static_cast<std::uint32_t>(pa_usec_to_bytes(kFragmentUsec, &sample_spec) /
                                          state->frame_bytes));
        const std::uint64_t asked_frames =
            static_cast<std::uint64_t>(std::max<std::int64_t>(buffer_duration, 0)) *
            sample_spec.rate / kHundredNanosPerSecond;
        const std::uint64_t ring_frames =
            std::max<std::uint64_t>(asked_frames, sample_spec.rate * kMinRingMillis / 1000) +
            std::size_t{4} * state->packet_frames;
        state->ring.allocate(ring_frames * state->frame_bytes);

        pa_channel_map map;
        pa_channel_map_init_extend(&map, sample_spec.channels, PA_CHANNEL_MAP_DEFAULT);
        pa_buffer_attr attr;
        attr.maxlength = static_cast<std::uint32_t>(-1);
        attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
        attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(kFragmentUsec, &sample_spec));
        if (asked_frames > 0) {
            attr.maxlength = static_cast<std::uint32_t>(
                std::max<std::uint64_t>(asked_frames * state->frame_bytes, 2ull * attr.fragsize));
        }

        PulseConnection::Lock lock(*connection);
        state->loop = connection->loop();
        state->context = connection->context();
        pa_stream* stream =
            pa_stream_new(connection->context(), "Ravlin capture", &sample_spec, &map);
        if (!stream) return connection->last_error();
        pa_stream_set_state_callback(stream, on_stream_state, state.get());
        pa_stream_set_read_callback(stream, on_stream_read, state.get());
        // DONT_MOVE: when the device goes, the stream must end (and say so) rather than be moved
        // silently to another device.
        const auto flags = static_cast<pa_stream_flags_t>(
            PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE |
            PA_STREAM_AUTO_TIMING_UPDATE | PA_STREAM_INTERPOLATE_TIMING);
        m_stream = stream;
        m_state = state;
        m_connection = connection;
        if (pa_stream_connect_record(stream, source.c_str(), &attr, flags) < 0) {
            Status status = connection->last_error();
            release(lock);
            return status;
        }
        const bool settled = connection->wait(lock, kPulseOperationTimeout, [&] {
            return pa_stream_get_state(stream) == PA_STREAM_READY ||
                   !PA_STREAM_IS_GOOD(pa_stream_get_state(stream));
        });
        if (!settled || pa_stream_get_state(stream) != PA_STREAM_READY) {
            Status status{StatusCode::kTimeout, "opening the record stream"};
            if (settled) status = state->failed.load() ? state->error : connection->last_error();
            release(lock);
            return status;
        }
        return StatusCode::kOk;
    }

    Status set_event_handle(std::shared_ptr<Event> event) override {
        if (!m_stream) return StatusCode::kNotInitialized;
        PulseConnection::Lock lock(*m_connection);
        m_state->event = std::move(event);
        // A failure before the event was there must still wake the stream thread.
        if (m_state->failed.load()) m_state->event->set();
        return StatusCode::kOk;
    }

    Status get_capture_client(std::shared_ptr<CaptureClient>& out) override {
        if (!m_stream) return StatusCode::kNotInitialized;
        out = std::make_shared<PulseCaptureClient>(m_state);
        return StatusCode::kOk;
    }

    Status get_audio_clock(std::shared_ptr<AudioClock>& out) override {
        if (!m_stream) return StatusCode::kNotInitialized;
        out = std::make_shared<PulseClock>(m_state);
        return StatusCode::kOk;
    }

    Status start() override {
        if (!m_stream) return StatusCode::kNotInitialized;
        PulseConnection::Lock lock(*m_connection);
        if (m_state->failed.load()) return m_state->error;
        Completion completion{m_connection->loop()};
        pa_operation* operation = pa_stream_cork(m_stream, 0, on_success, &completion);
        const Status status =
            m_connection->finish(lock, operation, [&] { return completion.done; });
        if (status.failed()) return m_state->failed.load() ? m_state->error : status;
        if (!completion.success) {
            return m_state->failed.load() ? m_state->error : m_connection->last_error();
        }
        return StatusCode::kOk;
    }

  private:
    // The device as the server describes it now, on the enumerator's current connection.
    Status look_up_device(std::shared_ptr<PulseConnection>& connection, PulseDeviceInfo& info) {
        if (Status s = m_enumerator->connection(connection); s.failed()) return s;
        return PulseEnumerator::lookup(connection, m_device.flow, m_device.name, info);
    }

    // With the lock held: stops the callbacks and drops the stream.
    void release(const PulseConnection::Lock&) {
        if (!m_stream) return;
        pa_stream_set_state_callback(m_stream, nullptr, nullptr);
        pa_stream_set_read_callback(m_stream, nullptr, nullptr);
        if (PA_STREAM_IS_GOOD(pa_stream_get_state(m_stream))) pa_stream_disconnect(m_stream);
        pa_stream_unref(m_stream);
        m_stream = nullptr;
    }

    void disconnect() {
        if (!m_stream) return;
        PulseConnection::Lock lock(*m_connection);
        release(lock);
    }

    std::shared_ptr<PulseEnumerator> m_enumerator;
    PulseDeviceInfo m_device;
    std::shared_ptr<PulseConnection> m_connection;
    std::shared_ptr<StreamState> m_state;
    pa_stream* m_stream = nullptr;
};

}  // namespace

std::shared_ptr<AudioClient> make_pulse_audio_client(std::shared_ptr<PulseEnumerator> enumerator,
                                                     PulseDeviceInfo device) {
    return std::make_shared<PulseAudioClient>(std::move(enumerator), std::move(device));
}

}  // namespace ravlin::device::platform
