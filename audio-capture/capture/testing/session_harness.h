// A capture session run on the test's thread with scripted devices, clock and encoder: the
// script's steps run at the loop's sleeps.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <vector>

#include "audio-capture/capture/capture_session.h"
#include "audio-capture/capture/testing/fake_devices.h"

namespace ravlin::capture::testing {

// Distinct, position-dependent signals per source and channel, small enough to mix unclipped.
inline std::vector<float> mic_signal(std::size_t first_frame, std::size_t frames) {
    // Interleaved stereo. Left ramps from 0.000 to 0.199 in steps of 0.001 with a period of 200
    // frames, counted from first_frame so consecutive calls continue the ramp, while right stays
    // at -0.2.
    std::vector<float> out(frames * 2);
    for (std::size_t i = 0; i < frames; ++i) {
        out[2 * i] = 0.001f * static_cast<float>((first_frame + i) % 200);
        out[2 * i + 1] = -0.2f;
    }
    return out;
}

// Left holds 0.1, and right steps from 0.00 to 0.12 with a period of 13 frames, e.g. frame 14
// gives 14 % 13 = 1, i.e. 0.01.
inline std::vector<float> system_signal(std::size_t first_frame, std::size_t frames) {
    std::vector<float> out(frames * 2);
    for (std::size_t i = 0; i < frames; ++i) {
        out[2 * i] = 0.1f;
        out[2 * i + 1] = 0.01f * static_cast<float>((first_frame + i) % 13);
    }
    return out;
}

// Copies out only the events holding alternative T, in their original order.
template <typename T>
std::vector<T> events_of(const std::vector<CaptureEvent>& events) {
    std::vector<T> out;
    for (const auto& e : events) {
        if (auto* v = std::get_if<T>(&e)) out.push_back(*v);
    }
    return out;
}

struct Harness {
    Harness() {
        // Speakers is an output endpoint that serves as the system-audio source, while Mic is the
        // default input, and both report 48 kHz stereo.
        auto mic = std::make_shared<FakeEndpoint>("Mic", true, EndpointFormat{48000, 2});
        auto speakers = std::make_shared<FakeEndpoint>("Speakers", false, EndpointFormat{48000, 2});
        devices->endpoints = {speakers, mic};
        devices->default_input = mic;
        devices->system = SystemAudioSource{speakers, speakers->format};
        hooks.devices = devices;
        hooks.clock = clock;
        hooks.encoder = encoder.function();
        hooks.watchdog_delay = std::chrono::milliseconds(0);
        config.noise_suppression_enabled = false;
        config.system_volume = 0.5f;
        settings.chunk_duration_secs = 1.0;
    }

    // Runs the whole capture on this thread; the script steps run at the loop's sleeps.
    std::vector<CaptureEvent> run() {
        auto [events_tx, rx] = ravlin::unbounded_channel<CaptureEvent>();
        auto [tx, command_rx] = ravlin::unbounded_channel<CaptureCommand>();
        // This is kept so scripted command steps can send on it, and it is reset after the session
        // returns so this sender is dropped.
        commands = tx;
        run_capture_session(config, std::move(events_tx), std::move(command_rx), state, folder,
                            settings, hooks);
        commands.reset();
        std::vector<CaptureEvent> out;
        while (auto e = rx.try_recv()) out.push_back(std::move(*e));
        return out;
    }

    // Steps queue on the ScriptedClock and run one per loop sleep, in order, so each call here
    // feeds one loop cycle.
    void step(std::function<void()> f) { clock->steps.push_back(std::move(f)); }
    void mic(std::vector<float> samples) {
        // devices->mic is read when the step runs, not now, so a mic stream must be open by then.
        step([this, s = std::move(samples)] { devices->mic->deliver(s); });
    }
    void system(std::vector<float> samples) {
        step([this, s = std::move(samples)] { devices->system_stream->deliver(s); });
    }
    void both(std::vector<float> mic_samples, std::vector<float> system_samples) {
        step([this, m = std::move(mic_samples), s = std::move(system_samples)] {
            devices->mic->deliver(m);
            // Only the system delivery is skipped when no system stream is open, and the mic
            // stream must still exist.
            if (devices->system_stream) devices->system_stream->deliver(s);
        });
    }
    void command(CaptureCommand c) {
        // The command is copied into the step and sent at that step's sleep, not at scripting
        // time.
        step([this, c] { commands->send(c); });
    }
    std::vector<float> recorded() {
        std::vector<float> all;
        for (std::size_t i = 0; i < encoder.chunks.size(); ++i) {
            // Chunk indices must run 0, 1, 2 and so on without gaps or repeats. A mismatch is
            // recorded as a failure, but concatenation goes on.
            EXPECT_EQ(encoder.chunks[i].index, i);
            all.insert(all.end(), encoder.chunks[i].samples.begin(),
                       encoder.chunks[i].samples.end());
        }
        return all;
    }

    std::shared_ptr<FakeDevices> devices = std::make_shared<FakeDevices>();
    std::shared_ptr<ScriptedClock> clock = std::make_shared<ScriptedClock>();
    RecordingEncoder encoder;
    SessionHooks hooks;
    CaptureConfig config;
    ChunkSettings settings;
    // RecordingEncoder ignores this path, so nothing is written there.
    std::filesystem::path folder = "/nonexistent";  // the chunks folder the encoder is given
    std::shared_ptr<SharedCaptureState> state = std::make_shared<SharedCaptureState>();
    std::optional<ravlin::Sender<CaptureCommand>> commands;
};

}  // namespace ravlin::capture::testing
