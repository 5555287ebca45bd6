// A whole recording through AppState on scripted devices with the real MP3 encoder: start, pause,
// resume, stop, then what the stop command does with the result (ledger and final notebook).
#include <gtest/gtest.h>
#include <sodium.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>

#include "app/records/capture_ledger.h"
#include "app/state.h"
#include "audio-capture/capture/audio_capture.h"
#include "audio-capture/capture/testing/fake_devices.h"
#include "audio-capture/encoding/mp3_probe.h"
#include "tests/support/temp_dir.h"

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

// Each pause of the capture loop is 10 ms of scripted time and runs the next step, so the audio
// (one 10 ms block per step) keeps pace with the clocks. Once the script is done, time stands
// still until the stop arrives.
class StepClock final : public capture::SessionClock {
  public:
    int64_t wall_epoch_ms() override {
        std::lock_guard lock(m_mutex);
        return 1'765'000'000'000 + static_cast<int64_t>(m_elapsed);
    }
    uint64_t monotonic_ms() override {
        std::lock_guard lock(m_mutex);
        return 1000 + m_elapsed;
    }
    void sleep_for(std::chrono::milliseconds) override {
        std::function<void()> step;
        {
            std::lock_guard lock(m_mutex);
            if (!m_steps.empty()) {
                m_elapsed += 10;
                step = std::move(m_steps.front());
                m_steps.pop_front();
            } else if (!m_done_sent) {
                m_done_sent = true;
                m_done.set_value();
            }
        }
        if (step) step();
        std::this_thread::yield();
    }
    void yield() override {}

    void add(std::function<void()> step) {
        std::lock_guard lock(m_mutex);
        m_steps.push_back(std::move(step));
    }
    std::future<void> done() { return m_done.get_future(); }

  private:
    std::mutex m_mutex;
    uint64_t m_elapsed = 0;
    std::deque<std::function<void()>> m_steps;
    std::promise<void> m_done;
    bool m_done_sent = false;
};

std::vector<float> block(std::size_t index) {
    std::vector<float> samples(kBlockFrames * 2);
    for (std::size_t i = 0; i < kBlockFrames; ++i) {
        const float value =
            0.3F * std::sin(static_cast<float>((index * kBlockFrames + i) % 480) * 0.01309F);
        samples[2 * i] = value;
        samples[2 * i + 1] = value;
    }
    return samples;
}

TEST(RecordingEndToEnd, StartPauseResumeStopGivesChunksNotebookAndLedger) {
    test::TempDir dir;
    auto mic = std::make_shared<capture::testing::FakeEndpoint>("Mic", true,
                                                                capture::EndpointFormat{48000, 2});
    auto devices = std::make_shared<capture::testing::FakeDevices>();
    devices->endpoints = {mic};
    devices->default_input = mic;
    auto clock = std::make_shared<StepClock>();
    capture::SessionHooks hooks;
    hooks.devices = devices;
    hooks.clock = clock;
    hooks.encoder = capture::default_encoder_thread();
    hooks.watchdog_delay = 0ms;

    AppStateOptions options;
    options.data_dir = dir.path() / "data";
    options.protector = make_fixed_key_protector(DataKey{3});
    options.make_capture = [&] { return std::make_shared<capture::AudioCapture>(hooks); };
    auto created = AppState::create(std::move(options));
    ASSERT_TRUE(created);
    std::shared_ptr<AppState> state = *created;
    ASSERT_TRUE(state->store_tokens(token_for(kUser), "refresh", std::nullopt));
    PartialSettings change;
    change.account = PartialAccountSettings{kCampaign, std::nullopt, std::nullopt};
    change.upload = PartialUploadSettings{std::nullopt, 1.0, std::nullopt, std::nullopt};
    ASSERT_TRUE(state->update_settings(change));

    // 2 s of audio, a pause of 1 s, 1.5 s more.
    auto deliver = [&](std::size_t index) {
        clock->add([&, index] {
            std::lock_guard lock(devices->mutex);
            if (devices->mic) devices->mic->deliver(block(index));
        });
    };
    std::size_t next_block = 0;
    for (int i = 0; i < 200; ++i) deliver(next_block++);
    clock->add([&] { ASSERT_TRUE(state->pause_recording()); });
    for (int i = 0; i < 100; ++i) clock->add([] {});
    clock->add([&] { ASSERT_TRUE(state->resume_recording()); });
    for (int i = 0; i < 150; ++i) deliver(next_block++);
    auto done = clock->done();

    auto [events_tx, events_rx] = unbounded_channel<capture::CaptureEvent>();
    auto started = state->start_recording(std::move(events_tx));
    ASSERT_TRUE(started) << started.error().display();
    ASSERT_TRUE(started->notebook);
    ASSERT_EQ(done.wait_for(120s), std::future_status::ready);

    auto stopped = state->stop_recording();
    ASSERT_TRUE(stopped);
    ASSERT_TRUE(stopped->has_value());
    const CaptureNotebook& notebook = **stopped;
    std::vector<capture::CaptureEvent> forwarded;
    while (auto event = events_rx.try_recv()) forwarded.push_back(std::move(*event));
    EXPECT_EQ(events_rx.try_recv().error(), RecvError::Disconnected);

    // The chunk files: 3.5 s recorded in 1 s chunks, each a valid MP3 that an independent decoder
    // reads.
    const fs::path capture_dir = state->capture_dir(started->session_id).value();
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
        const std::string command =
            "ffprobe -v error -show_entries stream=sample_rate,channels -of csv=p=0 '" +
            path.string() + "'";
        FILE* pipe = ::popen(command.c_str(), "r");
        ASSERT_NE(pipe, nullptr);
        char line[128] = {};
        ASSERT_NE(std::fgets(line, sizeof line, pipe), nullptr);
        EXPECT_EQ(::pclose(pipe), 0);
        EXPECT_STREQ(line, "48000,2\n");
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

}  // namespace
}  // namespace ravlin::app
