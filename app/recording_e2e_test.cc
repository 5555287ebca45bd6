// A whole recording through AppState on scripted devices with the real MP3 encoder: start, pause,
// resume, stop, then what the stop command does with the result (ledger and final notebook).
#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "app/records/capture_ledger.h"
#include "app/state.h"
#include "audio-capture/capture/audio_capture.h"
#include "audio-capture/capture/testing/fake_devices.h"
#include "audio-capture/capture/testing/step_session_clock.h"
#include "audio-capture/encoding/mp3_probe.h"
#include "audio-capture/encoding/testing/mp3_test_tools.h"
#include "tests/support/program.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tone.h"

namespace ravlin::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kCampaign = "0b6c2b58-3b7d-4f0e-8c44-7d2c1e9a5f10";
constexpr const char* kUser = "9e2d6a41-1c3b-4c8e-b5f7-3a0d2e6c4b89";
constexpr std::size_t kBlockFrames = 480;  // 10 ms at 48 kHz

std::string token_for(const std::string& sub) {
    const std::string payload = R"({"sub":")" + sub + R"(","exp":1800000000})";
    std::string encoded(
        sodium_base64_encoded_len(payload.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
    sodium_bin2base64(encoded.data(), encoded.size(),
                      reinterpret_cast<const unsigned char*>(payload.data()), payload.size(),
                      sodium_base64_VARIANT_URLSAFE_NO_PADDING);
    encoded.resize(std::strlen(encoded.c_str()));
    return "eyJhbGciOiJub25lIn0." + encoded + ".c2ln";
}

// A 10 ms stereo block of a 100 Hz tone at 0.3 (one period per block).
std::vector<float> block(std::size_t index) {
    return test::tone(kBlockFrames, {100, 100}, 0.3, 48000, index * kBlockFrames);
}

// AppState on a scripted microphone and the step clock, with the real encoder, signed in and
// bound to a campaign, recording in 1 s chunks.
struct ScriptedRecorder {
    ScriptedRecorder() {
        mic = std::make_shared<capture::testing::FakeEndpoint>("Mic", true,
                                                               capture::EndpointFormat{48000, 2});
        devices->endpoints = {mic};
        devices->default_input = mic;
        hooks.devices = devices;
        hooks.clock = clock;
        hooks.encoder = capture::default_encoder_thread();
        hooks.watchdog_delay = 0ms;

        AppStateOptions options;
        options.data_dir = dir.path() / "data";
        options.protector = make_fixed_key_protector(DataKey{3});
        options.make_capture = [this] { return std::make_shared<capture::AudioCapture>(hooks); };
        auto created = AppState::create(std::move(options));
        EXPECT_TRUE(created);
        if (!created) return;
        state = *created;
        EXPECT_TRUE(state->store_tokens(token_for(kUser), "refresh", std::nullopt));
        PartialSettings change;
        change.account = PartialAccountSettings{kCampaign, std::nullopt, std::nullopt};
        change.upload = PartialUploadSettings{std::nullopt, 1.0, std::nullopt, std::nullopt};
        EXPECT_TRUE(state->update_settings(change));
    }

    // A step that delivers one block to the microphone.
    void deliver(std::vector<float> samples) {
        clock->add([this, samples = std::move(samples)] {
            std::lock_guard lock(devices->mutex);
            if (devices->mic) devices->mic->deliver(samples);
        });
    }

    test::TempDir dir;
    std::shared_ptr<capture::testing::FakeEndpoint> mic;
    std::shared_ptr<capture::testing::FakeDevices> devices =
        std::make_shared<capture::testing::FakeDevices>();
    std::shared_ptr<capture::testing::StepSessionClock> clock =
        std::make_shared<capture::testing::StepSessionClock>();
    capture::SessionHooks hooks;
    std::shared_ptr<AppState> state;
};

TEST(RecordingEndToEnd, StartPauseResumeStopGivesChunksNotebookAndLedger) {
    ScriptedRecorder recorder;
    ASSERT_TRUE(recorder.state);
    const std::shared_ptr<AppState>& state = recorder.state;
    const auto& clock = recorder.clock;

    // 2 s of audio, a pause of 1 s, 1.5 s more.
    auto deliver = [&](std::size_t index) { recorder.deliver(block(index)); };
    std::size_t next_block = 0;
    for (int i = 0; i < 200; ++i) deliver(next_block++);
    clock->add([&] { ASSERT_TRUE(state->pause_recording()); });
    for (int i = 0; i < 100; ++i) clock->add([] {});
    clock->add([&] { ASSERT_TRUE(state->resume_recording()); });
    for (int i = 0; i < 150; ++i) deliver(next_block++);

    auto [events_tx, events_rx] = unbounded_channel<capture::CaptureEvent>();
    auto started = state->start_recording(std::move(events_tx));
    ASSERT_TRUE(started) << started.error().display();
    ASSERT_TRUE(started->notebook);
    ASSERT_TRUE(clock->wait_drained(120s));

    auto stopped = state->stop_recording();
    ASSERT_TRUE(stopped);
    ASSERT_TRUE(stopped->has_value());
    const CaptureNotebook& notebook = **stopped;
    std::vector<capture::CaptureEvent> forwarded;
    while (auto event = events_rx.try_recv()) forwarded.push_back(std::move(*event));
    EXPECT_EQ(events_rx.try_recv().error(), RecvError::Disconnected);

    // The chunk files: 3.5 s recorded in 1 s chunks, each a valid MP3 that an independent decoder
    // reads.
    const fs::path capture_dir = state->capture_folder(started->session_id).value().path();
    std::vector<IncludedChunk> included;
    for (std::uint32_t index = 0; index < 4; ++index) {
        char name[32];
        std::snprintf(name, sizeof name, "chunk_%04u.mp3", index);
        const fs::path path = capture_dir / "chunks" / name;
        ASSERT_TRUE(fs::exists(path)) << path;
        const std::string bytes = test::read_file(path);
        auto probe = capture::probe_mp3(std::span<const std::uint8_t>(
            reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
        ASSERT_TRUE(probe) << path;
        included.emplace_back(index, probe->samples);
        const auto probed =
            test::run_program({"ffprobe", "-v", "error", "-show_entries",
                               "stream=sample_rate,channels", "-of", "csv=p=0", path.string()},
                              std::chrono::seconds(30));
        EXPECT_EQ(probed.exit_code, 0) << probed.error_output;
        EXPECT_EQ(probed.output, "48000,2\n");
    }
    EXPECT_FALSE(fs::exists(capture_dir / "chunks" / "chunk_0004.mp3"));

    // The notebook: the four marks and four written chunks, the file as the thread left it.
    std::vector<capture::TimelineKind> kinds;
    for (const auto& mark : notebook.marks()) kinds.push_back(mark.kind);
    EXPECT_EQ(kinds, (std::vector<capture::TimelineKind>{
                         capture::TimelineKind::Started, capture::TimelineKind::Paused,
                         capture::TimelineKind::Resumed, capture::TimelineKind::Stopped}));
    ASSERT_EQ(notebook.chunks().size(), 4U);
    std::uint64_t frames = 0;
    for (const auto& chunk : notebook.chunks()) {
        EXPECT_EQ(chunk.lost, std::nullopt);
        frames += chunk.frames;
    }
    EXPECT_EQ(frames, 350 * kBlockFrames);
    EXPECT_EQ(test::read_file(capture_dir / "notebook.json"), notebook.to_json_text());
    EXPECT_EQ(notebook.capture_id(), started->session_id);
    EXPECT_EQ(notebook.campaign_id(), kCampaign);
    EXPECT_EQ(notebook.actor_user_id(), kUser);

    // What the stop command does next: ledger from the notebook and the included list, then the
    // notebook once more.
    const RecorderLedger ledger = RecorderLedger::build(notebook, included);
    ASSERT_TRUE(RecorderLedger::save(capture_dir, ledger));
    ASSERT_TRUE(notebook.save(capture_dir));
    EXPECT_EQ(RecorderLedger::load(capture_dir).value(), ledger);
    EXPECT_NE(ledger.clock, LedgerClock::Unknown) << ledger.to_json_text();
    ASSERT_EQ(ledger.segments.size(), 3U) << ledger.to_json_text();
    EXPECT_TRUE(std::holds_alternative<RecordedSegment>(ledger.segments[0]));
    EXPECT_TRUE(std::holds_alternative<PausedSegment>(ledger.segments[1]));
    EXPECT_TRUE(std::holds_alternative<RecordedSegment>(ledger.segments[2]));
    const auto& first = std::get<RecordedSegment>(ledger.segments[0]);
    const auto& second = std::get<RecordedSegment>(ledger.segments[2]);
    EXPECT_EQ(first.audio_start_ms, 0U);
    EXPECT_GE(second.audio_start_ms, first.audio_end_ms);
    EXPECT_GE(first.audio_end_ms, 2000U);
    std::uint64_t included_frames = 0;
    for (const auto& [index, count] : included) included_frames += count;
    EXPECT_EQ(ledger.audio_duration_ms, included_frames / 48);
    // The encoder's frame padding makes the session audio a little longer than what was recorded.
    EXPECT_GE(second.audio_end_ms, 3500U);
    EXPECT_LE(second.audio_end_ms, *ledger.audio_duration_ms);
    EXPECT_EQ(ledger.clock, LedgerClock::Declared) << ledger.to_json_text();
}

// Milliseconds since midnight of a ledger time text ("2025-12-06T05:46:40.007Z").
std::int64_t ms_of_day(const std::string& text) {
    int hours = 0;
    int minutes = 0;
    int seconds = 0;
    int millis = 0;
    EXPECT_EQ(std::sscanf(text.c_str() + 11, "%d:%d:%d.%d", &hours, &minutes, &seconds, &millis), 4)
        << text;
    return ((hours * 60LL + minutes) * 60 + seconds) * 1000 + millis;
}

// 100 s and a bit recorded in 1 s chunks through the engine on the step clock, chunk 50 lost (its
// file cannot be written), then the real stop: every point of the recording lies in the session
// file, as both decoders read it, where the ledger's segments put it, within 30 ms.
TEST(RecordingEndToEnd, LedgerMatchesTheAudioAfterHundredChunks) {
    ScriptedRecorder recorder;
    ASSERT_TRUE(recorder.state);
    const std::shared_ptr<AppState>& state = recorder.state;
    // Set by the step of chunk 48 (the recording's own folder is named at its start).
    fs::path blocked;

    constexpr std::size_t kChunkFrames = 48000;
    constexpr std::size_t kBlocks = 10060;  // 100.6 s: chunks 0 to 99 and a final 0.6 s one
    constexpr std::size_t kMarkerFrames = std::size_t{40} * 48;
    constexpr double kLevel = 0.3;
    // Markers: 40 ms of silence in the tone, half-way through these chunks.
    const std::vector<std::size_t> markers = {0, 10, 49, 51, 75, 99, 100};
    auto is_silent = [&](std::size_t frame) {
        return std::ranges::any_of(markers, [&](std::size_t chunk) {
            const std::size_t at = chunk * kChunkFrames + kChunkFrames / 2;
            return frame >= at && frame < at + kMarkerFrames;
        });
    };

    auto [events_tx, events_rx] = unbounded_channel<capture::CaptureEvent>();
    std::vector<capture::CaptureEvent> events;
    // The encoder is kept at most two chunks behind, so no chunk is dropped from a full queue.
    auto wait_for_chunk = [&](std::uint32_t index) {
        for (int tries = 0; tries < 60000; ++tries) {
            while (auto event = events_rx.try_recv()) events.push_back(std::move(*event));
            for (const auto& event : events) {
                if (const auto* e = std::get_if<capture::ChunkEncoded>(&event);
                    e && e->index >= index) {
                    return;
                }
                if (const auto* e = std::get_if<capture::ChunkLost>(&event);
                    e && e->index >= index) {
                    return;
                }
            }
            std::this_thread::sleep_for(1ms);
        }
        ADD_FAILURE() << "chunk " << index << " not encoded";
    };
    for (std::size_t b = 0; b < kBlocks; ++b) {
        auto samples = test::tone(kBlockFrames, {440, 440}, kLevel, 48000, b * kBlockFrames);
        for (std::size_t i = 0; i < kBlockFrames; ++i) {
            if (is_silent(b * kBlockFrames + i)) samples[2 * i] = samples[2 * i + 1] = 0.0F;
        }
        const std::size_t chunk = b * kBlockFrames / kChunkFrames;
        if (b * kBlockFrames % kChunkFrames == 0 && chunk >= 2) {
            recorder.clock->add([&, chunk, samples = std::move(samples)] {
                wait_for_chunk(static_cast<std::uint32_t>(chunk - 2));
                if (chunk == 48) {
                    blocked = state->capture_folder(state->current_session_id()).value().path() /
                              "chunks" / "chunk_0050.mp3";
                    fs::create_directories(blocked);
                }
                if (chunk == 52) fs::remove(blocked);  // chunk 50 has failed: the join may go on
                std::lock_guard lock(recorder.devices->mutex);
                if (recorder.devices->mic) recorder.devices->mic->deliver(samples);
            });
        } else {
            recorder.deliver(std::move(samples));
        }
    }
    auto started = state->start_recording(std::move(events_tx));
    ASSERT_TRUE(started) << started.error().display();
    ASSERT_TRUE(started->notebook);
    const std::string& session_id = started->session_id;
    const fs::path capture_dir = state->capture_folder(session_id).value().path();
    ASSERT_TRUE(recorder.clock->wait_drained(300s));

    // The real stop, signed out so that no upload starts.
    ASSERT_TRUE(state->clear_auth());
    auto finished = state->finish_recording();
    ASSERT_TRUE(finished) << finished.error().error.display();
    EXPECT_EQ(*finished, StopOutcome::SignedOut);
    const auto ledger = RecorderLedger::load(capture_dir);
    ASSERT_TRUE(ledger) << ledger.error().display();
    ASSERT_EQ(ledger->segments.size(), 3U) << ledger->to_json_text();
    ASSERT_TRUE(std::holds_alternative<RecordedSegment>(ledger->segments[0]));
    ASSERT_TRUE(std::holds_alternative<LostSegment>(ledger->segments[1]));
    ASSERT_TRUE(std::holds_alternative<RecordedSegment>(ledger->segments[2]));
    EXPECT_EQ(std::get<LostSegment>(ledger->segments[1]).reason,
              capture::ChunkLostReason::EncodeFailed);
    const std::int64_t origin =
        ms_of_day(std::get<RecordedSegment>(ledger->segments[0]).started_at);

    // Where the ledger puts the recording's millisecond `at` in the session audio.
    auto audio_ms = [&](double at) -> std::optional<double> {
        for (const auto& segment : ledger->segments) {
            const auto* recorded = std::get_if<RecordedSegment>(&segment);
            if (recorded == nullptr) continue;
            const auto start = double(ms_of_day(recorded->started_at) - origin);
            const auto end = double(ms_of_day(recorded->ended_at) - origin);
            if (at < start || at > end) continue;
            return double(recorded->audio_start_ms) +
                   (at - start) * double(recorded->audio_end_ms - recorded->audio_start_ms) /
                       (end - start);
        }
        return std::nullopt;
    };

    const fs::path session = capture_dir / ("session_" + session_id + ".mp3");
    const auto ffmpeg = capture::testing::ffmpeg_decode_mono(session);
    const auto mpg123 = capture::testing::mpg123_decode_mono(session);
    ASSERT_TRUE(ffmpeg && mpg123);
    double worst = 0;
    for (const auto* decoded : {&*ffmpeg, &*mpg123}) {
        for (const std::size_t chunk : markers) {
            const std::size_t frame = chunk * kChunkFrames + kChunkFrames / 2;
            const double at = double(frame) / 48.0;
            const auto expected = audio_ms(at);
            ASSERT_TRUE(expected) << "marker of chunk " << chunk << " outside the ledger";
            // The marker in the audio: the first quiet millisecond near where the ledger says.
            const auto from = static_cast<std::size_t>(std::max(0.0, *expected - 200) * 48);
            const auto quiet =
                capture::testing::quiet_windows(*decoded, from, from + std::size_t{400} * 48, 48,
                                                kLevel / std::numbers::sqrt2 / 10);
            ASSERT_FALSE(quiet.empty()) << "marker of chunk " << chunk << " not found";
            const double found = double(quiet.front()) / 48.0;
            EXPECT_NEAR(found, *expected, 30.0) << "marker of chunk " << chunk;
            worst = std::max(worst, std::abs(found - *expected));
        }
        // The recording's first and last sample.
        const auto loud = [&](std::size_t i) {
            return std::abs((*decoded)[i]) > 0.5 * kLevel * 32767;
        };
        std::size_t first = 0;
        std::size_t last = decoded->size() - 1;
        while (first < last && !loud(first)) ++first;
        while (last > first && !loud(last)) --last;
        const auto& opening = std::get<RecordedSegment>(ledger->segments[0]);
        const auto& closing = std::get<RecordedSegment>(ledger->segments[2]);
        EXPECT_NEAR(double(first) / 48.0, double(opening.audio_start_ms), 30.0);
        EXPECT_NEAR(double(last) / 48.0, double(closing.audio_end_ms), 30.0);
        worst = std::max({worst, std::abs(double(first) / 48.0 - double(opening.audio_start_ms)),
                          std::abs(double(last) / 48.0 - double(closing.audio_end_ms))});
    }
    std::printf("[figure] ledger against the audio after 100 chunks: at most %.1f ms apart\n",
                worst);
}

}  // namespace
}  // namespace ravlin::app
