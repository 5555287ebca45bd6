// The set-up of a capture session: the microphone and system audio opened, their resamplers, the
// denoiser, the chunker and the encoding thread.
#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "audio-capture/capture/microphone_choice.h"
#include "audio-capture/capture/session.h"
#include "audio-capture/encoding/encoder_thread.h"
#include "common/log.h"
#include "common/log_targets.h"

namespace ravlin::capture {
namespace {

// Every set-up message goes to the capture log target.
spdlog::logger& log() { return ravlin::log::logger(ravlin::log::target::kCapture); }

// Names the calling thread, so the encoding thread can be told apart from the others.
void name_this_thread(const char* name) { pthread_setname_np(pthread_self(), name); }

// An endpoint whose name cannot be read is logged and compared as an empty string.
std::string name_or_empty(const CaptureEndpoint& endpoint) { return endpoint.name().value_or(""); }

}  // namespace

// The rings are made first so both sources have a producer end when they open. A microphone
// failure returns false at once, while system audio failures only log and go on without it.
bool Session::set_up() {
    auto [mic_producer, mic_consumer] = SampleRing::create(kSampleRingCapacity);
    auto [system_producer, system_consumer] = SampleRing::create(kSampleRingCapacity);
    m_mic_ring.emplace(std::move(mic_consumer));
    m_system_ring.emplace(std::move(system_consumer));
    m_mic_producer.emplace(std::move(mic_producer));
    m_system_producer.emplace(std::move(system_producer));

    if (!m_devices) return microphone_failure("No microphone device available");
    CaptureDevices& devices = *m_devices;
    auto mic = choose_microphone(devices, m_config.mic_device_id);
    if (!mic) return microphone_failure(mic.error());
    auto format = (*mic)->input_mix_format();
    if (!format) {
        return mic_setup_failure("Failed to get mic input config: {}", format.error().to_string());
    }
    // A rate or channel count of 0 is refused before any stream is opened.
    if (format->sample_rate == 0 || format->channels == 0) {
        return mic_setup_failure("Failed to get mic input config: {}",
                                 "the device reports a rate or channel count of 0");
    }
    m_mic_rate = format->sample_rate;
    m_mic_channels = format->channels;
    log().info("Mic: {} @ {}Hz {}ch", name_or_empty(**mic), m_mic_rate, m_mic_channels);

    m_mic.emplace(CaptureSource::Microphone, *m_mic_producer, m_mic_counters);
    m_mic_producer.reset();
    // A reopen looks for the chosen microphone by name, for the default one when none was chosen
    // (or the chosen one was not there).
    const bool by_name = m_config.mic_device_id && name_or_empty(**mic) == *m_config.mic_device_id;
    // at_play tells a stream that was built but failed to start apart from one that could not be
    // built, and each gets its own message.
    if (auto opened = m_mic->open(devices, **mic, {m_mic_rate, m_mic_channels}, by_name); !opened) {
        return opened.error().at_play
                   ? mic_setup_failure("Failed to start mic stream: {}", opened.error().text)
                   : mic_setup_failure("Failed to build mic input stream: {}", opened.error().text);
    }

    if (m_config.capture_system_audio) open_system_audio();
    // Cleared whether or not system audio was opened.
    m_system_producer.reset();
    // Runs after both formats are known. System audio that did not open leaves the rate at
    // kOutputSampleRate and m_system empty.
    build_resamplers();

    float strength = m_config.suppression_level;
    // NaN becomes 0, then the value is clamped to 0..1: 1.7 becomes 1.0 and -0.2 becomes 0.0.
    if (std::isnan(strength)) strength = 0.0f;
    strength = std::clamp(strength, 0.0f, 1.0f);
    if (m_config.noise_suppression_enabled) {
        // The hook from SessionHooks takes the place of the default suppressor.
        auto suppressor = m_make_suppressor ? m_make_suppressor() : create_noise_suppressor();
        if (!suppressor) {
            log().warn(
                "Noise suppressor could not be started; recording the microphone without noise "
                "suppression");
        }
        // A null suppressor still gives an enabled denoiser; only the warning above marks its
        // absence.
        m_denoiser.emplace(strength, true, std::move(suppressor));
    } else {
        m_denoiser.emplace(strength, false, nullptr);
    }
    // The configured duration may be replaced by a usable one, and the change is logged.
    const double duration = effective_chunk_duration(m_settings.chunk_duration_secs);
    if (duration != m_settings.chunk_duration_secs) {
        log().warn("Chunk duration {} s is not usable, recording with {} s chunks",
                   m_settings.chunk_duration_secs, duration);
    }
    m_chunker.emplace(m_events, duration, m_settings.overlap_secs, kOutputSampleRate,
                      kOutputChannels);

    // Must follow the chunker, whose chunk size sets the queue capacity.
    start_encoder();

    // The origin of mono_since_start.
    m_start_ms = m_clock->monotonic_ms();
    m_mic_scratch.assign(kScratchSamples, 0.0f);
    m_system_scratch.assign(kScratchSamples, 0.0f);
    log().info(
        "Audio processing thread started (mic: {}Hz {}ch, system: {}Hz {}ch, output: {}Hz stereo)",
        m_mic_rate, m_mic_channels, m_system_rate, m_system_channels, kOutputSampleRate);
    return true;
}

// Sends Error, sets the shared state to Idle and sends StateChanged, in that order.
bool Session::microphone_failure(const std::string& text) {
    log().error("Failed to create microphone stream: {}", text);
    send(Error{fmt::format("Failed to create microphone stream: {}", text)});
    m_state->set(CaptureState::Idle);
    send(StateChanged{CaptureState::Idle});
    return false;
}

bool Session::mic_setup_failure(fmt::format_string<std::string_view> what,
                                std::string_view detail) {
    // The finished line is logged on its own and then also used as the failure text.
    const std::string line = fmt::vformat(what, fmt::make_format_args(detail));
    log().error("{}", line);
    return microphone_failure(line);
}

// Every failure here calls system_audio_unavailable and returns, so the session carries on with
// the microphone only.
void Session::open_system_audio() {
    CaptureDevices& devices = *m_devices;
    auto source = devices.find_system_audio_device();
    if (!source) {
        log().warn("Failed to get system audio device: {}", source.error().display());
        system_audio_unavailable();
        return;
    }
    CaptureEndpoint& endpoint = *source->endpoint;
    const EndpointFormat& format = source->format;
    // An input endpoint is recorded directly, and an output endpoint through loopback.
    const bool is_input = endpoint.supports_input();
    log().info("System audio: {} @ {}Hz {}ch (format: {}, supports_input={})",
               name_or_empty(endpoint), format.sample_rate, format.channels,
               device::to_string(format.sample_type), is_input);
    if (is_input) {
        log().warn(
            "System audio device is an input device: it is recorded directly, without "
            "loopback capture; it may return silence and may be a virtual or aggregate device");
    } else {
        log().info("Using loopback capture of the output device for system audio");
    }
    if (format.sample_rate == 0 || format.channels == 0) {
        log().error(
            "Failed to build system audio stream: {}. On macOS, ensure Screen Recording "
            "permission is granted in System Settings → Privacy & Security.",
            "the device reports a rate or channel count of 0");
        system_audio_unavailable();
        return;
    }

    // m_system exists only once the format is valid.
    KeptSource& system =
        m_system.emplace(CaptureSource::SystemAudio, *m_system_producer, m_system_counters);
    if (auto opened = system.open(devices, endpoint, {format.sample_rate, format.channels}, false);
        !opened) {
        if (opened.error().at_play) {
            log().error("Failed to start system audio stream: {}", opened.error().text);
        } else {
            log().error(
                "Failed to build system audio stream: {}. On macOS, ensure Screen Recording "
                "permission is granted in System Settings → Privacy & Security.",
                opened.error().text);
        }
        // Cleared on failure so build_system_resampler and the later phases see no system source.
        m_system.reset();
        system_audio_unavailable();
        return;
    }
    // An output watch is asked for only when the source follows the output.
    if (system.follows_output()) m_output_watch = devices.watch_default_output();
    // Stored only after a successful open, so a failed one leaves the 48 kHz stereo defaults.
    m_system_rate = format.sample_rate;
    m_system_channels = format.channels;

    log().info("System audio capture enabled: {}Hz {}ch", m_system_rate, m_system_channels);
}

void Session::system_audio_unavailable() {
    log().warn("System audio capture not available. Continuing with microphone only.");
    send(SystemAudioUnavailable{"System audio capture is not available on this device."});
}

void Session::build_resamplers() {
    build_mic_resampler();
    build_system_resampler();
}

void Session::build_mic_resampler() {
    // Cleared first, so a failed create leaves no resampler rather than a stale one.
    m_mic_resampler.reset();
    // A microphone already at the output rate needs none; 44100 Hz gets a 44100 to
    // kOutputSampleRate resampler.
    if (m_mic_rate != kOutputSampleRate) {
        auto resampler = Resampler::create(m_mic_rate, kOutputSampleRate, m_mic_channels);
        if (resampler) {
            log().info("Mic resampler: {}Hz → {}Hz ({}ch)", m_mic_rate, kOutputSampleRate,
                       m_mic_channels);
            m_mic_resampler.emplace(std::move(*resampler));
        } else {
            log().warn("Failed to create mic resampler: {}", resampler.error().display());
        }
    }
}

void Session::build_system_resampler() {
    m_system_resampler.reset();
    // Also requires a system source, because the stored rate is only a default when none opened.
    if (m_system && m_system_rate != kOutputSampleRate) {
        auto resampler = Resampler::create(m_system_rate, kOutputSampleRate, m_system_channels);
        if (resampler) {
            log().info("System resampler: {}Hz → {}Hz ({}ch)", m_system_rate, kOutputSampleRate,
                       m_system_channels);
            m_system_resampler.emplace(std::move(*resampler));
        } else {
            log().warn("Failed to create system audio resampler: {}", resampler.error().display());
        }
    }
}

void Session::start_encoder() {
    auto [tx, rx] = ravlin::bounded_channel<ChunkPiece>(
        encoder_queue_capacity(m_chunker->chunk_samples() / kOutputChannels));
    m_encoder.pieces.emplace(std::move(tx));
    if (!m_encoder_fn) return;  // rx goes now: the queue is closed and chunks are reported lost
    try {
        // The lambda captures its own copies of what the encoder needs and moves in the receiving
        // end.
        m_encoder.thread = std::thread(
            [encoder = m_encoder_fn, events = m_events, rx = std::move(rx), folder = m_folder,
             bitrate = m_settings.bitrate_kbps, format = m_settings.format]() mutable {
                name_this_thread(kEncoderThreadName);
                // Errors from the encoder are logged inside the thread, so none leaves the thread
                // function.
                try {
                    encoder(std::move(events), std::move(rx), std::move(folder), bitrate, format);
                } catch (const std::exception& e) {
                    log().error("Encoding thread failed: {}", e.what());
                } catch (...) {
                    log().error("Encoding thread failed");
                }
            });
    } catch (const std::system_error&) {  // NOLINT(bugprone-empty-catch): reported as below
        // Not reported here: every chunk is refused by the closed queue and reported lost.
    }
}

}  // namespace ravlin::capture
