#pragma once
// Shared-mode capture streams. A stream on a capture endpoint records its input; on a render
// endpoint it records, by loopback, what plays on that output.
//
// Each open stream has its own thread ("audio-stream", at the top normal priority). The data and
// error callbacks run only on it, never at the same time, and must not block, lock or allocate:
// copy the block into a lock-free ring and return. The block's memory is valid only during the
// callback. After a failure the error callback is called once and the thread ends; no block
// follows. Callbacks are destroyed on the stream thread when it ends, or before
// open_capture_stream returns an error.
//
// play() may be called from any thread holding the handle; the handle is closed when destroyed
// (or by close()), which stops the thread and waits for it (blocks until the thread has ended).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <thread>

#include "device/endpoint.h"
#include "device/errors.h"
#include "device/sample_format.h"

namespace ravlin::device {

/// Size of the audio engine's buffer: the default (the engine chooses) or a frame count.
class BufferSize {
  public:
    static constexpr BufferSize default_size() { return BufferSize(std::nullopt); }
    static constexpr BufferSize fixed(std::uint32_t frames) { return BufferSize(frames); }
    [[nodiscard]] constexpr bool is_default() const { return !m_frames.has_value(); }
    [[nodiscard]] constexpr std::uint32_t frames() const { return m_frames.value_or(0); }
    friend constexpr bool operator==(const BufferSize&, const BufferSize&) = default;

  private:
    constexpr explicit BufferSize(std::optional<std::uint32_t> frames) : m_frames(frames) {}
    std::optional<std::uint32_t> m_frames;
};

/// What is asked of a stream. Rate and channels 0 are refused (FormatUnsupported).
struct StreamParams {
    BufferSize buffer_size = BufferSize::default_size();
    std::uint32_t sample_rate = 0;
    std::uint16_t channels = 0;
};

/// One block of captured audio: samples counts frames times channels.
struct StreamData {
    const void* data = nullptr;
    std::size_t samples = 0;
    SampleType sample_type = SampleType::F32;
};

/// An instant on the monotonic clock.
struct StreamInstant {
    std::uint64_t secs = 0;
    std::uint32_t nanos = 0;  // below 1,000,000,000
    friend constexpr bool operator==(const StreamInstant&, const StreamInstant&) = default;
};

struct StreamTimestamps {
    StreamInstant callback;  // just before the data callback
    StreamInstant capture;   // when the block's first frame was captured
};

/// Converts a 100-nanosecond position to an instant.
constexpr StreamInstant instant_from_hundred_nanos(std::uint64_t position) {
    return {position / 10'000'000, static_cast<std::uint32_t>(position % 10'000'000) * 100};
}

using DataCallback = std::move_only_function<void(const StreamData&, const StreamTimestamps&)>;
template <typename T>
using TypedDataCallback =
    std::move_only_function<void(std::span<const T>, const StreamTimestamps&)>;
using ErrorCallback = std::move_only_function<void(const StreamRuntimeError&)>;

/// Ends the process with a message: only for broken invariants of the layer itself.
[[noreturn]] void fatal_error(const char* message);

/// Wraps a typed callback: every block must be of the asked type (else the process ends with
/// "host supplied incorrect sample type") and is passed on as a span of T.
template <typename T>
DataCallback typed_data_callback(SampleType asked, TypedDataCallback<T> callback) {
    if (sample_size(asked) != sizeof(T)) fatal_error("host supplied incorrect sample type");
    return [asked, cb = std::move(callback)](const StreamData& data,
                                             const StreamTimestamps& stamps) mutable {
        if (data.sample_type != asked) fatal_error("host supplied incorrect sample type");
        cb(std::span<const T>(static_cast<const T*>(data.data), data.samples), stamps);
    };
}

/// Handle of a running stream; move-only. Nothing is delivered before play().
class CaptureStream {
  public:
    CaptureStream() = default;
    CaptureStream(CaptureStream&& other) noexcept;
    CaptureStream& operator=(CaptureStream&& other) noexcept;
    ~CaptureStream();
    CaptureStream(const CaptureStream&) = delete;
    CaptureStream& operator=(const CaptureStream&) = delete;

    /// Starts the capture (the second call does nothing). StreamControlError DeviceGone when the
    /// stream thread has already ended.
    std::expected<void, StreamControlError> play();
    /// Stops the thread and waits for it; the callbacks have been released when it returns.
    /// Idempotent; also done by the destructor.
    void close();
    [[nodiscard]] bool is_open() const { return m_shared != nullptr; }

    struct Shared;  // command queue and command event, shared with the stream thread

  private:
    friend std::expected<CaptureStream, OpenStreamError> open_capture_stream(
        const AudioEndpoint&, const StreamParams&, SampleType, DataCallback, ErrorCallback);
    std::shared_ptr<Shared> m_shared;
    std::thread m_thread;
};

/// Opens a stream on the endpoint (loopback on a render endpoint). The audio engine converts the
/// endpoint's format to the asked rate, channels and sample type. Accepted sample types: I16,
/// I24, I32, I64, U8, U24, F32.
std::expected<CaptureStream, OpenStreamError> open_capture_stream(const AudioEndpoint& endpoint,
                                                                  const StreamParams& params,
                                                                  SampleType sample_type,
                                                                  DataCallback data_callback,
                                                                  ErrorCallback error_callback);

/// Typed form: the callback receives spans of T (for F32: float).
template <typename T>
std::expected<CaptureStream, OpenStreamError> open_capture_stream(
    const AudioEndpoint& endpoint, const StreamParams& params, SampleType sample_type,
    TypedDataCallback<T> data_callback, ErrorCallback error_callback) {
    return open_capture_stream(endpoint, params, sample_type,
                               typed_data_callback<T>(sample_type, std::move(data_callback)),
                               std::move(error_callback));
}

/// The wave format given to the audio engine for a sample type; none for types it cannot carry.
std::optional<platform::WaveFormat> wave_format_for(SampleType type, std::uint16_t channels,
                                                    std::uint32_t sample_rate);

}  // namespace ravlin::device
