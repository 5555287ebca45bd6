// The capture loop and its finish: commands, lost sources, the drain and mix of both sources,
// chunks to the encoding thread; and run_capture_session, the body of the "audio-capture" thread.
#include "audio-capture/capture/capture_session.h"

#include <algorithm>
#include <atomic>
#include <optional>

#include "audio-capture/capture/session.h"
#include "audio-capture/processing/channel_layout.h"
#include "audio-capture/processing/mix.h"
#include "common/log.h"
#include "common/log_targets.h"

namespace ravlin::capture {
namespace {

// Every 150th turn logs an info diagnostic from process_pass. Every 1500th turn that is reached on
// an idle cycle warns instead, which is about 3 s at the 2 ms idle sleep. Data passes and idle
// cycles both advance the same counter, m_turns.
constexpr uint64_t kDiagnosticTurns = 150;
constexpr uint64_t kIdleDiagnosticTurns = 1500;

spdlog::logger& log() { return ravlin::log::logger(ravlin::log::target::kCapture); }

}  // namespace

// When set_up fails, run returns without calling finish, so no drain, flush or final state change
// happens.
void Session::run() {
    if (!set_up()) return;
    loop();
    finish();
}

// A turn logs overflows, handles commands, tends the sources and drains the rings. A turn that
// drained data yields and starts again at once. An idle turn counts itself, lets the health check
// see the silence and sleeps kIdleSleep. The loop ends only when command_phase returns false, and
// run then calls finish.
void Session::loop() {
    while (true) {
        report_stream_counters();
        if (!command_phase()) return;
        tend_sources();
        if (drain_phase()) {
            m_clock->yield();
            continue;
        }
        ++m_idle_turns;
        ++m_turns;
        // Health is judged only while the system stream is open; with no open system stream there
        // are no findings.
        if (m_system && m_system->is_open()) report_health(m_health.idle(mono_since_start()));
        if (m_turns % kIdleDiagnosticTurns == 0) {
            log().warn(
                "Audio diagnostic: no data for ~3s (empty_iterations={}, total_mic={}, "
                "total_sys={})",
                m_idle_turns, m_mic_total, m_system_total);
        }
        m_clock->sleep_for(kIdleSleep);
    }
}

bool Session::command_phase() {
    // Every queued command is taken each turn and the loop acts on the state they leave: a burst
    // of pause/resume pairs costs one turn; the 50 ms poll runs only while they leave it paused.
    bool paused = false;
    bool resumed = false;
    while (true) {
        auto command = m_commands.try_recv();
        if (!command) {
            // An empty queue that is still connected is the normal way out. A disconnected queue
            // means the handle is gone, and it stops the capture just as Stop does.
            if (command.error() == ravlin::RecvError::Disconnected) {
                log().info("Command channel disconnected, stopping");
                return false;
            }
            // While paused, control stays inside command_phase, so nothing is drained, mixed or
            // chunked until a Resume, a Stop or a disconnect.
            if (paused) {
                m_clock->sleep_for(kPausePoll);
                continue;
            }
            // Clearing m_jitter along with the rings also drops whatever it still held back from
            // before the pause.
            if (resumed) {
                // Everything captured while paused is discarded, however much the rings hold.
                while (m_mic_ring->pop(m_mic_scratch) > 0) {
                }
                while (m_system_ring->pop(m_system_scratch) > 0) {
                }
                m_jitter.clear();
            }
            return true;
        }
        switch (*command) {
            // Stop returns at once and leaves any commands queued behind it unread. finish then
            // flushes what remains.
            case CaptureCommand::Stop:
                log().info("Stop command received");
                return false;
            case CaptureCommand::Pause: {
                mix_due(true);  // what waits for system audio belongs before the pause
                const int64_t wall = m_clock->wall_epoch_ms();
                const uint64_t mono = mono_since_start();
                // A Paused mark is sent only when m_marker.pause() reports one is due; the state
                // change is sent either way.
                if (m_marker.pause()) {
                    send(TimelineMark{TimelineKind::Paused, wall, mono, m_frames});
                }
                m_state->set(CaptureState::Paused);
                m_mic_level.clear();
                m_system_level.clear();
                send(StateChanged{CaptureState::Paused});
                log().info("Recording paused");
                paused = true;
                break;
            }
            case CaptureCommand::Resume:
                m_marker.resume();
                m_state->set(CaptureState::Recording);
                send(StateChanged{CaptureState::Recording});
                log().info("Recording resumed");
                paused = false;
                // When a Resume follows a Pause in the same burst, `paused` is cleared, so the
                // last command in the queue decides whether this turn polls.
                resumed = true;
                break;
        }
    }
}

// Stream ends are taken before the output check and the reopen attempts, so a stream that ended in
// this turn is reported lost before reopen can bring it back. Each successful reopen adopts the
// stream's format and sends SourceBack.
void Session::tend_sources() {
    const uint64_t now = m_clock->monotonic_ms();
    if (auto text = m_mic->take_end(now)) {
        source_lost(CaptureSource::Microphone, fmt::format("Mic stream error: {}", *text));
    }
    if (m_system) {
        if (auto text = m_system->take_end(now)) {
            source_lost(CaptureSource::SystemAudio,
                        fmt::format("System audio stream error: {}", *text));
        }
    }
    follow_output();
    if (m_mic->reopen(*m_devices, now)) source_back(CaptureSource::Microphone);
    if (m_system && m_system->reopen(*m_devices, now)) source_back(CaptureSource::SystemAudio);
}

void Session::source_lost(CaptureSource source, const std::string& text) {
    log().error("{}", text);
    drain_phase();  // the stream's last samples, in its own format
    (source == CaptureSource::Microphone ? m_mic_level : m_system_level).clear();
    // The SourceLost mark depends on the marker, but the SourceLost event is sent every time.
    if (m_marker.source_lost()) {
        send(TimelineMark{TimelineKind::SourceLost, m_clock->wall_epoch_ms(), mono_since_start(),
                          m_frames});
    }
    send(SourceLost{source, text});
}

void Session::source_back(CaptureSource source) {
    adopt_format(source);
    m_marker.source_back();
    send(SourceBack{source});
}

// The resampler is rebuilt only when the rate or channel count differs from what the session used.
// For example, a microphone that returns at 48000 Hz stereo after 44100 Hz mono gets a new
// resampler; one that returns in its old format keeps the current one.
void Session::adopt_format(CaptureSource source) {
    if (source == CaptureSource::Microphone) {
        const StreamFormat format = m_mic->format();
        if (format != StreamFormat{m_mic_rate, m_mic_channels}) {
            m_mic_rate = format.rate;
            m_mic_channels = format.channels;
            build_mic_resampler();
        }
    } else {
        const StreamFormat format = m_system->format();
        if (format != StreamFormat{m_system_rate, m_system_channels}) {
            m_system_rate = format.rate;
            m_system_channels = format.channels;
            build_system_resampler();
        }
    }
}

// This acts only when the watch's change counter has moved since the last look and the stream
// reports that the default output moved. Closing before the drain lets the ring empty in the old
// format before reopening on the new output. If the reopen fails, the source is reported lost.
void Session::follow_output() {
    if (!m_output_watch || !m_system || !m_system->is_open()) return;
    const uint64_t changes = m_output_watch->changes();
    if (changes == m_output_changes) return;
    m_output_changes = changes;
    if (!m_system->output_moved(*m_devices)) return;
    // The carry-over stays: the new output's audio goes on where the old one's ended.
    const std::string from = m_system->endpoint_name();
    m_system->close();
    drain_phase();
    if (m_system->reopen(*m_devices, m_clock->monotonic_ms(), true)) {
        log().info("System audio follows the default output from {} to {}", from,
                   m_system->endpoint_name());
        adopt_format(CaptureSource::SystemAudio);
    } else {
        source_lost(CaptureSource::SystemAudio,
                    "System audio stream error: the new default output cannot be recorded");
    }
}

// Pops both rings pass by pass until neither yields a sample. The return value tells whether any
// pass ran, which is how loop knows to skip the idle sleep.
bool Session::drain_phase() {
    bool any = false;
    while (true) {
        // Whole frames only, so a source's channels never slip against each other.
        const std::size_t mic_room = kScratchSamples - kScratchSamples % m_mic_channels;
        const std::size_t system_room = kScratchSamples - kScratchSamples % m_system_channels;
        const std::size_t m =
            m_mic_ring->pop(std::span(m_mic_scratch).first(mic_room), m_mic_channels);
        const std::size_t s =
            m_system_ring->pop(std::span(m_system_scratch).first(system_room), m_system_channels);
        if (m == 0 && s == 0) return any;
        any = true;
        process_pass(m, s);
    }
}

// One pass over the samples drain_phase popped. It updates counters and diagnostics, converts both
// sources to stereo, and puts system audio into the jitter buffer first. It then sends levels,
// denoises the microphone into the jitter buffer, and mixes and chunks whatever is due.
void Session::process_pass(std::size_t m, std::size_t s) {
    m_mic_total += m;
    m_system_total += s;
    ++m_turns;
    const std::span<const float> mic_raw(m_mic_scratch.data(), m);
    const std::span<const float> system_raw(m_system_scratch.data(), s);

    if (m_system && m_system->is_open()) {
        report_health(m_health.pass(system_raw, m_turns, mono_since_start()));
    }
    if (m_turns % kDiagnosticTurns == 0) {
        log().info(
            "Audio diagnostic: mic_samples={} (rms={:.4f}), sys_samples={} (rms={:.4f}), empty={}",
            m_mic_total, rms(mic_raw), m_system_total, rms(system_raw), m_idle_turns);
    }

    std::vector<float> mic_block;
    if (m > 0) {
        mic_block = to_output(mic_raw, m_mic_resampler ? &*m_mic_resampler : nullptr,
                              m_mic_channels, "Mic resampling failed: {}");
    }
    bool system_delivered = false;
    if (s > 0) {
        const std::vector<float> stereo =
            to_output(system_raw, m_system_resampler ? &*m_system_resampler : nullptr,
                      m_system_channels, "System audio resampling failed: {}");
        // This is empty when the resampler kept all of its input for later, and that counts as no
        // delivery for the level hold.
        system_delivered = !stereo.empty();
        // push_system returns how many of the oldest carried samples it dropped. The warning is
        // logged once per session.
        if (const std::size_t dropped = m_jitter.push_system(stereo, m_clock->monotonic_ms());
            dropped > 0 && !m_carry_trim_logged) {
            log().warn(
                "System audio is more than 4 s ahead of the microphone: dropping the oldest {} "
                "samples of it (logged once per recording)",
                dropped);
            m_carry_trim_logged = true;
        }
    }
    // A source that delivered nothing in this pass (or only into its resampler) keeps its level
    // for a moment: the meters would flicker to 0 between its packets otherwise.
    const uint64_t now = m_clock->monotonic_ms();
    const float mic_level =
        m_mic_level.take(mic_block.empty() ? std::nullopt : std::optional(rms(mic_block)), now);
    const float system_level = m_system_level.take(
        system_delivered ? std::optional(rms(m_jitter.system())) : std::nullopt, now);
    send(AudioLevel{mic_level, system_level});

    // While the microphone is lost, system audio goes on alone: silence stands in for the mic.
    if (mic_block.empty() && m_mic->is_lost()) mic_block.assign(m_jitter.system_ahead(), 0.0f);
    if (!mic_block.empty()) {
        const std::vector<float> denoised = denoise_mic(*m_denoiser, mic_block);
        // Only the first time failed_frames is nonzero gets logged.
        if (m_denoiser->failed_frames() > 0 && !m_suppressor_failure_logged) {
            log().warn(
                "Noise suppressor failed on a frame; that audio is recorded without noise "
                "suppression (logged once per recording)");
            m_suppressor_failure_logged = true;
        }
        m_jitter.push_mic(denoised, m_clock->monotonic_ms());
    }
    mix_due(false);
}

// The flag passed to take is set when `all` is set and also whenever there is no open system
// stream to wait for. An empty microphone part means nothing is due. Otherwise the block is mixed
// with the configured volumes, a block mark is sent if the marker has one, and each piece the
// chunker finishes goes to hand_over.
void Session::mix_due(bool all) {
    const uint64_t now = m_clock->monotonic_ms();
    const JitterBuffer::Due due = m_jitter.take(now, all || !m_system || !m_system->is_open());
    if (due.mic.empty()) return;

    const std::size_t n = due.mic.size();
    std::vector<float> mixed =
        mix(due.mic, m_config.mic_volume, due.system, m_config.system_volume);
    const int64_t wall = m_clock->wall_epoch_ms();
    const uint64_t mono = mono_since_start();
    const uint64_t frames = n / 2;
    // Back to the block's first sample: its last came `now - last_arrived_ms` ago.
    const uint64_t back = frames * 1000 / kOutputSampleRate + (now - due.last_arrived_ms);
    if (auto kind = m_marker.block()) {
        // The monotonic time is clamped at 0 so that it cannot wrap below the start. The frame
        // position is m_frames before this block is added, which is the block's first frame.
        send(TimelineMark{*kind, wall - static_cast<int64_t>(back), mono > back ? mono - back : 0,
                          m_frames});
    }
    auto pieces = m_chunker->push(mixed);
    m_frames += frames;
    for (auto& piece : pieces) hand_over(std::move(piece));
}

// A resampling error is only logged: whatever samples came back are still made stereo from
// `channels` and returned.
std::vector<float> Session::to_output(std::span<const float> raw, Resampler* resampler,
                                      uint16_t channels, const char* failure_line) {
    ResampledBlock converted = resample_or_copy(resampler, raw);
    if (converted.error) log().warn(fmt::runtime(failure_line), converted.error->display());
    return to_stereo(std::move(converted.samples), channels);
}

// Overflow is logged only when samples were dropped. The first system data callback is logged once
// per session.
void Session::report_stream_counters() {
    if (auto [dropped, offered] = m_mic_counters->take_overflow(); dropped > 0) {
        log().warn("Mic ring buffer overflow: dropped {} of {} samples", dropped, offered);
    }
    if (auto [dropped, offered] = m_system_counters->take_overflow(); dropped > 0) {
        log().warn("System audio ring buffer overflow: dropped {} of {} samples", dropped, offered);
    }
    if (!m_first_system_data_logged &&
        m_system_counters->first_data.load(std::memory_order_acquire)) {
        log().info("System audio: first data callback received ({} samples)",
                   m_system_counters->first_block.load(std::memory_order_relaxed));
        m_first_system_data_logged = true;
    }
}

// NoFirstData is only logged. NoData and Silent are also sent as events to the page.
void Session::report_health(std::optional<SystemAudioFinding> finding) {
    if (!finding) return;
    switch (*finding) {
        case SystemAudioFinding::NoFirstData:
            log().warn(
                "System audio: no data received after 3 seconds. The process tap may not have "
                "permission. On macOS, grant Screen Recording permission in System Settings → "
                "Privacy & Security → Screen Recording, then restart the app.");
            break;
        case SystemAudioFinding::NoData:
            log().warn(
                "System audio stream was created but produced no data after ~5 seconds. The "
                "process tap may require an app restart after granting Screen Recording "
                "permission.");
            send(SystemAudioUnavailable{"no_data"});
            break;
        case SystemAudioFinding::Silent:
            log().warn(
                "System audio stream is active but producing only silence for ~10 seconds. This "
                "usually means Screen Recording permission is not effective. Restart the "
                "application, or use a debug build to see more diagnostics.");
            send(SystemAudioSilent{"silent_data"});
            break;
    }
}

std::size_t encoder_queue_capacity(uint64_t chunk_frames) {
    constexpr uint64_t kPieceFrames = kOutputSampleRate;
    constexpr uint64_t kMostPieces = kEncoderQueueSeconds * 50 + 2;
    if (chunk_frames == 0) return kEncoderQueueSeconds + 2;
    const uint64_t per_chunk = (chunk_frames + kPieceFrames - 1) / kPieceFrames;
    const unsigned __int128 span =
        static_cast<unsigned __int128>(kEncoderQueueSeconds) * kPieceFrames * per_chunk;
    const unsigned __int128 pieces = (span + chunk_frames - 1) / chunk_frames + 2;
    return static_cast<std::size_t>(std::min<unsigned __int128>(pieces, kMostPieces));
}

// The send never blocks. When the queue is full, only this piece is dropped and its frames are
// added to m_dropped_frames, which the next piece that fits carries. Any other failure marks the
// encoder gone.
void Session::hand_over(ChunkPiece piece) {
    const uint32_t index = piece.index;
    const bool last = piece.last;
    const uint64_t frames = piece.samples.size() / kOutputChannels;
    if (!m_encoder_gone) {
        piece.dropped_frames = m_dropped_frames;
        auto sent = m_encoder.pieces->try_send(std::move(piece));
        if (sent) {
            // The count logged here is the number of dropped frames that the piece just sent
            // carries.
            if (m_dropped_frames > 0) {
                log().warn("Encoding queue has room again: {} frames were dropped",
                           m_dropped_frames);
            }
            m_dropped_frames = 0;
            return;
        }
        if (sent.error().reason == ravlin::TrySendReason::Full) {
            // Only this piece: the next one that fits carries its frames to the encoding thread,
            // which reports them lost. The page is told now, from this thread: the encoding
            // thread is the one that is stuck.
            if (m_dropped_frames == 0) {
                log().error("Failed to send chunk to encoder: full");
                send(Error{std::string(kQueueFullError)});
            }
            m_dropped_frames += frames;
            return;
        }
        log().error("Failed to send chunk to encoder: {}", to_string(sent.error().reason));
        // There is no return here, so this piece falls through and its frames are counted too.
        m_encoder_gone = true;
    }
    // The encoding thread is gone: the capture reports what it could not hand on, at each cut.
    m_dropped_frames += frames;
    // Counts build up across a chunk's pieces and are reported once, with the chunk's index, when
    // its last piece passes.
    if (!last) return;
    report_dropped(index, m_dropped_frames);
    m_dropped_frames = 0;
}

// Each lost chunk sends a ChunkLost with its frame count and also the queue-full Error.
void Session::report_dropped(uint32_t index, uint64_t frames) {
    send(ChunkLost{frames, index, ChunkLostReason::ChunkDropped});
    send(Error{std::string(kQueueFullError)});
}

// Runs after every loop that set_up allowed. It logs overflows, mixes everything the jitter buffer
// holds, sends the Stopped mark if one is due, and sends the chunker's tail with a blocking send.
// It then closes the encoder, publishes Idle, and releases the buffers and streams.
void Session::finish() {
    report_stream_counters();
    mix_due(true);
    const int64_t wall = m_clock->wall_epoch_ms();
    const uint64_t mono = mono_since_start();
    if (m_marker.stop_due()) send(TimelineMark{TimelineKind::Stopped, wall, mono, m_frames});
    std::optional<ChunkPiece> last = m_chunker->flush();
    if (!last && m_dropped_frames > 0) {
        // Frames dropped at the very end still reach the encoding thread, on an empty piece.
        last.emplace();
        last->index = m_chunker->next_index();
        last->last = true;
    }
    if (last) {
        // Sent blocking, so the frames dropped before it are always reported through it.
        const uint32_t index = last->index;
        const uint64_t frames = m_dropped_frames + last->samples.size() / kOutputChannels;
        last->dropped_frames = m_dropped_frames;
        m_dropped_frames = 0;
        // If the encoder is gone or the blocking send fails, the tail's own frames and the carried
        // drops are reported together as one ChunkLost.
        if (m_encoder_gone || !m_encoder.pieces->send(std::move(*last))) {
            log().error("Failed to send final chunk to encoder: {}", "disconnected");
            send(ChunkLost{frames, index, ChunkLostReason::ChunkDropped});
        }
    }
    m_encoder.close();
    m_state->set(CaptureState::Idle);
    send(StateChanged{CaptureState::Idle});
    log().info("Audio processing thread finished");

    m_mic_scratch = {};
    m_system_scratch = {};
    m_chunker.reset();
    m_denoiser.reset();
    m_mic_resampler.reset();
    m_system_resampler.reset();
    m_output_watch.reset();
    m_system.reset();
    m_mic.reset();
}

// Any exception from building or running the session is logged, and the state is then set to Idle
// and announced through the fallback sender.
void run_capture_session(CaptureConfig config, EventSender events,
                         ravlin::Receiver<CaptureCommand> commands,
                         const std::shared_ptr<SharedCaptureState>& state,
                         std::filesystem::path folder, ChunkSettings chunk_settings,
                         const SessionHooks& hooks) {
    // This copy is made before `events` moves into the session, so the catch blocks still have a
    // sender.
    EventSender fallback = events;
    try {
        Session session(std::move(config), std::move(events), std::move(commands), state,
                        std::move(folder), chunk_settings, hooks);
        session.run();
    } catch (const std::exception& e) {
        log().error("Audio processing thread failed: {}", e.what());
        state->set(CaptureState::Idle);
        fallback.send(StateChanged{CaptureState::Idle});
    } catch (...) {
        log().error("Audio processing thread failed");
        state->set(CaptureState::Idle);
        fallback.send(StateChanged{CaptureState::Idle});
    }
}

}  // namespace ravlin::capture
