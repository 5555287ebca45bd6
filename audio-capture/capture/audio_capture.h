// The capture handle: starts, pauses, resumes and stops the one recording of the application and
// reports its state. The audio work runs on the thread "audio-capture" (capture_session.h).
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "audio-capture/capture/capture_session.h"
#include "audio-capture/capture_error.h"
#include "audio-capture/types.h"

namespace ravlin::capture {

// All operations are safe to call from several threads at once. Starts and stops are serialised
// against each other; pause, resume and state never wait for them.
class AudioCapture {
  public:
    // An idle handle on the real devices and encoder.
    AudioCapture();
    explicit AudioCapture(SessionHooks hooks);
    AudioCapture(const AudioCapture&) = delete;
    AudioCapture& operator=(const AudioCapture&) = delete;
    // Stops a running capture and waits for its thread. No log lines.
    ~AudioCapture();

    // Starts the capture thread (success means the thread runs, not that audio flows; device
    // problems arrive as events). AlreadyRecording when a capture runs or is paused: the sender
    // is released unused. Capture "Failed to spawn audio thread: {}" when the thread cannot start.
    // Sends StateChanged Recording before the thread exists. Blocks while a stop is waiting for
    // its thread.
    std::expected<void, CaptureError> start(CaptureConfig config, EventSender events,
                                            std::filesystem::path folder,
                                            ChunkSettings chunk_settings);

    // Ends a running capture; returns after the capture thread has handed over its last chunk,
    // waited for the encoding thread and sent StateChanged Idle. Without a capture: a DEBUG line.
    void stop();

    // Queue a command and return at once. NotRecording without a started capture; Channel when
    // its thread has already ended.
    std::expected<void, CaptureError> pause();
    std::expected<void, CaptureError> resume();

    // The capture thread's last state change. Cheap; never blocks for long.
    [[nodiscard]] CaptureState state() const { return m_state->get(); }

  private:
    std::expected<void, CaptureError> send_command(CaptureCommand command, const char* failure);

    SessionHooks m_hooks;
    std::shared_ptr<SharedCaptureState> m_state = std::make_shared<SharedCaptureState>();
    std::mutex m_lifecycle;  // serialises start and stop
    std::mutex m_command_mutex;
    std::optional<ravlin::Sender<CaptureCommand>> m_command_tx;
    std::mutex m_thread_mutex;
    std::thread m_thread;
};

}  // namespace ravlin::capture
