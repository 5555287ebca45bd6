// One source of a recording (the microphone or system audio) whose stream may end while the
// recording runs, for instance when the sound server restarts or a headset drops out. The source
// then counts as lost, and the stream is opened again on the same choice of endpoint once that is
// back: the endpoint of the chosen name, or the default one when none was chosen. Used by the
// capture thread only; the stream's callbacks run on the stream's thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "audio-capture/capture/capture_devices.h"
#include "audio-capture/capture/sample_ring.h"
#include "audio-capture/types.h"

namespace ravlin::capture {

// Capture time between two attempts to open a lost source again.
inline constexpr uint64_t kReopenIntervalMs = 1000;

// What a stream's data callback counts, for the loop to log: the callback itself never logs,
// locks or allocates.
struct StreamCounters {
    std::atomic<bool> first_data{false};
    std::atomic<std::size_t> first_block{0};  // samples of the first block
    std::atomic<uint64_t> dropped{0};         // samples the ring refused
    std::atomic<uint64_t> offered{0};         // samples of the blocks that overflowed

    // On the stream thread.
    void count(std::size_t block, std::size_t taken) {
        if (!first_data.load(std::memory_order_relaxed)) {
            first_block.store(block, std::memory_order_relaxed);
            first_data.store(true, std::memory_order_release);
        }
        if (taken < block) {
            dropped.fetch_add(block - taken, std::memory_order_relaxed);
            offered.fetch_add(block, std::memory_order_relaxed);
        }
    }
    // On the loop: the overflow since the last call, as (dropped, offered).
    std::pair<uint64_t, uint64_t> take_overflow() {
        const uint64_t d = dropped.exchange(0, std::memory_order_relaxed);
        const uint64_t o = offered.exchange(0, std::memory_order_relaxed);
        return {d, o};
    }
};

struct StreamFormat {
    uint32_t rate = 0;
    uint16_t channels = 0;
    bool operator==(const StreamFormat&) const = default;
};

class KeptSource {
  public:
    // Where the open failed: building the stream, or starting it.
    struct OpenFailure {
        bool at_play = false;
        std::string text;
    };

    // Every stream of the source writes into the ring of `producer`, one stream at a time.
    KeptSource(CaptureSource source, SampleRing::Producer producer,
               std::shared_ptr<StreamCounters> counters);
    ~KeptSource();
    KeptSource(const KeptSource&) = delete;
    KeptSource& operator=(const KeptSource&) = delete;

    // Opens and starts the stream of the recording's start on `endpoint`; on failure nothing is
    // open. A later reopen looks for an endpoint of that name when `by_name`, else for the default
    // one (for system audio: the system-audio source of the moment, of the same kind).
    std::expected<void, OpenFailure> open(CaptureDevices& devices, CaptureEndpoint& endpoint,
                                          StreamFormat format, bool by_name);

    [[nodiscard]] bool is_open() const { return m_stream != nullptr; }
    // True once the source was open and is not now.
    [[nodiscard]] bool is_lost() const { return m_lost; }
    [[nodiscard]] const std::string& endpoint_name() const { return m_name; }
    [[nodiscard]] StreamFormat format() const { return m_format; }
    // System audio recorded from the loopback of an output, not from a fixed input.
    [[nodiscard]] bool follows_output() const { return m_system && !m_input; }

    // The failure text, once, when the open stream has reported its end. The stream is closed
    // then (its last samples are in the ring) and the source is lost; the first attempt to open it
    // again comes kReopenIntervalMs after `now_ms`.
    std::optional<std::string> take_end(uint64_t now_ms);

    // When an attempt is due (or `now` is set): looks for the endpoint again and opens it; true
    // when the source is open again (its format may differ from before). A failed attempt makes
    // the next one due kReopenIntervalMs later.
    bool reopen(CaptureDevices& devices, uint64_t now_ms, bool now = false);

    // System audio that follows the output: true when the system-audio source of the moment is
    // another output than the one recorded.
    bool output_moved(CaptureDevices& devices) const;

    // Closes the stream (waits for its thread); the source counts as lost until reopened.
    void close();

  private:
    struct Link;
    std::expected<void, OpenFailure> start(CaptureDevices& devices, CaptureEndpoint& endpoint,
                                           StreamFormat format);
    // The endpoint to open again now, with its format; an error text when there is none.
    std::expected<std::pair<std::shared_ptr<CaptureEndpoint>, StreamFormat>, std::string> find(
        CaptureDevices& devices) const;

    CaptureSource m_source;
    bool m_system;
    SampleRing::Producer m_producer;
    std::shared_ptr<StreamCounters> m_counters;
    std::shared_ptr<Link> m_link;
    std::unique_ptr<CaptureStreamHandle> m_stream;
    std::string m_name;
    bool m_by_name = false;
    bool m_input = true;
    StreamFormat m_format;
    bool m_lost = false;
    uint64_t m_next_attempt_ms = 0;
    std::string m_last_failure;
};

}  // namespace ravlin::capture
