// Private to capture_session.cc and session_setup.cc: the Session that runs one capture on the
// "audio-capture" thread, from the set-up of its sources to its finish.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "audio-capture/capture/capture_session.h"
#include "audio-capture/capture/chunker.h"
#include "audio-capture/capture/kept_source.h"
#include "audio-capture/capture/level_hold.h"
#include "audio-capture/capture/sample_ring.h"
#include "audio-capture/capture/system_audio_health.h"
#include "audio-capture/capture/timeline.h"
#include "audio-capture/processing/denoiser.h"
#include "audio-capture/processing/jitter_buffer.h"
#include "audio-capture/processing/resampler.h"
#include "common/channel.h"

namespace ravlin::capture {

// Samples of each source's scratch block, the most one drain pass takes from its ring.
inline constexpr std::size_t kScratchSamples = 48000;

// The encoding thread and the sending end of its queue. Closing drops the sender first, so the
// thread sees the end of the queue, then waits for it.
struct EncoderLink {
    std::optional<ravlin::BoundedSender<ChunkPiece>> pieces;
    std::thread thread;

    void close() {
        pieces.reset();
        if (thread.joinable()) thread.join();
    }
    ~EncoderLink() { close(); }
};

// Used by the "audio-capture" thread only; the encoding thread gets copies of what it needs.
class Session {
  public:
    Session(CaptureConfig config, EventSender events, ravlin::Receiver<CaptureCommand> commands,
            std::shared_ptr<SharedCaptureState> state, std::filesystem::path folder,
            ChunkSettings chunk_settings, const SessionHooks& hooks)
        : m_config(std::move(config)),
          m_events(std::move(events)),
          m_commands(std::move(commands)),
          m_state(std::move(state)),
          m_folder(std::move(folder)),
          m_settings(chunk_settings),
          m_devices(hooks.devices),
          m_encoder_fn(hooks.encoder),
          m_make_suppressor(hooks.make_suppressor),
          m_clock(hooks.clock ? hooks.clock : system_session_clock()),
          m_health(hooks.watchdog_delay) {}

    void run();

  private:
    // Set-up (session_setup.cc): the sources opened, the processing chain, the chunker and the
    // encoding thread. False when the capture cannot start; its failure is reported then.
    bool set_up();
    // Reports the microphone as unusable and the capture as idle. False, for set_up to return.
    bool microphone_failure(const std::string& text);
    // microphone_failure() with the line `what` makes of `detail`, logged first.
    bool mic_setup_failure(fmt::format_string<std::string_view> what, std::string_view detail);
    void open_system_audio();
    void system_audio_unavailable();
    void build_resamplers();
    void build_mic_resampler();
    void build_system_resampler();
    void start_encoder();

    // The loop and the finish (capture_session.cc).
    void loop();
    // Lost sources: their end noticed, their reopening, system audio following the output.
    void tend_sources();
    void source_lost(CaptureSource source, const std::string& text);
    void source_back(CaptureSource source);
    // A reopened stream's format becomes the source's, with a resampler of its own.
    void adopt_format(CaptureSource source);
    void follow_output();
    // False when the loop must end.
    bool command_phase();
    // True when any audio was drained.
    bool drain_phase();
    void process_pass(std::size_t m, std::size_t s);
    // Mixes the microphone samples that are due (`all`: every waiting one) and hands the mix on.
    void mix_due(bool all);
    // Logs what the stream callbacks counted since the last call.
    void report_stream_counters();
    void report_health(std::optional<SystemAudioFinding> finding);
    // The block at 48 kHz stereo.
    static std::vector<float> to_output(std::span<const float> raw, Resampler* resampler,
                                        uint16_t channels, const char* failure_line);
    // A piece to the encoding thread, without waiting. A piece the full queue refuses is dropped,
    // and only it: the next piece that gets through carries its frames (dropped_frames) and the
    // encoding thread reports them lost. Once the thread is gone, what is not handed on is
    // reported lost here, at each cut.
    void hand_over(ChunkPiece piece);
    void report_dropped(uint32_t index, uint64_t frames);
    void finish();
    void send(CaptureEvent event) { m_events.send(std::move(event)); }
    uint64_t mono_since_start() {
        const uint64_t now = m_clock->monotonic_ms();
        return now > m_start_ms ? now - m_start_ms : 0;
    }

    CaptureConfig m_config;
    EventSender m_events;
    ravlin::Receiver<CaptureCommand> m_commands;
    std::shared_ptr<SharedCaptureState> m_state;
    std::filesystem::path m_folder;
    ChunkSettings m_settings;
    std::shared_ptr<CaptureDevices> m_devices;
    EncoderThreadFn m_encoder_fn;
    std::function<std::unique_ptr<NoiseSuppressor>()> m_make_suppressor;
    std::shared_ptr<SessionClock> m_clock;
    SystemAudioHealth m_health;
    TimelineMarker m_marker;
    std::shared_ptr<StreamCounters> m_mic_counters = std::make_shared<StreamCounters>();
    std::shared_ptr<StreamCounters> m_system_counters = std::make_shared<StreamCounters>();

    std::optional<SampleRing::Consumer> m_mic_ring;
    std::optional<SampleRing::Consumer> m_system_ring;
    std::optional<SampleRing::Producer> m_mic_producer;
    std::optional<SampleRing::Producer> m_system_producer;
    std::optional<KeptSource> m_mic;
    std::optional<KeptSource> m_system;  // none: system audio is not recorded
    std::unique_ptr<OutputChangeWatch> m_output_watch;
    uint64_t m_output_changes = 0;
    uint32_t m_mic_rate = 0;
    uint16_t m_mic_channels = 0;
    uint32_t m_system_rate = kOutputSampleRate;
    uint16_t m_system_channels = kOutputChannels;
    std::optional<Resampler> m_mic_resampler;
    std::optional<Resampler> m_system_resampler;
    std::optional<Denoiser> m_denoiser;
    std::optional<Chunker> m_chunker;
    EncoderLink m_encoder;
    uint64_t m_dropped_frames = 0;  // refused by the full queue since the last piece sent
    bool m_encoder_gone = false;    // the queue's receiver is gone
    std::vector<float> m_mic_scratch;
    std::vector<float> m_system_scratch;
    JitterBuffer m_jitter{kMaxSystemCarrySamples, kSystemAudioWaitMs};
    LevelHold m_mic_level;
    LevelHold m_system_level;

    uint64_t m_start_ms = 0;
    uint64_t m_mic_total = 0;
    uint64_t m_system_total = 0;
    uint64_t m_turns = 0;
    uint64_t m_idle_turns = 0;
    uint64_t m_frames = 0;
    bool m_first_system_data_logged = false;
    bool m_carry_trim_logged = false;
    bool m_suppressor_failure_logged = false;
};
}  // namespace ravlin::capture
