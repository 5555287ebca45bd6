/*
 * Opens shared-mode capture streams and runs each one on its own thread. open_capture_stream first
 * checks the parameters and builds the wave format. It then activates and initializes the client,
 * wires up the audio event, capture client and clock, and moves all of it into a RunState that
 * only the stream thread owns. The handle and the thread share nothing but CaptureStream::Shared:
 * a mutex-guarded command queue plus an event that wakes the thread. The thread starts the client
 * on the first Play and drains packets into the data callback; on any failure it reports once,
 * closes the queue and releases its resources in a fixed order.
 */
#include "device/capture_stream.h"

#include <pthread.h>

#include <bit>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <vector>

#include "common/log.h"
#include "common/log_targets.h"

namespace ravlin::device {

using platform::Status;
using platform::StatusCode;

namespace {

// Commands go only from the handle to the thread; run() handles them in queue order and returns as
// soon as it reaches Terminate.
enum class StreamCommand { Play, Terminate };

// Stream flags of the Part's audio engine contract: event-driven, converting PCM and rate.
constexpr std::uint32_t kCaptureFlags = platform::kStreamFlagsEventCallback |
                                        platform::kStreamFlagsAutoConvertPcm |
                                        platform::kStreamFlagsSrcDefaultQuality;

// Both codes count as the device being gone here; this mapping is used for runtime errors and, at
// open, for the capture client and clock steps.
bool is_device_gone(const Status& status) {
    return status.code == StatusCode::kDeviceInvalidated || status.code == StatusCode::kDeviceInUse;
}

// The context is prepended to the backend text, for example "failed to build audio clock: ".
// Device-gone errors carry no text.
OpenStreamError open_error(const Status& status, const char* context = "") {
    if (is_device_gone(status)) return OpenStreamError::device_gone();
    return OpenStreamError::backend(context + platform::describe(status));
}

StreamRuntimeError runtime_error(const Status& status) {
    if (is_device_gone(status)) return StreamRuntimeError::device_gone();
    return StreamRuntimeError::backend(platform::describe(status));
}

}  // namespace

void fatal_error(const char* message) {
    log::logger(log::target::kDevice).critical("{}", message);
    std::fprintf(stderr, "fatal: %s\n", message);
    std::abort();
}

struct CaptureStream::Shared {
    std::mutex mutex;
    std::deque<StreamCommand> queue;
    bool receiver_open = true;
    std::shared_ptr<platform::Event> command_event;

    // Queues a command unless the stream thread has dropped its end; false then.
    bool send(StreamCommand command) {
        {
            std::lock_guard lock(mutex);
            // Once the thread has closed its end, the caller gets false; play() turns that into
            // StreamControlError.
            if (!receiver_open) return false;
            queue.push_back(command);
        }
        // The event is set after the lock is released, so the woken thread can take the mutex in
        // next_command without waiting on this sender.
        command_event->set();
        return true;
    }
};

namespace {

// Everything the stream thread needs, owned through a unique_ptr by that thread alone; the handle
// reaches it only through shared.
struct RunState {
    std::shared_ptr<platform::AudioPlatform> platform;
    std::shared_ptr<platform::AudioClient> client;
    std::shared_ptr<platform::CaptureClient> capture;
    std::shared_ptr<platform::AudioClock> clock;
    std::shared_ptr<platform::Event> audio_event;
    std::shared_ptr<CaptureStream::Shared> shared;
    std::uint32_t bytes_per_frame = 0;
    SampleType sample_type = SampleType::F32;
    // Right-shifting the byte count by this amount divides it by the sample size, which is why it
    // is set from countr_zero of that size.
    unsigned sample_shift = 0;
    bool playing = false;
    // Zeros handed out for packets flagged silent, whose bytes the engine need not have written.
    std::vector<std::byte> zeros;
    DataCallback data;
    ErrorCallback error;
    bool error_reported = false;

    // The command queue is closed before the callback runs, so a play() issued once the error
    // has been seen fails for certain instead of racing the thread's end.
    void report(const StreamRuntimeError& e) {
        // The first failure wins; any later failure is dropped, so the error callback runs at most
        // once.
        if (error_reported) return;
        error_reported = true;
        // Closing first makes any later play() fail for certain, even one issued from inside the
        // error callback.
        close_receiver();
        error(e);
    }

    void close_receiver() {
        std::lock_guard lock(shared->mutex);
        shared->receiver_open = false;
        shared->queue.clear();
    }

    // Commands are popped one at a time under the lock, so a command sent while the loop runs is
    // picked up on a later call.
    std::optional<StreamCommand> next_command() {
        std::lock_guard lock(shared->mutex);
        if (shared->queue.empty()) return std::nullopt;
        const StreamCommand command = shared->queue.front();
        shared->queue.pop_front();
        return command;
    }

    void deliver(const std::byte* data, std::uint32_t frames, const StreamTimestamps& stamps) {
        // Worked example for F32 stereo: 480 frames × 8 bytes = 3840 bytes, and 3840 >> 2 = 960
        // samples.
        const std::size_t samples =
            (static_cast<std::size_t>(frames) * bytes_per_frame) >> sample_shift;
        data_callback(StreamData{data, samples, sample_type}, stamps);
    }

    void data_callback(const StreamData& block, const StreamTimestamps& stamps) {
        data(block, stamps);
    }

    void deliver_silence(std::uint32_t frames, const StreamTimestamps& stamps) {
        // With 48000 Hz stereo F32 the zero buffer holds 4800 frames, so each silent block is at
        // most 4800 frames long.
        const auto chunk = static_cast<std::uint32_t>(zeros.size() / bytes_per_frame);
        while (frames > 0) {
            // Example: 20'000 silent frames become four blocks of 4800 frames and one of 800, all
            // pointing at the same zeros.
            const std::uint32_t n = std::min(frames, chunk);
            deliver(zeros.data(), n, stamps);
            frames -= n;
        }
    }

    // Returns false when the loop must end.
    bool drain_packets() {
        for (;;) {
            std::uint32_t size = 0;
            if (Status s = capture->get_next_packet_size(size); s.failed()) {
                report(runtime_error(s));
                return false;
            }
            // Size 0 means the engine has nothing more for now; control goes back to waiting on
            // the events.
            if (size == 0) return true;
            platform::CapturePacket packet;
            const Status got = capture->get_buffer(packet);
            // kBufferEmpty is not a failure: the loop asks for the packet size again and retries.
            if (got.code == StatusCode::kBufferEmpty) continue;
            if (got.failed()) {
                report(runtime_error(got));
                return false;
            }
            std::uint64_t device_position = 0;
            std::uint64_t qpc_now = 0;
            // The clock's qpc_now becomes the callback timestamp; the packet's own qpc_position
            // becomes the capture timestamp.
            if (Status s = clock->get_position(device_position, qpc_now); s.failed()) {
                report(runtime_error(s));
                return false;
            }
            // 100-ns counts are split into whole seconds and nanoseconds, e.g. 12'345'678'901
            // becomes {1234, 567'890'100}.
            const StreamTimestamps stamps{instant_from_hundred_nanos(qpc_now),
                                          instant_from_hundred_nanos(packet.qpc_position)};
            // A packet flagged silent, or one with no data pointer, is handed out as zeros in the
            // same number of frames.
            if ((packet.flags & platform::kBufferFlagsSilent) || packet.data == nullptr) {
                deliver_silence(packet.frames, stamps);
            } else {
                deliver(packet.data, packet.frames, stamps);
            }
            // The release comes only after the callback returns, because the block's memory
            // belongs to the engine until then. If the release fails, the block has already been
            // delivered.
            if (Status s = capture->release_buffer(packet.frames); s.failed()) {
                report(runtime_error(s));
                return false;
            }
        }
    }

    void run() {
        (void)platform->set_current_thread_priority(platform::ThreadPriority::kTimeCritical);
        for (;;) {
            // Several sends can arrive before a single wake, so every queued command is handled
            // before the next wait.
            while (auto command = next_command()) {
                if (*command == StreamCommand::Terminate) return;
                // Only the first Play starts the client; later ones find playing set and do
                // nothing.
                if (!playing) {
                    if (Status s = client->start(); s.failed()) {
                        report(runtime_error(s));
                        return;
                    }
                    playing = true;
                }
            }
            const platform::WaitResult woke =
                platform::wait_any(*shared->command_event, *audio_event);
            // An empty index means the wait itself failed; its error code is put into the reported
            // message and the thread ends.
            if (!woke.index) {
                report(
                    StreamRuntimeError::backend("`WaitForMultipleObjectsEx failed: WIN32_ERROR(" +
                                                std::to_string(woke.error) + ")"));
                return;
            }
            // Index 0 is the command event, the first argument, so control returns to the queue.
            // Any other index is the audio event.
            if (*woke.index == 0) continue;
            if (!drain_packets()) return;
        }
    }
};

void stream_thread_main(std::unique_ptr<RunState> state) {
    pthread_setname_np(pthread_self(), "audio-stream");
    // Exceptions from run() or from the callbacks become a single reported error instead of
    // escaping the thread function, which would call std::terminate.
    try {
        state->run();
    } catch (const std::exception& e) {
        try {
            state->report(
                StreamRuntimeError::backend(std::string("stream thread failed: ") + e.what()));
        } catch (...) {  // NOLINT(bugprone-empty-catch): a failed report has no one left to tell
        }
    } catch (...) {
        try {
            state->report(StreamRuntimeError::backend("stream thread failed"));
        } catch (...) {  // NOLINT(bugprone-empty-catch): a failed report has no one left to tell
        }
    }
    // The end, whatever the reason: audio event, clock, client, capture client; then the command
    // queue's receiving end, then the callbacks (they may own ring ends that must go last).
    try {
        state->audio_event.reset();
        state->clock.reset();
        state->client.reset();
        state->capture.reset();
        // After a plain Terminate nothing was reported, so this is where the queue closes on that
        // path and later play() calls fail.
        state->close_receiver();
        state->data = nullptr;
        state->error = nullptr;
    } catch (...) {  // NOLINT(bugprone-empty-catch): the thread ends here either way
    }
}

}  // namespace

std::optional<platform::WaveFormat> wave_format_for(SampleType type, std::uint16_t channels,
                                                    std::uint32_t sample_rate) {
    std::uint32_t bytes = 0;
    bool pcm_tag = false;
    // I16 and U8 use the plain PCM tag. The other accepted types use the extensible header, with
    // 24-bit types carried in 4-byte slots.
    switch (type) {
        case SampleType::I16:
            bytes = 2, pcm_tag = true;
            break;
        case SampleType::U8:
            bytes = 1, pcm_tag = true;
            break;
        case SampleType::I64:
            bytes = 8;
            break;
        case SampleType::I24:
        case SampleType::I32:
        case SampleType::U24:
        case SampleType::F32:
            bytes = 4;
            break;
        default:
            return std::nullopt;
    }
    // Values that do not fit the header's fields cannot be asked for.
    const std::uint64_t block_align = std::uint64_t{channels} * bytes;
    const std::uint64_t per_second = block_align * sample_rate;
    if (block_align > 0xFFFF || per_second > 0xFFFFFFFFu) return std::nullopt;
    platform::WaveFormat format;
    format.format_tag = pcm_tag ? platform::kWaveFormatPcm : platform::kWaveFormatExtensible;
    format.channels = channels;
    format.samples_per_sec = sample_rate;
    format.avg_bytes_per_sec = static_cast<std::uint32_t>(per_second);
    format.block_align = static_cast<std::uint16_t>(block_align);
    // 24-bit types report 24 bits while each sample still takes 4 bytes, so I24 with 3 channels
    // has block_align 12.
    format.bits_per_sample = (type == SampleType::I24 || type == SampleType::U24)
                                 ? 24
                                 : static_cast<std::uint16_t>(8 * bytes);
    // Only the extensible header carries extra bytes; plain PCM gets 0.
    format.cb_size = pcm_tag ? 0 : platform::kExtensibleSize;
    if (!pcm_tag) {
        format.valid_bits_per_sample = format.bits_per_sample;
        format.channel_mask = 0;
        format.sub_format =
            type == SampleType::F32 ? platform::kSubtypeIeeeFloat : platform::kSubtypePcm;
    }
    return format;
}

std::expected<CaptureStream, OpenStreamError> open_capture_stream(const AudioEndpoint& endpoint,
                                                                  const StreamParams& params,
                                                                  SampleType sample_type,
                                                                  DataCallback data_callback,
                                                                  ErrorCallback error_callback) {
    // Callbacks are released before an error is returned, so whatever they own goes with them.
    const auto fail = [&](OpenStreamError error) {
        data_callback = nullptr;
        error_callback = nullptr;
        return std::unexpected(std::move(error));
    };

    // Checked before the backend is touched: a stream of no frames or no channels is refused.
    if (params.sample_rate == 0 || params.channels == 0) {
        return fail(OpenStreamError::format_unsupported());
    }
    const auto format = wave_format_for(sample_type, params.channels, params.sample_rate);
    if (!format) return fail(OpenStreamError::format_unsupported());
    // Converted to 100-ns units, with 0 leaving the choice to the engine. For example, 480 frames
    // at 48000 Hz gives 100'000, and 1000 frames at 44100 Hz truncates to 226'757.
    const std::int64_t buffer_duration =
        params.buffer_size.is_default()
            ? 0
            : static_cast<std::int64_t>(std::uint64_t{params.buffer_size.frames()} *
                                        platform::kHundredNanosPerSecond / params.sample_rate);

    std::shared_ptr<platform::AudioClient> client;
    // A success status with a null client still fails. Only kDeviceInvalidated maps to DeviceGone
    // here; kDeviceInUse stays a Backend error.
    if (Status s = endpoint.take_client(client); s.failed() || !client) {
        if (s.code == StatusCode::kDeviceInvalidated) return fail(OpenStreamError::device_gone());
        return fail(OpenStreamError::backend(platform::describe(s)));
    }
    platform::DataFlow flow{};
    if (Status s = endpoint.device()->get_data_flow(flow); s.failed()) {
        return fail(OpenStreamError::backend(platform::describe(s)));
    }
    // A render endpoint adds the loopback flag, so the stream records what plays on that output.
    const std::uint32_t flags = flow == platform::DataFlow::kRender
                                    ? kCaptureFlags | platform::kStreamFlagsLoopback
                                    : kCaptureFlags;
    // Shared mode with periodicity 0; only kDeviceInvalidated maps to DeviceGone, as with
    // activation.
    if (Status s =
            client->initialize(platform::ShareMode::kShared, flags, buffer_duration, 0, *format);
        s.failed()) {
        if (s.code == StatusCode::kDeviceInvalidated) return fail(OpenStreamError::device_gone());
        return fail(OpenStreamError::backend(platform::describe(s)));
    }
    // Events come from the endpoint's own platform rather than the current global one, so a later
    // platform swap does not affect this stream.
    const auto& system = endpoint.platform();
    std::shared_ptr<platform::Event> audio_event;
    if (Status s = system->create_event(audio_event); s.failed()) {
        return fail(OpenStreamError::backend("failed to create event: " + platform::describe(s)));
    }
    if (Status s = client->set_event_handle(audio_event); s.failed()) {
        return fail(
            OpenStreamError::backend("failed to call SetEventHandle: " + platform::describe(s)));
    }
    // The capture client and clock go through open_error, so both kDeviceInvalidated and
    // kDeviceInUse become DeviceGone.
    std::shared_ptr<platform::CaptureClient> capture;
    if (Status s = client->get_capture_client(capture); s.failed()) {
        return fail(open_error(s, "failed to build capture client: "));
    }
    std::shared_ptr<platform::AudioClock> clock;
    if (Status s = client->get_audio_clock(clock); s.failed()) {
        return fail(open_error(s, "failed to build audio clock: "));
    }

    auto shared = std::make_shared<CaptureStream::Shared>();
    // The command event and the thread are resources like any other: their failure is an error
    // value, not the end of the process.
    if (Status s = system->create_event(shared->command_event); s.failed()) {
        return fail(OpenStreamError::backend("failed to create event: " + platform::describe(s)));
    }

    auto state = std::make_unique<RunState>();
    state->platform = system;
    state->client = std::move(client);
    state->capture = std::move(capture);
    state->clock = std::move(clock);
    state->audio_event = std::move(audio_event);
    state->shared = shared;
    // block_align is channels × bytes per sample, exactly the bytes of one frame.
    state->bytes_per_frame = format->block_align;
    state->sample_type = sample_type;
    state->sample_shift = static_cast<unsigned>(std::countr_zero(sample_size(sample_type)));
    // At least 1024 frames, or a tenth of a second when that is more: 4800 frames at 48000 Hz, or
    // 38'400 bytes for F32 stereo.
    const std::size_t zero_frames = std::max<std::size_t>(1024, params.sample_rate / 10);
    state->zeros.assign(zero_frames * format->block_align, std::byte{0});
    state->data = std::move(data_callback);
    state->error = std::move(error_callback);

    // The handle receives m_shared only once the thread is running, so a failed start leaves no
    // half-open stream.
    CaptureStream stream;
    try {
        // The thread takes ownership of the state, including the callbacks; from here on only the
        // thread releases them.
        stream.m_thread = std::thread(stream_thread_main, std::move(state));
    } catch (const std::exception& e) {
        return fail(
            OpenStreamError::backend(std::string("failed to start stream thread: ") + e.what()));
    }
    stream.m_shared = std::move(shared);
    return stream;
}

CaptureStream::CaptureStream(CaptureStream&& other) noexcept
    : m_shared(std::move(other.m_shared)), m_thread(std::move(other.m_thread)) {}

CaptureStream& CaptureStream::operator=(CaptureStream&& other) noexcept {
    if (this != &other) {
        // The stream this object already holds is stopped and joined before it takes over the
        // other one's thread.
        close();
        m_shared = std::move(other.m_shared);
        m_thread = std::move(other.m_thread);
    }
    return *this;
}

CaptureStream::~CaptureStream() { close(); }

std::expected<void, StreamControlError> CaptureStream::play() {
    // Fails on a closed or moved-from handle, and once the thread has closed its queue after a
    // failure.
    if (!m_shared || !m_shared->send(StreamCommand::Play)) {
        return std::unexpected(StreamControlError{});
    }
    return {};
}

void CaptureStream::close() {
    if (!m_shared) return;
    // The send is refused if the thread has already closed its end; the join works either way.
    m_shared->send(StreamCommand::Terminate);
    if (m_thread.joinable()) m_thread.join();
    // Clearing m_shared makes is_open() false and turns later close() calls into no-ops.
    m_shared.reset();
}

}  // namespace ravlin::device
