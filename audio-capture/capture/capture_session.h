// The recording pipeline run by the thread "audio-capture": microphone and system audio to 48 kHz
// stereo, levels, denoise, mix, timeline marks, chunks to the encoding thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include "audio-capture/capture/capture_devices.h"
#include "audio-capture/capture/session_clock.h"
#include "audio-capture/processing/platform/noise_suppressor.h"
#include "audio-capture/types.h"
#include "common/channel.h"

namespace ravlin::capture {

// Capacity of each stream's sample ring, in samples (4 s of 48 kHz stereo).
inline constexpr std::size_t kSampleRingCapacity = 384000;
// The encoder queue holds at least this much audio, so a disk that stalls this long loses
// nothing: the pieces wait in memory (46 MB for 120 s of 48 kHz stereo floats, only while the
// queue is backed up) and the encoding thread catches up when the disk does.
inline constexpr uint64_t kEncoderQueueSeconds = 120;
// Pieces the encoder queue holds for chunks of `chunk_frames` (0: no cut before the end): the
// chunker's pieces are a second each but the last of a chunk, which may be shorter, so the count
// is what kEncoderQueueSeconds of audio take at that chunk length, plus two for where the window
// starts (122 for whole-second chunks). That is also about all the queue can hold: at most
// kEncoderQueueSeconds and two pieces of audio, whatever the chunk length. Chunks shorter than
// 20 ms, which no setting gives, hold less (the count stops at 6002).
std::size_t encoder_queue_capacity(uint64_t chunk_frames);
// The Error the page gets when audio is dropped because the encoder queue is full.
inline constexpr std::string_view kQueueFullError = "Encoding queue full, chunk dropped";
// The system carry-over keeps at most this many samples (4 s of 48 kHz stereo: a microphone may
// deliver bursts of 2 s, which system audio must outlast); older ones are dropped when the
// microphone stops delivering while system audio goes on.
inline constexpr std::size_t kMaxSystemCarrySamples = 384000;
// Microphone samples wait for the system audio to mix them with while it keeps coming; once it
// has delivered nothing for this long, they are mixed with silence.
inline constexpr uint64_t kSystemAudioWaitMs = 80;
// The loop's sleep on an idle cycle and its poll while paused.
inline constexpr std::chrono::milliseconds kIdleSleep{2};
inline constexpr std::chrono::milliseconds kPausePoll{50};

// The capture handle's state cell; shared with the capture thread. The lock is held only to read
// or write the byte.
class SharedCaptureState {
  public:
    CaptureState get() const {
        std::lock_guard lock(m_mutex);
        return m_state;
    }
    void set(CaptureState state) {
        std::lock_guard lock(m_mutex);
        m_state = state;
    }
    // Sets `to` only when the state is `from`; true when it did.
    bool exchange_if(CaptureState from, CaptureState to) {
        std::lock_guard lock(m_mutex);
        if (m_state != from) return false;
        m_state = to;
        return true;
    }

  private:
    mutable std::mutex m_mutex;
    CaptureState m_state = CaptureState::Idle;
};

// The body of "audio-encode" (run_encoder_thread in production).
using EncoderThreadFn = std::function<void(EventSender, ravlin::Receiver<ChunkPiece>,
                                           std::filesystem::path, uint32_t, ChunkFormat)>;

// The seams of a capture session; production uses default_session_hooks().
struct SessionHooks {
    std::shared_ptr<CaptureDevices> devices;
    std::shared_ptr<SessionClock> clock;
    EncoderThreadFn encoder;  // empty: the encoding thread counts as not started
    // The denoiser's suppressor; empty: the library's.
    std::function<std::unique_ptr<NoiseSuppressor>()> make_suppressor;
    // Capture time after which the loop warns once that system audio has delivered nothing.
    std::chrono::milliseconds watchdog_delay{3000};
};

SessionHooks default_session_hooks();

// The production encoding thread body.
EncoderThreadFn default_encoder_thread();

// Runs one capture to its end on the calling thread (the "audio-capture" thread). Everything is
// reported as events and through `state`; returns after the encoding thread has ended and the
// streams are closed. Never throws.
void run_capture_session(CaptureConfig config, EventSender events,
                         ravlin::Receiver<CaptureCommand> commands,
                         const std::shared_ptr<SharedCaptureState>& state,
                         std::filesystem::path folder, ChunkSettings chunk_settings,
                         const SessionHooks& hooks);

}  // namespace ravlin::capture
