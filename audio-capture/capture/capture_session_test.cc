#include "audio-capture/capture/capture_session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <future>
#include <optional>
#include <thread>
#include <tuple>

#include "audio-capture/capture/testing/session_harness.h"
#include "audio-capture/encoding/encoder_thread.h"
#include "audio-capture/processing/mix.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tone.h"

namespace ravlin::capture {
namespace {

using testing::events_of;
using testing::FakeEndpoint;
using testing::Harness;
using testing::mic_signal;
using testing::system_signal;

std::vector<float> expected_mix(const std::vector<float>& mic, const std::vector<float>& system,
                                float mic_volume, float system_volume) {
    std::vector<float> out(mic.size());
    for (std::size_t i = 0; i < mic.size(); ++i) {
        out[i] =
            soft_clip(mic[i] * mic_volume + (i < system.size() ? system[i] * system_volume : 0.0f));
    }
    return out;
}

TEST(CaptureSession, MixesBothSourcesIntoConsecutiveChunksAndMarksTheTimeline) {
    Harness h;
    h.config.mic_volume = 0.8f;
    std::vector<float> mic_all;
    std::vector<float> system_all;
    // 2.5 s in 10 ms blocks from both sources, then stop.
    for (std::size_t block = 0; block < 250; ++block) {
        auto m = mic_signal(block * 480, 480);
        auto s = system_signal(block * 480, 480);
        mic_all.insert(mic_all.end(), m.begin(), m.end());
        system_all.insert(system_all.end(), s.begin(), s.end());
        h.both(std::move(m), std::move(s));
    }
    h.command(CaptureCommand::Stop);
    const auto events = h.run();

    EXPECT_EQ(h.recorded(), expected_mix(mic_all, system_all, 0.8f, 0.5f));
    ASSERT_EQ(h.encoder.chunks.size(), 3u);
    EXPECT_EQ(h.encoder.chunks[0].samples.size(), 96000u);
    EXPECT_EQ(h.encoder.chunks[2].samples.size(), 48000u);
    EXPECT_EQ(h.encoder.chunks[2].sample_rate, 48000u);
    EXPECT_EQ(h.encoder.chunks[2].channels, 2u);

    const auto ready = events_of<ChunkReady>(events);
    ASSERT_EQ(ready.size(), 3u);
    EXPECT_EQ(ready[2], (ChunkReady{2, 0.5f}));

    const auto marks = events_of<TimelineMark>(events);
    ASSERT_EQ(marks.size(), 2u);
    EXPECT_EQ(marks[0].kind, TimelineKind::Started);
    EXPECT_EQ(marks[0].frames, 0u);
    EXPECT_EQ(marks[1].kind, TimelineKind::Stopped);
    EXPECT_EQ(marks[1].frames, 250u * 480);  // the frames of all chunks
    // Back-dated by the first block's 10 ms; the first step ran in the first idle sleep of 2 ms.
    EXPECT_EQ(marks[0].wall_epoch_ms, 1'700'000'000'000 + 2 - 10);
    EXPECT_EQ(marks[0].mono_ms, 0u);

    const auto levels = events_of<AudioLevel>(events);
    ASSERT_EQ(levels.size(), 250u);
    EXPECT_EQ(std::get<StateChanged>(events.back()).state, CaptureState::Idle);
    EXPECT_EQ(h.state->get(), CaptureState::Idle);
    EXPECT_TRUE(events_of<SystemAudioUnavailable>(events).empty());
}

TEST(CaptureSession, LevelsAreTheRmsOfTheConvertedBlocks) {
    Harness h;
    h.both(std::vector<float>(960, 0.5f), std::vector<float>(960, -0.25f));
    h.command(CaptureCommand::Stop);
    const auto levels = events_of<AudioLevel>(h.run());
    ASSERT_EQ(levels.size(), 1u);
    EXPECT_FLOAT_EQ(levels[0].mic, 0.5f);
    // The carry-over is measured before the mix takes from it.
    EXPECT_FLOAT_EQ(levels[0].system, 0.25f);
}

// Each source's level is the RMS of its own constant block: 0.5 for the microphone, 0.25 for
// system audio.
std::vector<float> level_block(float value) { return std::vector<float>(960, value); }

TEST(CaptureSession, LevelsHoldWhileTheirSourceDeliversNothingInAPass) {
    {
        Harness h;  // the two sources deliver in turn, 2 ms apart
        for (int i = 0; i < 50; ++i) {
            h.mic(level_block(0.5f));
            h.system(level_block(-0.25f));
        }
        h.command(CaptureCommand::Stop);
        const auto levels = events_of<AudioLevel>(h.run());
        ASSERT_GE(levels.size(), 99u);
        for (std::size_t i = 1; i < levels.size(); ++i) {
            EXPECT_FLOAT_EQ(levels[i].mic, 0.5f) << i;
            EXPECT_FLOAT_EQ(levels[i].system, 0.25f) << i;
        }
    }
    {
        Harness h;  // one microphone block, then 300 ms of system audio alone
        h.mic(level_block(0.5f));
        for (int i = 0; i < 150; ++i) h.system(level_block(-0.25f));
        h.command(CaptureCommand::Stop);
        const auto levels = events_of<AudioLevel>(h.run());
        ASSERT_EQ(levels.size(), 151u);
        // System passes 2 ms apart: the microphone's level stands for 250 ms, then falls to 0.
        for (std::size_t i = 0; i <= 120; ++i) EXPECT_FLOAT_EQ(levels[i].mic, 0.5f) << i;
        for (std::size_t i = 130; i < levels.size(); ++i) EXPECT_EQ(levels[i].mic, 0.0f) << i;
    }
}

TEST(CaptureSession, LevelOfALostOrPausedSourceFallsToZeroAtOnce) {
    for (const bool lost : {true, false}) {
        SCOPED_TRACE(lost ? "lost" : "paused");
        Harness h;
        h.both(level_block(0.5f), level_block(-0.25f));
        if (lost) {
            h.step([&] { h.devices->mic->fail(device::StreamRuntimeError::device_gone()); });
        } else {
            h.command(CaptureCommand::Pause);
            h.command(CaptureCommand::Resume);
        }
        for (int i = 0; i < 5; ++i) h.system(level_block(-0.25f));
        h.command(CaptureCommand::Stop);
        const auto levels = events_of<AudioLevel>(h.run());
        ASSERT_EQ(levels.size(), 6u);
        EXPECT_FLOAT_EQ(levels[0].mic, 0.5f);
        for (std::size_t i = 1; i < levels.size(); ++i) {
            EXPECT_EQ(levels[i].mic, 0.0f) << i;
            EXPECT_FLOAT_EQ(levels[i].system, 0.25f) << i;
        }
    }
}

TEST(CaptureSession, ConvertsMicrophoneLayoutsAndRatesTo48kStereo) {
    struct Case {
        uint32_t rate;
        uint16_t channels;
    };
    for (Case c : {Case{44100, 1}, Case{8000, 1}, Case{48000, 1}, Case{48000, 4}, Case{44100, 2}}) {
        SCOPED_TRACE(std::to_string(c.rate) + "/" + std::to_string(c.channels));
        Harness h;
        h.config.capture_system_audio = false;
        h.devices->default_input->format = {c.rate, c.channels};
        // 2 s of a 500 Hz tone on every channel (channel k scaled by 1 / (k + 1)).
        const std::size_t block = c.rate / 100;
        for (std::size_t b = 0; b < 200; ++b) {
            const auto wave = test::tone(block, {500}, 0.3, c.rate, b * block);
            std::vector<float> samples(block * c.channels);
            for (std::size_t i = 0; i < block; ++i) {
                for (std::size_t ch = 0; ch < c.channels; ++ch) {
                    samples[i * c.channels + ch] = wave[i] / static_cast<float>(ch + 1);
                }
            }
            h.mic(std::move(samples));
        }
        h.command(CaptureCommand::Stop);
        h.run();
        const auto mixed = h.recorded();
        const std::size_t frames = mixed.size() / 2;
        ASSERT_EQ(mixed.size() % 2, 0u);
        // Every frame of input gives (about) one 48 kHz frame; what waits in the resampler is less
        // than one 480-frame block plus the converter's delay.
        EXPECT_LE(frames, 96000u);
        EXPECT_GE(frames, c.rate == 48000 ? 96000u : 96000u - 8000u);
        std::size_t crossings = 0;
        const std::size_t first = frames / 2 + 1;
        for (std::size_t i = first; i < frames; ++i) {
            if ((mixed[2 * (i - 1)] < 0) != (mixed[2 * i] < 0)) ++crossings;
        }
        const double seconds = double(frames - first) / 48000.0;
        EXPECT_NEAR(crossings / seconds, 1000.0, 10.0);
        if (c.channels == 1) {
            for (std::size_t i = 0; i < frames; ++i) ASSERT_EQ(mixed[2 * i], mixed[2 * i + 1]);
        }
        if (c.channels == 4) {  // left = mean(ch0, ch2) = 2/3 x, right = mean(ch1, ch3) = 3/8 x
            for (std::size_t i = 0; i < frames; ++i) {
                ASSERT_NEAR(mixed[2 * i + 1] * (2.0f / 3.0f) / 0.375f, mixed[2 * i], 1e-5f) << i;
            }
        }
    }
}

TEST(CaptureSession, PausedStretchIsLeftOutAndMarked) {
    Harness h;
    const auto a = mic_signal(0, 48000);       // 1 s
    const auto b = mic_signal(48000, 100000);  // ~2 s while paused: more than one scratch pass
    const auto c = mic_signal(148000, 480);    // 10 ms
    h.mic(a);
    h.command(CaptureCommand::Pause);
    h.mic(b);
    h.command(CaptureCommand::Pause);  // a second pause: state reported again, no second mark
    h.system(system_signal(0, 1000));  // system audio of the pause is dropped too
    h.command(CaptureCommand::Resume);
    h.mic(c);
    h.command(CaptureCommand::Stop);
    const auto events = h.run();

    std::vector<float> expected = expected_mix(a, {}, 1.0f, 0.5f);
    const auto after = expected_mix(c, {}, 1.0f, 0.5f);
    expected.insert(expected.end(), after.begin(), after.end());
    EXPECT_EQ(h.recorded(), expected);

    const auto marks = events_of<TimelineMark>(events);
    ASSERT_EQ(marks.size(), 4u);
    EXPECT_EQ(marks[0].kind, TimelineKind::Started);
    EXPECT_EQ(marks[1].kind, TimelineKind::Paused);
    EXPECT_EQ(marks[1].frames, 48000u);
    EXPECT_EQ(marks[2].kind, TimelineKind::Resumed);
    EXPECT_EQ(marks[2].frames, 48000u);
    EXPECT_EQ(marks[3].kind, TimelineKind::Stopped);
    EXPECT_EQ(marks[3].frames, 48480u);
    EXPECT_GE(marks[2].mono_ms, marks[1].mono_ms + 100);  // two 50 ms polls while paused

    std::vector<CaptureState> states;
    for (const auto& s : events_of<StateChanged>(events)) states.push_back(s.state);
    EXPECT_EQ(states, (std::vector<CaptureState>{CaptureState::Paused, CaptureState::Paused,
                                                 CaptureState::Recording, CaptureState::Idle}));
}

TEST(CaptureSession, PauseBeforeAnyAudioGivesAStartedMarkAfterResume) {
    Harness h;
    h.command(CaptureCommand::Pause);
    h.command(CaptureCommand::Resume);
    h.mic(mic_signal(0, 480));
    h.command(CaptureCommand::Stop);
    const auto marks = events_of<TimelineMark>(h.run());
    ASSERT_EQ(marks.size(), 2u);
    EXPECT_EQ(marks[0].kind, TimelineKind::Started);
    EXPECT_EQ(marks[1].kind, TimelineKind::Stopped);
}

// 1,000 pause/resume pairs queued at once are taken in one turn: the state is the last command's
// from the next step on, the audio after the last resume is all recorded, and the 50 ms poll runs
// only while the burst leaves the capture paused.
TEST(CaptureSession, QuickPauseResumePairsAreTakenInOneTurn) {
    struct Row {
        const char* name;
        bool ends_paused;  // one more Pause after the pairs, resumed later by its own step
    };
    for (const Row row : {Row{"ends recording", false}, Row{"ends paused", true}}) {
        SCOPED_TRACE(row.name);
        Harness h;
        std::size_t frame = 0;
        std::vector<float> expected;
        // 10 ms microphone blocks, one per step; each step first notes the state it finds.
        auto blocks = [&](std::size_t count, bool kept, std::vector<CaptureState>* seen) {
            for (std::size_t b = 0; b < count; ++b, frame += 480) {
                auto block = mic_signal(frame, 480);
                if (kept) {
                    const auto mixed = expected_mix(block, {}, 1.0f, 0.5f);
                    expected.insert(expected.end(), mixed.begin(), mixed.end());
                }
                h.step([&h, seen, block = std::move(block)] {
                    if (seen) seen->push_back(h.state->get());
                    h.devices->mic->deliver(block);
                });
            }
        };
        std::vector<CaptureState> seen_after_burst;
        std::vector<CaptureState> seen_after_resume;
        blocks(5, true, nullptr);
        uint64_t burst_ms = 0;
        h.step([&] {
            burst_ms = h.clock->mono;
            for (int i = 0; i < 1000; ++i) {
                h.commands->send(CaptureCommand::Pause);
                h.commands->send(CaptureCommand::Resume);
            }
            if (row.ends_paused) h.commands->send(CaptureCommand::Pause);
        });
        const CaptureState after_burst =
            row.ends_paused ? CaptureState::Paused : CaptureState::Recording;
        blocks(10, !row.ends_paused, &seen_after_burst);
        if (row.ends_paused) h.command(CaptureCommand::Resume);
        blocks(10, true, &seen_after_resume);
        uint64_t stop_ms = 0;
        h.step([&] {
            stop_ms = h.clock->mono;
            h.commands->send(CaptureCommand::Stop);
        });
        const auto events = h.run();

        EXPECT_EQ(seen_after_burst, std::vector<CaptureState>(10, after_burst));
        EXPECT_EQ(seen_after_resume, std::vector<CaptureState>(10, CaptureState::Recording));
        const auto recorded = h.recorded();
        EXPECT_EQ(recorded.size(), expected.size());
        EXPECT_TRUE(recorded == expected);
        // Scripted time passes only in the loop's sleeps: one poll per paused turn, not per pause.
        EXPECT_LT(stop_ms - burst_ms, 1000u);

        std::vector<CaptureState> states;
        for (const auto& s : events_of<StateChanged>(events)) states.push_back(s.state);
        std::vector<CaptureState> expected_states;
        for (int i = 0; i < 1000; ++i) {
            expected_states.push_back(CaptureState::Paused);
            expected_states.push_back(CaptureState::Recording);
        }
        if (row.ends_paused) {
            expected_states.push_back(CaptureState::Paused);
            expected_states.push_back(CaptureState::Recording);
        }
        expected_states.push_back(CaptureState::Idle);
        EXPECT_EQ(states, expected_states);

        std::vector<TimelineKind> kinds;
        for (const auto& m : events_of<TimelineMark>(events)) kinds.push_back(m.kind);
        EXPECT_EQ(kinds, (std::vector<TimelineKind>{TimelineKind::Started, TimelineKind::Paused,
                                                    TimelineKind::Resumed, TimelineKind::Stopped}));
    }
}

TEST(CaptureSession, StopBeforeAudioSendsNoMarkAndNoChunk) {
    Harness h;
    h.command(CaptureCommand::Stop);
    const auto events = h.run();
    EXPECT_TRUE(events_of<TimelineMark>(events).empty());
    EXPECT_TRUE(events_of<ChunkReady>(events).empty());
    EXPECT_TRUE(h.encoder.chunks.empty());
    EXPECT_EQ(h.encoder.runs, 1);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(std::get<StateChanged>(events[0]).state, CaptureState::Idle);
}

// The queue is sized in time: 120 s of pieces and two more, whatever the chunk length.
TEST(CaptureSession, TheEncoderQueueHoldsTwoMinutesOfPieces) {
    EXPECT_EQ(encoder_queue_capacity(0), 122u);            // no cut before the end
    EXPECT_EQ(encoder_queue_capacity(150 * 48000), 122u);  // whole seconds: no short piece
    EXPECT_EQ(encoder_queue_capacity(5 * 48000), 122u);
    EXPECT_EQ(encoder_queue_capacity(48000), 122u);
    EXPECT_EQ(encoder_queue_capacity(72000), 162u);            // 1.5 s: pieces of 1 s and 0.5 s
    EXPECT_EQ(encoder_queue_capacity(24000), 242u);            // 0.5 s: one short piece a chunk
    EXPECT_EQ(encoder_queue_capacity(150 * 48000 + 1), 123u);  // a one-frame piece a chunk
    EXPECT_EQ(encoder_queue_capacity(1), 6002u);               // capped: below 20 ms it holds less
}

// 10-s chunks go to the real encoding thread in 1-s pieces through its queue of 122 (120 s of
// them); WAV chunks, so the test does not wait for two minutes of MP3 encoding (the MP3 writer
// takes the same path, encoder_thread_test.cc). With the thread held back, as by a disk that
// stalls, 125 s of audio come: chunks 0-11 and
// two pieces of chunk 12 wait in the queue, and only the three pieces that do not fit are dropped.
// Once the thread has caught up, the piece after them carries their frames and the rest of chunk 12
// and the final chunk are written: files 0-12, the lost stretch 13 (the three dropped seconds,
// reported once, in order), file 14 with the rest of chunk 12 and file 15 with the final chunk.
// Every frame mixed is in exactly one record, and nothing that waited in the queue is lost. The
// page hears of the drop from the capture at the first dropped piece, while the encoding thread is
// still held: before any record of it.
TEST(CaptureSession, ABackedUpQueueDropsOnlyThePiecesThatDoNotFit) {
    Harness h;
    test::TempDir dir;
    h.folder = dir / "chunks";
    // Microphone only: no block waits for system audio, each is mixed in the step it comes.
    h.config.capture_system_audio = false;
    h.settings.chunk_duration_secs = 10.0;
    h.settings.format = ChunkFormat::Wav;
    std::promise<void> open;
    std::shared_future<void> opened = open.get_future().share();
    std::atomic<std::size_t> taken{0};  // pieces the encoding thread took from the queue
    h.hooks.encoder = [&](const EventSender& events, ravlin::Receiver<ChunkPiece> pieces,
                          const std::filesystem::path& folder, uint32_t kbps, ChunkFormat format) {
        opened.wait();
        auto [tx, rx] = ravlin::bounded_channel<ChunkPiece>(1);
        std::thread hop([&taken, in = std::move(pieces), out = std::move(tx)]() mutable {
            while (auto piece = in.recv()) {
                ++taken;
                if (!out.send(std::move(*piece))) break;
            }
        });
        run_encoder_thread(events, std::move(rx), folder, kbps, format);
        hop.join();
    };
    for (std::size_t block = 0; block < 125; ++block) h.mic(mic_signal(block * 48000, 48000));
    h.step([&] {
        open.set_value();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (taken.load() < 122 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    for (std::size_t block = 125; block < 130; ++block) h.mic(mic_signal(block * 48000, 48000));
    h.mic(mic_signal(130 * 48000, 480));
    h.command(CaptureCommand::Stop);
    const auto events = h.run();
    ASSERT_EQ(taken.load(), 128u);  // 122 queued, five after the drop, the final chunk

    std::vector<std::pair<uint32_t, uint64_t>> records;  // index, frames
    std::size_t lost_at = 0;
    for (std::size_t i = 0; i < events.size(); ++i) {
        if (const auto* encoded = std::get_if<ChunkEncoded>(&events[i])) {
            records.emplace_back(encoded->index, encoded->frames);
            EXPECT_EQ(encoded->size_bytes, std::filesystem::file_size(encoded->path));
        } else if (const auto* lost = std::get_if<ChunkLost>(&events[i])) {
            EXPECT_EQ(*lost, (ChunkLost{3 * 48000, 13, ChunkLostReason::ChunkDropped}));
            records.emplace_back(lost->index, lost->frames);
            lost_at = i;
        }
    }
    std::vector<std::pair<uint32_t, uint64_t>> expected;
    for (uint32_t index = 0; index < 12; ++index) expected.emplace_back(index, 480000);
    expected.insert(expected.end(), {{12, 96000}, {13, 144000}, {14, 240000}, {15, 480}});
    EXPECT_EQ(records, expected);
    ASSERT_GT(lost_at, 0u);
    const auto error_at = std::ranges::find_if(
        events, [](const CaptureEvent& e) { return std::holds_alternative<Error>(e); });
    ASSERT_NE(error_at, events.end());
    EXPECT_EQ(std::get<Error>(*error_at).message, "Encoding queue full, chunk dropped");
    const auto first_record = std::ranges::find_if(events, [](const CaptureEvent& e) {
        return std::holds_alternative<ChunkEncoded>(e) || std::holds_alternative<ChunkLost>(e);
    });
    EXPECT_LT(error_at, first_record);
    EXPECT_EQ(events_of<ChunkLost>(events).size(), 1u);
    EXPECT_EQ(events_of<Error>(events).size(), 1u);
    uint64_t total = 0;
    for (const auto& [index, frames] : records) total += frames;
    const auto marks = events_of<TimelineMark>(events);
    ASSERT_FALSE(marks.empty());
    EXPECT_EQ(marks.back().kind, TimelineKind::Stopped);
    EXPECT_EQ(marks.back().frames, total);
    EXPECT_EQ(total, 130u * 48000 + 480);
    EXPECT_EQ(events_of<ChunkReady>(events).size(), 14u);  // the capture's own cuts, as before
    // Every record but the lost one is a file that holds its frames (16-bit stereo after the
    // 44-byte header): the two seconds of chunk 12 that waited in the queue, and the rest of it.
    for (const auto& [index, frames] : records) {
        const auto path = h.folder / chunk_file_name(index, ChunkFormat::Wav);
        if (index == 13) {
            EXPECT_FALSE(std::filesystem::exists(path));
        } else {
            EXPECT_EQ(std::filesystem::file_size(path), 44 + frames * 4) << index;
        }
    }
}

TEST(CaptureSession, MissingEncoderThreadLosesEveryChunkButTheCaptureEnds) {
    Harness h;
    h.hooks.encoder = nullptr;
    h.mic(mic_signal(0, 48000));
    h.mic(mic_signal(48000, 100));
    h.command(CaptureCommand::Stop);
    const auto events = h.run();
    const auto lost = events_of<ChunkLost>(events);
    ASSERT_EQ(lost.size(), 2u);  // chunk 0 refused by the closed queue, then the final chunk
    EXPECT_EQ(lost[1], (ChunkLost{100, 1, ChunkLostReason::ChunkDropped}));
    EXPECT_EQ(events_of<Error>(events).size(), 1u);
    EXPECT_EQ(std::get<StateChanged>(events.back()).state, CaptureState::Idle);
}

TEST(CaptureSession, MicrophoneFailuresEndTheCaptureWithAnError) {
    struct Case {
        const char* name;
        std::function<void(Harness&)> arrange;
        std::string message;
    };
    const Case cases[] = {
        {"no endpoint",
         [](Harness& h) {
             h.devices->endpoints.clear();
             h.devices->default_input = nullptr;
         },
         "Failed to create microphone stream: No microphone device available"},
        {"list fails",
         [](Harness& h) {
             h.config.mic_device_id = "Mic";
             h.devices->list_error = device::BackendError{"boom"};
         },
         "Failed to create microphone stream: Failed to enumerate input devices: A "
         "backend-specific error has occurred: boom"},
        {"format",
         [](Harness& h) {
             h.devices->default_input->format_error = device::MixFormatError::device_gone();
         },
         "Failed to create microphone stream: Failed to get mic input config: The requested device "
         "is no longer available. For example, it has been unplugged."},
        {"zero rate", [](Harness& h) { h.devices->default_input->format.sample_rate = 0; },
         "Failed to create microphone stream: Failed to get mic input config: the device reports a "
         "rate or channel count of 0"},
        {"open", [](Harness& h) { h.devices->open_error_for = "Mic"; },
         "Failed to create microphone stream: Failed to build mic input stream: A backend-specific "
         "error has occurred: device busy"},
        {"play", [](Harness& h) { h.devices->play_error_for = "Mic"; },
         "Failed to create microphone stream: Failed to start mic stream: the device associated "
         "with the stream is no longer available"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        h.state->set(CaptureState::Recording);
        c.arrange(h);
        const auto events = h.run();
        ASSERT_EQ(events.size(), 2u);
        EXPECT_EQ(std::get<Error>(events[0]).message, c.message);
        EXPECT_EQ(std::get<StateChanged>(events[1]).state, CaptureState::Idle);
        EXPECT_EQ(h.state->get(), CaptureState::Idle);
        EXPECT_EQ(h.encoder.runs, 0);
        EXPECT_EQ(h.devices->open_mic_streams, 0);
    }
}

TEST(CaptureSession, ChoosesTheConfiguredMicrophoneByNameOrFallsBack) {
    for (const char* wanted : {"USB Mic", "Nothing Like It"}) {
        Harness h;
        auto usb = std::make_shared<FakeEndpoint>("USB Mic", true, EndpointFormat{48000, 1});
        auto unnamed = std::make_shared<FakeEndpoint>("USB Mic", true, EndpointFormat{48000, 1});
        unnamed->name_error = device::BackendError{"no name"};
        auto output = std::make_shared<FakeEndpoint>("USB Mic", false, EndpointFormat{48000, 2});
        h.devices->endpoints = {output, unnamed, usb, h.devices->default_input};
        h.config.mic_device_id = wanted;
        std::string opened;
        h.step([&] { opened = h.devices->mic->endpoint; });
        h.command(CaptureCommand::Stop);
        h.run();
        EXPECT_EQ(opened, std::string(wanted) == "USB Mic" ? "USB Mic" : "Mic");
    }
}

TEST(CaptureSession, SystemAudioProblemsAreReportedAndTheMicrophoneGoesOn) {
    {
        Harness h;  // no system device
        h.devices->system = std::unexpected(CaptureError::no_device("none"));
        h.mic(mic_signal(0, 480));
        h.command(CaptureCommand::Stop);
        const auto events = h.run();
        EXPECT_EQ(events_of<SystemAudioUnavailable>(events),
                  (std::vector<SystemAudioUnavailable>{
                      {"System audio capture is not available on this device."}}));
        EXPECT_EQ(h.recorded().size(), 960u);
    }
    {
        Harness h;  // system audio not asked for
        h.config.capture_system_audio = false;
        h.mic(mic_signal(0, 480));
        h.command(CaptureCommand::Stop);
        const auto events = h.run();
        EXPECT_TRUE(events_of<SystemAudioUnavailable>(events).empty());
        EXPECT_EQ(h.devices->system_stream, nullptr);
        for (const auto& level : events_of<AudioLevel>(events)) EXPECT_EQ(level.system, 0.0f);
    }
    {
        Harness h;  // 260 turns without system data, but only half a second: no report yet
        for (int i = 0; i < 260; ++i) h.step([] {});
        h.mic(mic_signal(0, 480));
        h.command(CaptureCommand::Stop);
        EXPECT_TRUE(events_of<SystemAudioUnavailable>(h.run()).empty());
    }
    {
        Harness h;  // the system stream never delivers
        for (int i = 0; i < 260; ++i) h.step([] {});
        h.mic(mic_signal(0, 480));  // 260 turns but only ~0.5 s: not yet
        h.step([&] { h.clock->mono += 5000; });
        h.mic(mic_signal(480, 480));
        h.mic(mic_signal(960, 480));
        h.command(CaptureCommand::Stop);
        EXPECT_EQ(events_of<SystemAudioUnavailable>(h.run()),
                  (std::vector<SystemAudioUnavailable>{{"no_data"}}));
    }
    {
        Harness h;  // the system stream delivers only silence: reported once after 480,000 samples
        for (int i = 0; i < 12; ++i) h.both(mic_signal(0, 480), std::vector<float>(48000, 0.0f));
        h.command(CaptureCommand::Stop);
        EXPECT_EQ(events_of<SystemAudioSilent>(h.run()),
                  (std::vector<SystemAudioSilent>{{"silent_data"}}));
    }
}

TEST(CaptureSession, LostMicrophoneStreamIsReportedAsALostSource) {
    Harness h;
    h.mic(mic_signal(0, 480));
    h.step([&] { h.devices->mic->fail(device::StreamRuntimeError::device_gone()); });
    h.step([&] { EXPECT_EQ(h.devices->mic, nullptr); });  // the ended stream is closed
    h.command(CaptureCommand::Stop);
    const auto events = h.run();
    EXPECT_EQ(events_of<SourceLost>(events),
              (std::vector<SourceLost>{
                  {CaptureSource::Microphone,
                   "Mic stream error: The requested device is no longer available. For "
                   "example, it has been unplugged."}}));
    EXPECT_EQ(h.recorded().size(), 960u);
}

TEST(CaptureSession, SystemCarryOverIsBoundedToTheNewestSamples) {
    Harness h;
    // 10 s of system audio while the microphone is silent, then one microphone block.
    std::vector<float> system_all;
    for (std::size_t i = 0; i < 10; ++i) {
        auto s = system_signal(i * 48000, 48000);
        for (float& k : s) k += 0.00001f * static_cast<float>(i);
        system_all.insert(system_all.end(), s.begin(), s.end());
        h.system(std::move(s));
    }
    h.mic(std::vector<float>(960, 0.0f));
    h.command(CaptureCommand::Stop);
    h.run();
    const auto mixed = h.recorded();
    ASSERT_EQ(mixed.size(), 960u);
    const std::size_t oldest_kept = system_all.size() - kMaxSystemCarrySamples;
    for (std::size_t i = 0; i < mixed.size(); ++i) {
        ASSERT_FLOAT_EQ(mixed[i], system_all[oldest_kept + i] * 0.5f) << i;
    }
}

TEST(CaptureSession, ShortMicBlockLeavesSystemSamplesForLater) {
    Harness h;
    h.both(std::vector<float>(960, 0.1f), std::vector<float>(1000, 0.2f));
    h.both(std::vector<float>(960, 0.1f), {});
    h.command(CaptureCommand::Stop);
    h.run();
    const auto mixed = h.recorded();
    ASSERT_EQ(mixed.size(), 1920u);
    EXPECT_FLOAT_EQ(mixed[959], 0.2f);
    EXPECT_FLOAT_EQ(mixed[960 + 39], 0.2f);  // the 40 left over open the next block
    EXPECT_FLOAT_EQ(mixed[960 + 40], 0.1f);  // then microphone only
}

// The microphone delivers 2-s bursts of what it recorded (alternately 1.98 s and 2.02 s long),
// system audio 10-ms packets with 3 ms still on their way at each burst. The system track (the
// microphone at volume 0) carries each frame's index: it has no hole and each frame sits where
// the one before puts it (no slip, which a tone shows as a phase step).
TEST(CaptureSession, BurstyMicrophoneLeavesNoHolesInTheSystemAudio) {
    Harness h;
    h.config.mic_volume = 0.0f;
    h.config.system_volume = 1.0f;
    auto system = [](std::size_t first, std::size_t frames) {
        std::vector<float> out(frames * 2);
        for (std::size_t i = 0; i < frames; ++i) {
            out[2 * i] = 0.1f;
            out[2 * i + 1] = 1e-4f * static_cast<float>((first + i) % 4000);
        }
        return out;
    };
    std::size_t system_frames = 0;
    std::size_t mic_frames = 0;
    std::size_t bursts = 0;
    std::size_t next_burst = 198;
    for (std::size_t step = 1; step <= 2010; ++step) {
        const std::size_t system_due = step * 480 - 144;
        std::vector<float> system_block = system(system_frames, system_due - system_frames);
        system_frames = system_due;
        std::vector<float> mic_block;
        if (step == next_burst) {
            mic_block = mic_signal(mic_frames, step * 480 - mic_frames);
            mic_frames = step * 480;
            next_burst += ++bursts % 2 == 1 ? 202 : 198;
        }
        h.step([&h, s = std::move(system_block), m = std::move(mic_block)] {
            h.clock->mono += 8;  // with the idle sleep of 2 ms, 10 ms a step
            h.clock->wall += 8;
            h.devices->system_stream->deliver(s);
            if (!m.empty()) h.devices->mic->deliver(m);
        });
    }
    h.command(CaptureCommand::Stop);
    h.run();

    const auto mixed = h.recorded();
    ASSERT_EQ(mixed.size(), mic_frames * 2);
    std::size_t holes = 0;
    std::size_t slips = 0;
    std::optional<long> offset;  // output frame minus system frame
    bool in_hole = false;
    for (std::size_t f = 0; f < mixed.size() / 2; ++f) {
        if (mixed[2 * f] == 0.0f) {
            if (!in_hole && offset) ++holes;
            in_hole = true;
            continue;
        }
        in_hole = false;
        const long index = std::lround(mixed[2 * f + 1] / 1e-4f);
        const long at = static_cast<long>(f % 4000);
        const long here = ((at - index) % 4000 + 4000) % 4000;
        if (offset && here != *offset) ++slips;
        offset = here;
    }
    EXPECT_EQ(holes, 0u);
    EXPECT_EQ(slips, 0u);
}

TEST(CaptureSession, UnusableChunkLengthFallsBackToASafeOne) {
    for (double duration : {0.0, -5.0, std::nan(""), 1e-9, 1e300}) {
        SCOPED_TRACE(duration);
        Harness h;
        h.settings.chunk_duration_secs = duration;
        h.mic(mic_signal(0, 48000 + 10));
        h.command(CaptureCommand::Stop);
        h.run();
        // Everything recorded arrives, in whole frames, and no empty chunk is ever cut.
        EXPECT_EQ(h.recorded().size(), 2u * (48000 + 10));
        for (const auto& c : h.encoder.chunks) EXPECT_GT(c.samples.size(), 0u);
    }
}

TEST(CaptureSession, NoiseSuppressionRunsOnTheMicrophone) {
    Harness h;
    h.config.noise_suppression_enabled = true;
    h.config.suppression_level = 5.0f;  // clamped to 1
    h.config.capture_system_audio = false;
    h.mic(std::vector<float>(1000, 0.1f));  // 500 mono samples: one 480 frame
    h.command(CaptureCommand::Stop);
    h.run();
    EXPECT_EQ(h.recorded().size(), 960u);
}

TEST(CaptureSession, AnExceptionInTheSessionStillEndsIdle) {
    Harness h;
    h.state->set(CaptureState::Recording);
    h.devices->on_open = [] { throw std::runtime_error("backend exploded"); };
    const auto events = h.run();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(std::get<StateChanged>(events.back()).state, CaptureState::Idle);
    EXPECT_EQ(h.state->get(), CaptureState::Idle);
}

}  // namespace
}  // namespace ravlin::capture
