// Scripted devices, clock and encoder for capture-session tests and benchmarks.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "audio-capture/capture/capture_devices.h"
#include "audio-capture/capture/capture_session.h"
#include "audio-capture/capture/session_clock.h"

namespace ravlin::capture::testing {

struct FakeEndpoint final : CaptureEndpoint {
    FakeEndpoint(std::string n, bool input, EndpointFormat f)
        : endpoint_name(std::move(n)), input(input), format(f) {}
    [[nodiscard]] bool supports_input() const override { return input; }
    [[nodiscard]] std::expected<std::string, device::BackendError> name() const override {
        if (name_error) return std::unexpected(*name_error);
        return endpoint_name;
    }
    [[nodiscard]] std::expected<EndpointFormat, device::MixFormatError> input_mix_format()
        const override {
        if (format_error) return std::unexpected(*format_error);
        return format;
    }
    std::string endpoint_name;
    bool input;
    EndpointFormat format;
    std::optional<device::BackendError> name_error;
    std::optional<device::MixFormatError> format_error;
};

class FakeDevices;

// An open stream: the test delivers blocks through it as if it were the stream thread.
class FakeStream final : public CaptureStreamHandle {
  public:
    FakeStream(FakeDevices& owner, std::string endpoint, bool system, SamplesCallback on_samples,
               StreamErrorCallback on_error)
        : m_owner(owner),
          endpoint(std::move(endpoint)),
          system(system),
          m_on_samples(std::move(on_samples)),
          m_on_error(std::move(on_error)) {}
    FakeStream(const FakeStream&) = delete;
    FakeStream& operator=(const FakeStream&) = delete;
    ~FakeStream() override;
    std::expected<void, device::StreamControlError> play() override;

    void deliver(std::span<const float> samples) {
        if (playing && !failed) m_on_samples(samples);
    }
    void fail(const device::StreamRuntimeError& error) {
        failed = true;
        m_on_error(error);
    }

    FakeDevices& m_owner;
    std::string endpoint;
    bool system;
    bool playing = false;
    bool failed = false;
    SamplesCallback m_on_samples;
    StreamErrorCallback m_on_error;
};

// Reads the changes of the default output that a test counts.
struct FakeOutputWatch final : OutputChangeWatch {
    explicit FakeOutputWatch(std::shared_ptr<std::atomic<uint64_t>> count)
        : count(std::move(count)) {}
    [[nodiscard]] uint64_t changes() const override { return count->load(); }
    std::shared_ptr<std::atomic<uint64_t>> count;
};

class FakeDevices final : public CaptureDevices {
  public:
    // Changes of the default output; none: the devices cannot tell (no watch).
    std::shared_ptr<std::atomic<uint64_t>> output_changes;

    std::vector<std::shared_ptr<FakeEndpoint>> endpoints;
    std::shared_ptr<FakeEndpoint> default_input;
    std::optional<device::BackendError> list_error;
    std::expected<SystemAudioSource, CaptureError> system =
        std::unexpected(CaptureError::no_device("no output device"));
    std::string open_error_for;     // endpoint name whose open fails (Backend "device busy")
    std::string play_error_for;     // endpoint name whose play fails (DeviceGone)
    std::function<void()> on_open;  // runs at every open (may throw)

    std::mutex mutex;
    FakeStream* mic = nullptr;
    FakeStream* system_stream = nullptr;
    int open_mic_streams = 0;
    int max_open_mic_streams = 0;

    std::expected<std::vector<std::shared_ptr<CaptureEndpoint>>, device::BackendError>
    list_endpoints() override {
        if (list_error) return std::unexpected(*list_error);
        return std::vector<std::shared_ptr<CaptureEndpoint>>(endpoints.begin(), endpoints.end());
    }
    std::shared_ptr<CaptureEndpoint> default_input_endpoint() override { return default_input; }
    std::expected<SystemAudioSource, CaptureError> find_system_audio_device() override {
        return system;
    }
    std::expected<std::unique_ptr<CaptureStreamHandle>, device::OpenStreamError> open_stream(
        CaptureEndpoint& endpoint, uint32_t, uint16_t, bool is_system, SamplesCallback on_samples,
        StreamErrorCallback on_error) override {
        if (on_open) on_open();
        const std::string name = endpoint.name().value_or("");
        if (name == open_error_for) {
            return std::unexpected(device::OpenStreamError::backend("device busy"));
        }
        auto stream = std::make_unique<FakeStream>(*this, name, is_system, std::move(on_samples),
                                                   std::move(on_error));
        std::lock_guard lock(mutex);
        (is_system ? system_stream : mic) = stream.get();
        if (!is_system) max_open_mic_streams = std::max(max_open_mic_streams, ++open_mic_streams);
        ++opened;
        return stream;
    }
    std::unique_ptr<OutputChangeWatch> watch_default_output() override {
        if (!output_changes) return nullptr;
        return std::make_unique<FakeOutputWatch>(output_changes);
    }
    int opened = 0;  // streams opened so far
};

inline FakeStream::~FakeStream() {
    std::lock_guard lock(m_owner.mutex);
    if (m_owner.mic == this) {
        m_owner.mic = nullptr;
        --m_owner.open_mic_streams;
    }
    if (m_owner.system_stream == this) m_owner.system_stream = nullptr;
}

inline std::expected<void, device::StreamControlError> FakeStream::play() {
    if (endpoint == m_owner.play_error_for) return std::unexpected(device::StreamControlError{});
    playing = true;
    return {};
}

// Time moves only when the loop sleeps; each sleep runs the next scripted step on the capture
// thread (the loop is idle then, so the step's effects are seen on the following cycle).
class ScriptedClock final : public SessionClock {
  public:
    int64_t wall_epoch_ms() override { return wall; }
    uint64_t monotonic_ms() override { return mono; }
    void sleep_for(std::chrono::milliseconds duration) override {
        wall += duration.count();
        mono += static_cast<uint64_t>(duration.count());
        ++sleeps;
        if (!steps.empty()) {
            auto step = std::move(steps.front());
            steps.pop_front();
            step();
        } else if (when_done) {
            when_done();
        }
    }
    void yield() override {}

    int64_t wall = 1'700'000'000'000;
    uint64_t mono = 5'000;
    uint64_t sleeps = 0;
    std::deque<std::function<void()>> steps;
    std::function<void()> when_done;
};

// A chunk put together from the pieces handed to the encoding thread.
struct RecordedChunk {
    std::vector<float> samples;
    uint32_t index = 0;
    uint32_t sample_rate = 0;
    uint16_t channels = 0;
    std::size_t pieces = 0;
    bool last = false;  // its last piece came
};

// Records the chunk pieces handed to the encoding thread, put together by chunk (in `chunks`, a
// chunk whose last piece never came included). With a gate, the thread receives nothing until the
// gate opens.
struct RecordingEncoder {
    std::mutex mutex;
    std::vector<RecordedChunk> chunks;
    std::optional<std::shared_future<void>> gate;
    std::atomic<int> runs{0};

    EncoderThreadFn function() {
        return [this](const EventSender&, ravlin::Receiver<ChunkPiece> rx,
                      const std::filesystem::path&, uint32_t, ChunkFormat) {
            ++runs;
            if (gate) gate->wait();
            while (auto piece = rx.recv()) {
                std::lock_guard lock(mutex);
                if (chunks.empty() || chunks.back().index != piece->index || chunks.back().last) {
                    chunks.push_back({{}, piece->index, piece->sample_rate, piece->channels});
                }
                RecordedChunk& chunk = chunks.back();
                chunk.samples.insert(chunk.samples.end(), piece->samples.begin(),
                                     piece->samples.end());
                ++chunk.pieces;
                chunk.last = piece->last;
            }
        };
    }
};

}  // namespace ravlin::capture::testing
