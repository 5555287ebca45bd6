/*
 * Runs one recording at a time on its own thread and steers it through a per-capture command
 * channel. start moves the shared state from Idle to Recording in one step, reaps any thread left
 * by a capture that ended by itself, makes the channel, sends StateChanged Recording and spawns
 * run_capture_session with copies of the config, event sender, hooks and the shared state. stop
 * and the destructor send Stop, drop the sender and join the thread. m_lifecycle orders start
 * against stop, m_command_mutex guards only the sender so pause and resume never wait on a join,
 * and m_thread_mutex guards the thread object.
 */
#include "audio-capture/capture/audio_capture.h"

#include <pthread.h>

#include "common/log.h"
#include "common/log_targets.h"

namespace ravlin::capture {
namespace {

// Every line of this file goes to the capture log target.
spdlog::logger& log() { return ravlin::log::logger(ravlin::log::target::kCapture); }

}  // namespace

// watchdog_delay is left at its default here; only devices, clock and encoder are filled in.
SessionHooks default_session_hooks() {
    SessionHooks hooks;
    hooks.devices = default_capture_devices();
    hooks.clock = system_session_clock();
    hooks.encoder = default_encoder_thread();
    return hooks;
}

AudioCapture::AudioCapture() : AudioCapture(default_session_hooks()) {}

AudioCapture::AudioCapture(SessionHooks hooks) : m_hooks(std::move(hooks)) {
    // Only a missing clock is replaced; empty devices or encoder hooks are kept as given.
    if (!m_hooks.clock) m_hooks.clock = system_session_clock();
}

AudioCapture::~AudioCapture() {
    {
        // Stop is sent and the sender dropped before the join, with the command lock released
        // first, so the thread is told to finish before anything waits for it.
        std::lock_guard lock(m_command_mutex);
        if (m_command_tx) {
            m_command_tx->send(CaptureCommand::Stop);
            m_command_tx.reset();
        }
    }
    std::lock_guard lock(m_thread_mutex);
    if (m_thread.joinable()) m_thread.join();
}

std::expected<void, CaptureError> AudioCapture::start(CaptureConfig config, EventSender events,
                                                      std::filesystem::path folder,
                                                      ChunkSettings chunk_settings) {
    std::lock_guard lifecycle(m_lifecycle);
    // Refuses when the state is anything but Idle (Recording, Paused or Stopping); on that return
    // the events sender is destroyed unused, so its receiver sees the channel end.
    if (!m_state->exchange_if(CaptureState::Idle, CaptureState::Recording)) {
        return std::unexpected(CaptureError::already_recording());
    }

    // Nothing leaves the handle: whatever fails from here on (thread creation, an allocation in
    // the channel or the copied hooks) sets the state back to Idle and is returned.
    const auto failed = [&](std::string_view what) -> std::unexpected<CaptureError> {
        // Resets the state and reports Idle. If the failure came after the Recording event, the
        // caller sees Recording then Idle; if it came earlier, only Idle.
        m_state->set(CaptureState::Idle);
        try {
            events.send(StateChanged{CaptureState::Idle});
        } catch (...) {  // NOLINT(bugprone-empty-catch): the returned error carries the failure
        }
        return std::unexpected(
            CaptureError::capture(fmt::format("Failed to spawn audio thread: {}", what)));
    };
    try {
        // A capture that ended by itself leaves its thread behind; it has set Idle and is
        // finishing, so wait for it here: two capture threads never run at once.
        {
            std::lock_guard lock(m_thread_mutex);
            // The thread of a self-ended capture has already set Idle, which is why the exchange
            // above passed while it may still be running; joining here also leaves m_thread
            // non-joinable for the move-assignment below.
            if (m_thread.joinable()) m_thread.join();
        }

        auto [command_tx, command_rx] = ravlin::unbounded_channel<CaptureCommand>();
        // Sent before the thread exists, so Recording is always the first event on the channel,
        // ahead of anything the session sends.
        events.send(StateChanged{CaptureState::Recording});

        // Copying the hooks into the lambda can throw; that lands in the catch below with the
        // state still Recording and no sender stored yet.
        std::thread thread([config = std::move(config), events, command_rx = std::move(command_rx),
                            state = m_state, folder = std::move(folder), chunk_settings,
                            hooks = m_hooks]() mutable {
            pthread_setname_np(pthread_self(), "audio-capture");
            run_capture_session(std::move(config), std::move(events), std::move(command_rx), state,
                                std::move(folder), chunk_settings, hooks);
        });
        {
            std::lock_guard lock(m_command_mutex);
            // The sender is stored only once the thread exists, so after a failed start pause and
            // resume report NotRecording rather than Channel.
            m_command_tx = std::move(command_tx);
        }
        {
            std::lock_guard lock(m_thread_mutex);
            m_thread = std::move(thread);
        }
    } catch (const std::exception& e) {
        return failed(e.what());
    } catch (...) {
        return failed("unknown error");
    }
    log().info("Recording started");
    return {};
}

void AudioCapture::stop() {
    std::lock_guard lifecycle(m_lifecycle);
    {
        std::lock_guard lock(m_command_mutex);
        if (!m_command_tx) {
            log().debug("stop() called but recording is not active, ignoring");
            return;
        }
        // The send result is ignored: if the thread already ended by itself, the send fails but
        // the join below still reaps it.
        m_command_tx->send(CaptureCommand::Stop);
        m_command_tx.reset();
    }
    {
        std::lock_guard lock(m_thread_mutex);
        if (m_thread.joinable()) m_thread.join();
    }
    log().info("Recording stopped");
}

std::expected<void, CaptureError> AudioCapture::send_command(CaptureCommand command,
                                                             const char* failure) {
    std::lock_guard lock(m_command_mutex);
    // No sender means no capture was started, or it was stopped. A capture that ended by itself
    // keeps its sender, so the send below fails and gives Channel with the caller's text.
    if (!m_command_tx) return std::unexpected(CaptureError::not_recording());
    if (!m_command_tx->send(command)) return std::unexpected(CaptureError::channel(failure));
    return {};
}

std::expected<void, CaptureError> AudioCapture::pause() {
    return send_command(CaptureCommand::Pause, "Failed to send pause command");
}

std::expected<void, CaptureError> AudioCapture::resume() {
    return send_command(CaptureCommand::Resume, "Failed to send resume command");
}

}  // namespace ravlin::capture
