// A capture that outlives a lost source, on scripted devices: the other source goes on, the lost
// one is opened again when its device is back, and the timeline marks the stretch between.
#include "audio-capture/capture/kept_source.h"

#include <gtest/gtest.h>

#include "audio-capture/capture/testing/session_harness.h"
#include "audio-capture/processing/mix.h"

namespace ravlin::capture {
namespace {

using testing::events_of;
using testing::FakeEndpoint;
using testing::Harness;
using testing::mic_signal;
using testing::system_signal;

// The text a device_gone() failure is expected to carry; in SourceLost the capture puts the
// source's prefix, such as "Mic stream error: ", before it.
const char* const kGone =
    "The requested device is no longer available. For example, it has been unplugged.";

// The expected recording: each interleaved sample is soft_clip(mic + system * 0.5), so a mic
// sample of 0.4 with a system sample of 0.2 gives soft_clip(0.5). The length follows mic, and
// system must hold at least as many samples.
std::vector<float> mixed(const std::vector<float>& mic, const std::vector<float>& system) {
    std::vector<float> out(mic.size());
    for (std::size_t i = 0; i < mic.size(); ++i) out[i] = soft_clip(mic[i] + system[i] * 0.5f);
    return out;
}

// Frames are interleaved stereo, two floats each, so from_frame 480 with frames 960 takes floats
// 960 up to 2880. The range must lie inside all.
std::vector<float> slice(const std::vector<float>& all, std::size_t from_frame,
                         std::size_t frames) {
    return {all.begin() + static_cast<std::ptrdiff_t>(2 * from_frame),
            all.begin() + static_cast<std::ptrdiff_t>(2 * (from_frame + frames))};
}

// Keeps only the kind and frame position of each TimelineMark and leaves out mono_ms, so the
// expected lists do not depend on the harness clock.
std::vector<std::pair<TimelineKind, uint64_t>> marks_of(const std::vector<CaptureEvent>& events) {
    std::vector<std::pair<TimelineKind, uint64_t>> out;
    for (const auto& mark : events_of<TimelineMark>(events))
        out.emplace_back(mark.kind, mark.frames);
    return out;
}

TEST(KeptSource, SystemAudioGoesOnAloneWhileTheMicrophoneIsGoneAndBothMixAgainAfter) {
    Harness h;
    h.both(mic_signal(0, 480), system_signal(0, 480));
    // The microphone fails after its first 480 frames, so the system audio must carry the next 960
    // frames alone.
    h.step([&] { h.devices->mic->fail(device::StreamRuntimeError::device_gone()); });
    h.system(system_signal(480, 480));
    h.step([&] { h.clock->mono += 400; });  // not yet due: nothing is opened
    h.system(system_signal(960, 480));
    // A full reopen interval has now passed since the loss, so the microphone is opened again
    // before the block at frame 1440.
    h.step([&] { h.clock->mono += kReopenIntervalMs; });
    h.both(mic_signal(1440, 480), system_signal(1440, 480));
    h.command(CaptureCommand::Stop);
    const auto events = h.run();

    EXPECT_EQ(events_of<SourceLost>(events),
              (std::vector<SourceLost>{
                  {CaptureSource::Microphone, std::string("Mic stream error: ") + kGone}}));
    EXPECT_EQ(events_of<SourceBack>(events),
              (std::vector<SourceBack>{{CaptureSource::Microphone}}));
    EXPECT_TRUE(events_of<Error>(events).empty());
    EXPECT_EQ(h.devices->opened, 3);  // microphone, system audio, microphone again

    const auto recorded = h.recorded();
    // 1920 frames at two floats each: 480 before the loss, 960 of system audio alone and 480 after
    // the return.
    ASSERT_EQ(recorded.size(), 2u * 1920);
    EXPECT_EQ(slice(recorded, 0, 480), mixed(mic_signal(0, 480), system_signal(0, 480)));
    // The gap is mixed against 1920 zeros, which is 960 silent mic frames. The two system blocks
    // of 480 frames must equal one continuous system_signal, so no system frame is lost or
    // repeated at either switch.
    EXPECT_EQ(slice(recorded, 480, 960),
              mixed(std::vector<float>(1920, 0.0f), slice(system_signal(0, 1440), 480, 960)));
    EXPECT_EQ(slice(recorded, 1440, 480), mixed(mic_signal(1440, 480), system_signal(1440, 480)));
    // Marks count the recording's own frames: the loss sits where mic frames stop (480) and the
    // return where they start again (1440).
    EXPECT_EQ(marks_of(events),
              (std::vector<std::pair<TimelineKind, uint64_t>>{{TimelineKind::Started, 0},
                                                              {TimelineKind::SourceLost, 480},
                                                              {TimelineKind::SourceBack, 1440},
                                                              {TimelineKind::Stopped, 1920}}));
}

TEST(KeptSource, NothingIsRecordedWhileBothAreGoneAndTheStretchIsMarkedOnce) {
    Harness h;
    h.both(mic_signal(0, 480), system_signal(0, 480));
    h.step([&] {
        // Both streams fail in the same step, so no source is left to record.
        h.devices->mic->fail(
            device::StreamRuntimeError::backend("The sound server is not running"));
        h.devices->system_stream->fail(
            device::StreamRuntimeError::backend("The sound server is not running"));
    });
    // Fifty passes with the clock standing still; reopening waits on time, not on passes, so these
    // must add no SourceLost, SourceBack or mark.
    for (int i = 0; i < 50; ++i) h.step([] {});
    h.step([&] { h.clock->mono += kReopenIntervalMs; });
    h.both(mic_signal(480, 480), system_signal(480, 480));
    h.command(CaptureCommand::Stop);
    const auto events = h.run();

    const auto lost = events_of<SourceLost>(events);
    // Each source reports its own loss, yet the marks below hold a single loss and return.
    ASSERT_EQ(lost.size(), 2u);
    EXPECT_EQ(lost[1].source, CaptureSource::SystemAudio);
    EXPECT_TRUE(lost[1].message.starts_with("System audio stream error: ")) << lost[1].message;
    EXPECT_NE(lost[1].message.find("The sound server is not running"), std::string::npos);
    EXPECT_EQ(events_of<SourceBack>(events).size(), 2u);
    // The two blocks lie back to back: the stretch with no source adds no silent frames, so the
    // loss and return marks share frame 480.
    EXPECT_EQ(h.recorded(), mixed(mic_signal(0, 960), system_signal(0, 960)));
    const auto marks = events_of<TimelineMark>(events);
    EXPECT_EQ(marks_of(events),
              (std::vector<std::pair<TimelineKind, uint64_t>>{{TimelineKind::Started, 0},
                                                              {TimelineKind::SourceLost, 480},
                                                              {TimelineKind::SourceBack, 480},
                                                              {TimelineKind::Stopped, 960}}));
    // The mark after the gap is back-dated to its block, a second of capture time later.
    ASSERT_EQ(marks.size(), 4u);
    // The return's mono_ms must be at least a reopen interval after the loss's, allowing 10 ms of
    // slack.
    EXPECT_GE(marks[2].mono_ms, marks[1].mono_ms + kReopenIntervalMs - 10);
}

TEST(KeptSource, AChosenMicrophoneIsWaitedForAndTheDefaultOneFollowed) {
    {
        Harness h;  // chosen by name: the default microphone does not stand in for it
        auto usb = std::make_shared<FakeEndpoint>("USB", true, EndpointFormat{48000, 2});
        h.devices->endpoints.push_back(usb);
        h.config.mic_device_id = "USB";
        h.mic(mic_signal(0, 480));
        h.step([&] {
            h.devices->mic->fail(device::StreamRuntimeError::device_gone());
            // The chosen endpoint also leaves the list, so the reopen after the next interval
            // finds no USB and must open nothing, even though a default microphone exists.
            h.devices->endpoints.pop_back();
        });
        h.step([&] { h.clock->mono += kReopenIntervalMs; });
        // USB is listed again, and the reopen after the next interval must find it by name.
        h.step([&] { h.devices->endpoints.push_back(usb); });
        h.step([&] { h.clock->mono += kReopenIntervalMs; });
        h.step([&] { EXPECT_EQ(h.devices->mic->endpoint, "USB"); });
        h.command(CaptureCommand::Stop);
        const auto events = h.run();
        // Three opens: USB, system audio and USB again; the interval without USB added none.
        EXPECT_EQ(h.devices->opened, 3);
        EXPECT_EQ(events_of<SourceBack>(events).size(), 1u);
    }
    {
        Harness h;  // none chosen: whichever microphone is the default when it is reopened
        // A 16 kHz mono format, so its audio is converted before it joins the 48 kHz stereo
        // recording.
        auto other = std::make_shared<FakeEndpoint>("Headset", true, EndpointFormat{16000, 1});
        h.mic(mic_signal(0, 480));
        h.step([&] {
            h.devices->mic->fail(device::StreamRuntimeError::device_gone());
            h.devices->endpoints = {other};
            h.devices->default_input = other;
        });
        h.step([&] { h.clock->mono += kReopenIntervalMs; });
        h.step([&] {
            EXPECT_EQ(h.devices->mic->endpoint, "Headset");
            h.devices->mic->deliver(std::vector<float>(1600, 0.25f));
        });
        h.command(CaptureCommand::Stop);
        h.run();
        // 100 ms of the 16 kHz mono headset, converted to 48 kHz stereo (the resampler keeps a
        // little back).
        const auto recorded = h.recorded();
        // 480 mic frames from before the loss, plus at least half and at most all of the 4800
        // frames that 1600 samples at 16 kHz become at 48 kHz.
        EXPECT_GT(recorded.size(), 2u * (480 + 2400));
        EXPECT_LE(recorded.size(), 2u * (480 + 4800));
    }
}

TEST(KeptSource, SystemAudioFollowsTheDefaultOutputAndKeepsItsCarryOver) {
    Harness h;
    // Each increment of this shared counter below announces an output change for the capture to
    // look at.
    h.devices->output_changes = std::make_shared<std::atomic<uint64_t>>(0);
    auto headphones = std::make_shared<FakeEndpoint>("Headphones", false, EndpointFormat{48000, 2});
    const auto old_system = system_signal(0, 960);
    std::vector<float> new_system(960, 0.3f);
    h.system(old_system);  // 960 frames wait in the carry-over
    h.mic(mic_signal(0, 480));
    h.step([&] {
        // Headphones becomes the system-audio source and the counter moves, so the capture opens a
        // system stream on it.
        h.devices->system = SystemAudioSource{headphones, headphones->format};
        ++*h.devices->output_changes;
    });
    h.step([&] { EXPECT_EQ(h.devices->system_stream->endpoint, "Headphones"); });
    h.system(new_system);
    h.mic(mic_signal(480, 960));
    h.step([&] { ++*h.devices->output_changes; });  // a change that leaves the output as it is
    h.command(CaptureCommand::Stop);
    const auto events = h.run();

    // Three opens: the mic, the first system stream and the headphones; the second bump, with the
    // output unchanged, opens nothing.
    EXPECT_EQ(h.devices->opened, 3);
    EXPECT_TRUE(events_of<SourceLost>(events).empty());
    std::vector<float> system_heard = old_system;
    system_heard.insert(system_heard.end(), new_system.begin(), new_system.end());
    // The carried-over frames come first: system frames 0 to 959 are from old_system and 960 to
    // 1439 are from new_system, against 1440 mic frames.
    EXPECT_EQ(h.recorded(), mixed(mic_signal(0, 1440), slice(system_heard, 0, 1440)));
}

TEST(KeptSource, ASourceThatNeverReturnsLeavesTheRecordingToTheOther) {
    Harness h;
    h.both(mic_signal(0, 480), system_signal(0, 480));
    h.step([&] {
        h.devices->system_stream->fail(device::StreamRuntimeError::device_gone());
        // The output stays unavailable from here on, so every reopen below fails.
        h.devices->system = std::unexpected(CaptureError::no_device("no output device"));
    });
    // Five reopen intervals, each followed by 480 mic frames that are recorded against a silent
    // system track.
    for (int i = 0; i < 5; ++i) {
        h.step([&] { h.clock->mono += kReopenIntervalMs; });
        h.mic(mic_signal(480 * (i + 1), 480));
    }
    h.command(CaptureCommand::Stop);
    const auto events = h.run();
    EXPECT_EQ(events_of<SourceLost>(events).size(), 1u);
    EXPECT_TRUE(events_of<SourceBack>(events).empty());
    const auto recorded = h.recorded();
    // 2880 frames: 480 mixed frames before the loss, plus 5 x 480 frames of microphone alone.
    ASSERT_EQ(recorded.size(), 2u * 2880);
    EXPECT_EQ(slice(recorded, 480, 2400),
              mixed(slice(mic_signal(0, 2880), 480, 2400), std::vector<float>(4800, 0.0f)));
    // The stop still ends the capture in Idle, as its last event.
    EXPECT_EQ(std::get<StateChanged>(events.back()).state, CaptureState::Idle);
}

}  // namespace
}  // namespace ravlin::capture
