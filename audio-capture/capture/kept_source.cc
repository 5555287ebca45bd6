/*
 * Keeps one capture source's stream going across stream failures. open() records how the endpoint
 * was chosen, and start() builds and plays the stream. The stream's data callback pushes blocks
 * into the sample ring and counts overflow, while its error callback leaves the error text in a
 * shared Link. The capture loop polls take_end() to notice an end, which closes the stream and
 * marks the source lost. reopen() then retries at an interval unless forced, using find() to pick
 * an endpoint of the same kind and, where one was chosen, the same name.
 */
#include "audio-capture/capture/kept_source.h"

#include "common/log.h"
#include "common/log_targets.h"

namespace ravlin::capture {
namespace {

spdlog::logger& log() { return ravlin::log::logger(ravlin::log::target::kCapture); }

const char* label(CaptureSource source) {
    return source == CaptureSource::Microphone ? "Microphone" : "System audio";
}

}  // namespace

// What one stream's error callback leaves for the loop: the text is written before the flag.
struct KeptSource::Link {
    // Set with release after the text is written; take_end reads it with acquire, so the text it
    // copies is complete. The error callback holds its own reference, so resetting m_link does not
    // free the Link while the stream can still write to it.
    std::atomic<bool> ended{false};
    std::string text;
};

KeptSource::KeptSource(CaptureSource source, SampleRing::Producer producer,
                       std::shared_ptr<StreamCounters> counters)
    : m_source(source),
      m_system(source == CaptureSource::SystemAudio),
      m_producer(std::move(producer)),
      m_counters(std::move(counters)) {}

// Stops the stream before the remaining members are destroyed.
KeptSource::~KeptSource() { m_stream.reset(); }

std::expected<void, KeptSource::OpenFailure> KeptSource::open(CaptureDevices& devices,
                                                              CaptureEndpoint& endpoint,
                                                              StreamFormat format, bool by_name) {
    // These values steer find() on every reopen; the name is empty for an endpoint that has none.
    m_name = endpoint.name().value_or("");
    m_by_name = by_name;
    m_input = endpoint.supports_input();
    return start(devices, endpoint, format);
}

std::expected<void, KeptSource::OpenFailure> KeptSource::start(CaptureDevices& devices,
                                                               CaptureEndpoint& endpoint,
                                                               StreamFormat format) {
    const std::size_t frame = format.channels;
    auto on_samples = [producer = m_producer, frame,
                       counters = m_counters](std::span<const float> block) mutable {
        // Counts the block size against what the ring took, so the loop can log overflow without
        // the callback logging.
        counters->count(block.size(), producer.push(block, frame));
    };
    auto link = std::make_shared<Link>();
    auto on_error = [link](const device::StreamRuntimeError& error) {
        link->text = error.to_string();
        link->ended.store(true, std::memory_order_release);
    };
    auto stream = devices.open_stream(endpoint, format.rate, format.channels, m_system,
                                      std::move(on_samples), std::move(on_error));
    // A build failure reports at_play false and a play failure reports true; in both cases the
    // local stream is dropped and the members keep their previous values.
    if (!stream) return std::unexpected(OpenFailure{false, stream.error().to_string()});
    if (auto played = (*stream)->play(); !played) {
        return std::unexpected(OpenFailure{true, played.error().to_string()});
    }
    // The members change only after play succeeds; m_lost is cleared here so a reopened source no
    // longer counts as lost.
    m_stream = std::move(*stream);
    m_link = std::move(link);
    m_format = format;
    m_lost = false;
    return {};
}

std::optional<std::string> KeptSource::take_end(uint64_t now_ms) {
    // Nothing is reported unless a stream is open and its callback has set the flag; since close()
    // drops the stream, a second call does not report the same end again.
    if (!m_stream || !m_link->ended.load(std::memory_order_acquire)) return std::nullopt;
    std::string text = m_link->text;
    close();
    // Example: an end seen at 5000 ms makes the first reopen due at 6000 ms.
    m_next_attempt_ms = now_ms + kReopenIntervalMs;
    return text;
}

// m_lost is set only when a stream was open, so a source that never opened is not lost and
// reopen() ignores it.
void KeptSource::close() {
    if (!m_stream) return;
    m_stream.reset();
    m_link.reset();
    m_lost = true;
}

std::expected<std::pair<std::shared_ptr<CaptureEndpoint>, StreamFormat>, std::string>
KeptSource::find(CaptureDevices& devices) const {
    std::shared_ptr<CaptureEndpoint> endpoint;
    StreamFormat format;
    if (m_system) {
        auto found = devices.find_system_audio_device();
        if (!found) return std::unexpected(found.error().display());
        // Of the kind chosen at the start: the same loopback input, or an output's loopback.
        const bool input = found->endpoint->supports_input();
        // A loopback input must be the same one by name; an output's loopback may be any output,
        // which is how system audio follows the output.
        if (input != m_input || (input && found->endpoint->name().value_or("") != m_name)) {
            return std::unexpected(
                std::string("the system-audio source chosen at start is not there"));
        }
        endpoint = found->endpoint;
        format = {found->format.sample_rate, found->format.channels};
    } else {
        // Without a chosen name the default input is used; when there is none, the first
        // input-capable endpoint in the list is taken.
        if (!m_by_name) endpoint = devices.default_input_endpoint();
        if (!endpoint) {
            auto endpoints = devices.list_endpoints();
            if (!endpoints) return std::unexpected(endpoints.error().to_string());
            for (auto& candidate : *endpoints) {
                if (!candidate->supports_input()) continue;
                if (!m_by_name || candidate->name().value_or("") == m_name) {
                    endpoint = candidate;
                    break;
                }
            }
        }
        if (!endpoint) return std::unexpected(std::string("no microphone device available"));
        auto mix = endpoint->input_mix_format();
        if (!mix) return std::unexpected(mix.error().to_string());
        format = {mix->sample_rate, mix->channels};
    }
    // A zero rate or channel count is refused before any stream is built on it.
    if (format.rate == 0 || format.channels == 0) {
        return std::unexpected(std::string("the device reports a rate or channel count of 0"));
    }
    return std::pair{std::move(endpoint), format};
}

bool KeptSource::reopen(CaptureDevices& devices, uint64_t now_ms, bool now) {
    if (m_stream || !m_lost) return false;
    // now skips the wait but not the check that the source is lost and closed.
    if (!now && now_ms < m_next_attempt_ms) return false;
    // Set before the attempt, so a failure makes the next one due one interval later; e.g. an
    // attempt at 6000 ms that fails moves the next to 7000 ms.
    m_next_attempt_ms = now_ms + kReopenIntervalMs;
    std::string failure;
    if (auto found = find(devices); !found) {
        failure = std::move(found.error());
    } else if (auto started = start(devices, *found->first, found->second); !started) {
        failure = std::move(started.error().text);
    } else {
        // The name is refreshed because a default microphone or a followed output may now be
        // another endpoint, and output_moved() compares against it.
        m_name = found->first->name().value_or("");
        // Cleared so that a later failure with the same reason is logged again.
        m_last_failure.clear();
        log().info("{} stream open again on {} ({}Hz {}ch)", label(m_source), m_name, m_format.rate,
                   m_format.channels);
        return true;
    }
    // Each new reason once, not every attempt.
    if (failure != m_last_failure) {
        log().info("{} not open again yet: {}", label(m_source), failure);
        m_last_failure = std::move(failure);
    }
    return false;
}

bool KeptSource::output_moved(CaptureDevices& devices) const {
    if (!follows_output()) return false;
    auto found = devices.find_system_audio_device();
    // A failed lookup or a loopback input never counts as a move.
    if (!found || found->endpoint->supports_input()) return false;
    return found->endpoint->name().value_or("") != m_name;
}

}  // namespace ravlin::capture
