/*
 * Tests capture streams against a scripted platform that each test installs through
 * ScopedAudioPlatform, with a scripted microphone (48000 Hz, 2 channels) and speakers (44100 Hz, 2
 * channels). The callbacks built by open() record blocks, timestamps and errors into a shared
 * Recorder under its mutex and notify its condition variable, so the test thread can wait up to
 * kWait. Each scripted stream lets a test push packets, fail a chosen call and wait for start,
 * drain or release. Assertions then compare what the Recorder and the scripted platform saw, and
 * the use count of token shows whether the callbacks were released.
 */
#include "device/capture_stream.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <numeric>
#include <vector>

#include "device/audio_backend.h"
#include "device/platform/scripted/scripted_platform.h"

namespace ravlin::device {
namespace {

using namespace std::chrono_literals;
using platform::ScriptedDeviceSetup;
using platform::ScriptedPlatform;
using platform::ScriptedStream;
using platform::Status;
using platform::StatusCode;

// Every wait is bounded by this, so a stuck stream fails the test instead of hanging it.
constexpr auto kWait = 10s;

// Held through a shared_ptr copied into both callbacks, so it stays alive on the stream thread for
// as long as they exist.
struct Recorder {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::vector<float>> blocks;
    std::vector<StreamTimestamps> stamps;
    std::vector<StreamRuntimeError> errors;

    // Returns false if no error arrives within kWait.
    bool wait_error() {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, kWait, [&] { return !errors.empty(); });
    }
};

class CaptureStreamTest : public ::testing::Test {
  protected:
    void SetUp() override {
        audio->add_device(ScriptedDeviceSetup::input("Mic", 48000, 2));
        audio->add_device(ScriptedDeviceSetup::output("Speakers", 44100, 2));
    }

    // Walks the endpoints of the current platform and returns a copy of the first one with that
    // name; throws if none matches.
    static AudioEndpoint endpoint(const std::string& name) {
        auto endpoints = list_endpoints();
        while (auto e = endpoints->next()) {
            if (e->name() == name) return *e;
        }
        throw std::runtime_error("no endpoint " + name);
    }

    // The callbacks hold `token`, so its use count tells whether they were released.
    std::expected<CaptureStream, OpenStreamError> open(const AudioEndpoint& e, StreamParams params,
                                                       SampleType type = SampleType::F32) {
        return open_capture_stream(
            e, params, type,
            [r = recorder, t = token](const StreamData& data, const StreamTimestamps& stamps) {
                // Every block is read as float; the tests that ask for other sample types are
                // refused before any block is delivered.
                const auto* samples = static_cast<const float*>(data.data);
                std::lock_guard lock(r->mutex);
                r->blocks.emplace_back(samples, samples + data.samples);
                r->stamps.push_back(stamps);
                r->changed.notify_all();
            },
            [r = recorder, t = token](const StreamRuntimeError& error) {
                std::lock_guard lock(r->mutex);
                r->errors.push_back(error);
                r->changed.notify_all();
            });
    }

    std::expected<CaptureStream, OpenStreamError> open_mic() {
        return open(endpoint("Mic"), {BufferSize::default_size(), 48000, 2});
    }

    // Members are built in declaration order, so audio exists before use installs it. They are
    // destroyed in reverse, so the previous platform comes back only after the recorder and token
    // are gone.
    std::shared_ptr<ScriptedPlatform> audio = std::make_shared<ScriptedPlatform>();
    ScopedAudioPlatform use{audio};
    std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
    std::shared_ptr<int> token = std::make_shared<int>(0);
};

TEST_F(CaptureStreamTest, DeliversEveryPacketInOrderWithItsTimestamps) {
    auto stream = open_mic();
    ASSERT_TRUE(stream) << stream.error();
    ASSERT_TRUE(stream->play());
    auto scripted = audio->stream(0);
    ASSERT_TRUE(scripted->wait_started(kWait));
    std::vector<float> first(960);
    std::iota(first.begin(), first.end(), 0.0f);  // NOLINT(modernize-use-ranges): not in GCC 12
    std::vector<float> second(200, 0.25f);
    // 12'345'678'901 in 100-ns units splits into {1234, 567'890'100}, which is checked as the
    // callback stamp.
    scripted->set_clock_qpc(12'345'678'901);
    // The 960 samples are 480 stereo frames; the capture position 12'345'000'007 gives {1234,
    // 500'000'700}.
    ASSERT_TRUE(scripted->push_samples<float>(first, 0, 12'345'000'007));
    ASSERT_TRUE(scripted->push_samples<float>(second));
    ASSERT_TRUE(scripted->wait_drained(kWait));
    std::lock_guard lock(recorder->mutex);
    ASSERT_EQ(recorder->blocks.size(), 2u);
    EXPECT_EQ(recorder->blocks[0], first);  // 480 frames of 2 channels: 960 samples
    EXPECT_EQ(recorder->blocks[1], second);
    EXPECT_EQ(recorder->stamps[0].callback, (StreamInstant{1234, 567'890'100}));
    EXPECT_EQ(recorder->stamps[0].capture, (StreamInstant{1234, 500'000'700}));
    // 480 frames plus 100 frames (200 samples over 2 channels) makes 580.
    EXPECT_EQ(scripted->frames_released(), 580u);
    EXPECT_TRUE(recorder->errors.empty());
    // The stream thread asks for its priority exactly once.
    EXPECT_EQ(audio->priority_requests(), std::vector{platform::ThreadPriority::kTimeCritical});
}

TEST_F(CaptureStreamTest, NothingIsStartedWithoutPlayAndCloseReleasesEverything) {
    {
        auto stream = open_mic();
        ASSERT_TRUE(stream) << stream.error();
        auto scripted = audio->stream(0);
        // The event handle was installed during open, before any Play.
        ASSERT_TRUE(scripted->has_event());
    }
    auto scripted = audio->stream(0);
    // Without play() no Play command is queued, so the client is never started.
    EXPECT_EQ(scripted->start_calls(), 0);
    EXPECT_TRUE(scripted->wait_released(kWait));
    // A count of 1 means the thread released both callbacks when it ended.
    EXPECT_EQ(token.use_count(), 1);
}

TEST_F(CaptureStreamTest, SecondPlayDoesNothing) {
    auto stream = open_mic();
    ASSERT_TRUE(stream);
    ASSERT_TRUE(stream->play());
    ASSERT_TRUE(stream->play());
    auto scripted = audio->stream(0);
    ASSERT_TRUE(scripted->push_samples<float>(std::vector<float>(8)));  // a round trip after both
    ASSERT_TRUE(scripted->wait_drained(kWait));
    // close() queues Terminate behind both Plays, so each Play has been handled before start_calls
    // is read.
    stream->close();
    EXPECT_EQ(scripted->start_calls(), 1);
}

TEST_F(CaptureStreamTest, InitializeGetsTheFlagsDurationAndFormat) {
    // The Speakers rows differ from the Mic rows only by the loopback flag added for render
    // endpoints. The durations come from frames × 10'000'000 / rate: 480 at 48000 gives 100'000,
    // and 1000 at 44100 truncates to 226'757.
    const struct {
        const char* endpoint{};
        BufferSize buffer;
        std::uint32_t rate{};
        std::uint32_t flags{};
        std::int64_t duration{};
    } cases[] = {
        {"Mic", BufferSize::default_size(), 48000, 0x88040000u, 0},
        {"Speakers", BufferSize::default_size(), 44100, 0x88060000u, 0},
        {"Mic", BufferSize::fixed(480), 48000, 0x88040000u, 100'000},
        {"Mic", BufferSize::fixed(1000), 44100, 0x88040000u, 226'757},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.endpoint);
        auto stream = open(endpoint(c.endpoint), {c.buffer, c.rate, 2});
        ASSERT_TRUE(stream) << stream.error();
        // Each case opens one more stream on the same platform, so case i is checked through
        // stream(i).
        const platform::InitializeCall& call = audio->stream(i)->call();
        EXPECT_EQ(call.device_id, c.endpoint);
        EXPECT_EQ(call.mode, platform::ShareMode::kShared);
        EXPECT_EQ(call.stream_flags, c.flags);
        EXPECT_EQ(call.buffer_duration, c.duration);
        EXPECT_EQ(call.periodicity, 0);
        EXPECT_EQ(call.format, wave_format_for(SampleType::F32, 2, c.rate));
    }
    const platform::WaveFormat f32 = *wave_format_for(SampleType::F32, 2, 48000);
    EXPECT_EQ(f32.format_tag, platform::kWaveFormatExtensible);
    // 48000 frames per second × 8 bytes per stereo F32 frame gives 384'000.
    EXPECT_EQ(f32.avg_bytes_per_sec, 384'000u);
    EXPECT_EQ(f32.block_align, 8);
    EXPECT_EQ(f32.bits_per_sample, 32);
    EXPECT_EQ(f32.valid_bits_per_sample, 32);
    EXPECT_EQ(f32.cb_size, 22);
    EXPECT_EQ(f32.channel_mask, 0u);
    EXPECT_EQ(f32.sub_format, platform::kSubtypeIeeeFloat);
}

TEST(WaveFormatFor, AcceptedSampleTypes) {
    const struct {
        SampleType type;
        std::uint16_t tag;
        std::uint16_t bits;
        std::uint16_t block_align;  // 3 channels
    } accepted[] = {
        {SampleType::I16, platform::kWaveFormatPcm, 16, 6},
        {SampleType::U8, platform::kWaveFormatPcm, 8, 3},
        {SampleType::I24, platform::kWaveFormatExtensible, 24, 12},
        {SampleType::U24, platform::kWaveFormatExtensible, 24, 12},
        {SampleType::I32, platform::kWaveFormatExtensible, 32, 12},
        {SampleType::I64, platform::kWaveFormatExtensible, 64, 24},
        {SampleType::F32, platform::kWaveFormatExtensible, 32, 12},
    };
    for (const auto& c : accepted) {
        SCOPED_TRACE(to_string(c.type));
        // With 3 channels, block_align is 3 × bytes per sample (I64: 24) and avg_bytes_per_sec is
        // 8000 × block_align.
        const auto f = wave_format_for(c.type, 3, 8000);
        ASSERT_TRUE(f);
        EXPECT_EQ(f->format_tag, c.tag);
        EXPECT_EQ(f->bits_per_sample, c.bits);
        EXPECT_EQ(f->block_align, c.block_align);
        EXPECT_EQ(f->avg_bytes_per_sec, 8000u * c.block_align);
        EXPECT_EQ(f->cb_size, c.tag == platform::kWaveFormatPcm ? 0 : 22);
        if (c.tag == platform::kWaveFormatExtensible) {
            EXPECT_EQ(f->valid_bits_per_sample, c.bits);
            EXPECT_EQ(f->sub_format, c.type == SampleType::F32 ? platform::kSubtypeIeeeFloat
                                                               : platform::kSubtypePcm);
        }
    }
    // Each of these types reaches the default branch of the switch and gets no format.
    for (SampleType refused :
         {SampleType::I8, SampleType::U16, SampleType::U32, SampleType::U64, SampleType::F64,
          SampleType::DsdU8, SampleType::DsdU16, SampleType::DsdU32}) {
        EXPECT_FALSE(wave_format_for(refused, 2, 48000)) << to_string(refused);
    }
    // Header fields that would overflow.
    EXPECT_FALSE(wave_format_for(SampleType::I64, 65535, 48000));
    // 32 bytes per frame × 4'000'000'000 Hz does not fit the 32-bit byte rate.
    EXPECT_FALSE(wave_format_for(SampleType::F32, 8, 4'000'000'000u));
}

TEST_F(CaptureStreamTest, RefusedParametersTouchNoClient) {
    const struct {
        StreamParams params;
        SampleType type{};
    } cases[] = {
        {{BufferSize::default_size(), 48000, 2}, SampleType::U16},
        {{BufferSize::default_size(), 48000, 2}, SampleType::F64},
        {{BufferSize::default_size(), 0, 2}, SampleType::F32},
        {{BufferSize::fixed(480), 0, 2}, SampleType::F32},
        {{BufferSize::default_size(), 48000, 0}, SampleType::F32},
    };
    for (const auto& c : cases) {
        auto stream = open(endpoint("Mic"), c.params, c.type);
        ASSERT_FALSE(stream);
        EXPECT_EQ(stream.error(), OpenStreamError::format_unsupported());
    }
    // The checks run before take_client, so no stream is made and the endpoint is never activated.
    EXPECT_EQ(audio->stream_count(), 0u);
    EXPECT_EQ(audio->activations("Mic"), 0);
    EXPECT_EQ(token.use_count(), 1);
}

// Each case gets a fresh platform whose only device is Mic. The expected kinds follow the open
// order: activation and initialize map only kDeviceInvalidated to DeviceGone, while the capture
// client and clock also map kDeviceInUse.
TEST_F(CaptureStreamTest, OpenFailuresMapToErrorsAndReleaseTheCallbacks) {
    const struct {
        const char* what;
        std::function<void(ScriptedDeviceSetup&)> script;
        int event_successes;  // -1: event creation works
        OpenStreamError::Kind kind;
        const char* prefix;
    } cases[] = {
        {"activation invalidated",
         [](auto& s) { s.activate_status = StatusCode::kDeviceInvalidated; }, -1,
         OpenStreamError::Kind::DeviceGone, ""},
        {"activation other", [](auto& s) { s.activate_status = StatusCode::kOutOfMemory; }, -1,
         OpenStreamError::Kind::Backend, "Not enough"},
        {"initialize invalidated",
         [](auto& s) { s.initialize_status = StatusCode::kDeviceInvalidated; }, -1,
         OpenStreamError::Kind::DeviceGone, ""},
        {"initialize in use", [](auto& s) { s.initialize_status = StatusCode::kDeviceInUse; }, -1,
         OpenStreamError::Kind::Backend, "The audio device is in use"},
        {"audio event", [](auto&) {}, 0, OpenStreamError::Kind::Backend,
         "failed to create event: "},
        {"event handle", [](auto& s) { s.set_event_handle_status = StatusCode::kFail; }, -1,
         OpenStreamError::Kind::Backend, "failed to call SetEventHandle: "},
        {"capture client in use",
         [](auto& s) { s.capture_client_status = StatusCode::kDeviceInUse; }, -1,
         OpenStreamError::Kind::DeviceGone, ""},
        {"capture client other", [](auto& s) { s.capture_client_status = StatusCode::kFail; }, -1,
         OpenStreamError::Kind::Backend, "failed to build capture client: "},
        {"clock invalidated",
         [](auto& s) { s.audio_clock_status = StatusCode::kDeviceInvalidated; }, -1,
         OpenStreamError::Kind::DeviceGone, ""},
        {"clock other", [](auto& s) { s.audio_clock_status = StatusCode::kFail; }, -1,
         OpenStreamError::Kind::Backend, "failed to build audio clock: "},
        {"command event", [](auto&) {}, 1, OpenStreamError::Kind::Backend,
         "failed to create event: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto scripted = std::make_shared<ScriptedPlatform>();
        ScopedAudioPlatform local(scripted);
        ScriptedDeviceSetup setup = ScriptedDeviceSetup::input("Mic");
        c.script(setup);
        scripted->add_device(setup);
        // event_successes lets that many event creations succeed before one fails: 0 hits the
        // audio event and 1 hits the command event, matching the order of creation in
        // open_capture_stream.
        if (c.event_successes >= 0) {
            scripted->fail_event_creation(c.event_successes, {StatusCode::kOutOfMemory, "eventfd"});
        }
        auto stream = open(*list_endpoints()->next(), {BufferSize::default_size(), 48000, 2});
        ASSERT_FALSE(stream);
        EXPECT_EQ(stream.error().kind, c.kind);
        // DeviceGone cases use the empty prefix, which every description matches.
        EXPECT_TRUE(stream.error().description.starts_with(c.prefix)) << stream.error();
        EXPECT_EQ(token.use_count(), 1);
    }
}

TEST_F(CaptureStreamTest, RuntimeFailuresAreReportedOnceAndEndTheStream) {
    const struct {
        const char* what{};
        ScriptedStream::Call call{};  // kPacketSize.. or, with start_fails, Play
        Status status;
        bool start_fails{};
        StreamRuntimeError::Kind kind{};
    } cases[] = {
        {"packet size: unplugged", ScriptedStream::Call::kPacketSize,
         StatusCode::kDeviceInvalidated, false, StreamRuntimeError::Kind::DeviceGone},
        {"packet size: server gone", ScriptedStream::Call::kPacketSize,
         StatusCode::kServiceNotRunning, false, StreamRuntimeError::Kind::Backend},
        {"buffer: in use", ScriptedStream::Call::kGetBuffer, StatusCode::kDeviceInUse, false,
         StreamRuntimeError::Kind::DeviceGone},
        {"buffer: other", ScriptedStream::Call::kGetBuffer, StatusCode::kFail, false,
         StreamRuntimeError::Kind::Backend},
        {"clock", ScriptedStream::Call::kClock, StatusCode::kFail, false,
         StreamRuntimeError::Kind::Backend},
        {"release", ScriptedStream::Call::kRelease, StatusCode::kDeviceInvalidated, false,
         StreamRuntimeError::Kind::DeviceGone},
        {"start", ScriptedStream::Call::kPacketSize, StatusCode::kDeviceInvalidated, true,
         StreamRuntimeError::Kind::DeviceGone},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto scripted = std::make_shared<ScriptedPlatform>();
        ScopedAudioPlatform local(scripted);
        ScriptedDeviceSetup setup = ScriptedDeviceSetup::input("Mic");
        // With start_fails set, the status goes to the client's start and the call field is not
        // used.
        if (c.start_fails) setup.start_status = c.status;
        scripted->add_device(setup);
        auto rec = std::make_shared<Recorder>();
        recorder = rec;
        auto stream = open(*list_endpoints()->next(), {BufferSize::default_size(), 48000, 2});
        ASSERT_TRUE(stream) << stream.error();
        ASSERT_TRUE(stream->play());
        auto s = scripted->stream(0);
        if (!c.start_fails) {
            ASSERT_TRUE(s->wait_started(kWait));
            s->fail_next(c.call, c.status);
            // Clock and release failures need a packet to be reached; the others may already have
            // ended the stream, which then takes no packet.
            (void)s->push_samples<float>(std::vector<float>(4));
        }
        ASSERT_TRUE(rec->wait_error());
        // This fails because report() closed the command queue before the error callback ran, so
        // no race with the thread's end is possible.
        auto replay = stream->play();
        ASSERT_FALSE(replay);
        EXPECT_EQ(replay.error(), StreamControlError{});
        EXPECT_TRUE(s->wait_released(kWait));
        stream->close();
        std::lock_guard lock(rec->mutex);
        ASSERT_EQ(rec->errors.size(), 1u);
        EXPECT_EQ(rec->errors[0].kind, c.kind);
        // Only a release failure comes after delivery, so only that case may already hold a block.
        EXPECT_TRUE(rec->blocks.empty() || c.call == ScriptedStream::Call::kRelease);
        EXPECT_EQ(token.use_count(), 1);
    }
}

// The scripted empty-buffer status makes the thread ask for the packet size again, and the same
// packet is then delivered exactly once.
TEST_F(CaptureStreamTest, EmptyBufferIsNotAnError) {
    auto stream = open_mic();
    ASSERT_TRUE(stream);
    ASSERT_TRUE(stream->play());
    auto s = audio->stream(0);
    ASSERT_TRUE(s->wait_started(kWait));
    s->fail_next(ScriptedStream::Call::kGetBuffer, StatusCode::kBufferEmpty);
    ASSERT_TRUE(s->push_samples<float>(std::vector<float>(6, 0.5f)));
    ASSERT_TRUE(s->wait_drained(kWait));
    std::lock_guard lock(recorder->mutex);
    EXPECT_TRUE(recorder->errors.empty());
    ASSERT_EQ(recorder->blocks.size(), 1u);
    EXPECT_EQ(recorder->blocks[0], std::vector<float>(6, 0.5f));
}

TEST_F(CaptureStreamTest, SilentPacketsArriveAsZeros) {
    auto stream = open_mic();
    ASSERT_TRUE(stream);
    ASSERT_TRUE(stream->play());
    auto s = audio->stream(0);
    ASSERT_TRUE(s->push_silent(480));
    // 20'000 frames exceed the 4800-frame zero buffer, so they arrive as five blocks.
    ASSERT_TRUE(s->push_silent(20'000));  // longer than the zero buffer: several blocks
    ASSERT_TRUE(s->wait_drained(kWait));
    std::lock_guard lock(recorder->mutex);
    std::size_t total = 0;
    for (const auto& block : recorder->blocks) {
        total += block.size();
        EXPECT_EQ(std::count(block.begin(), block.end(), 0.0f),
                  static_cast<std::ptrdiff_t>(block.size()));
    }
    // The first silent packet of 480 frames fits in one block of 960 samples.
    EXPECT_EQ(recorder->blocks[0].size(), 960u);
    // Every silent frame arrives as 2 samples, whatever the block split.
    EXPECT_EQ(total, 2u * (480 + 20'000));
}

TEST(TypedDataCallback, PassesSpansOfTheAskedType) {
    std::vector<float> seen;
    auto callback = typed_data_callback<float>(
        SampleType::F32, [&](std::span<const float> s, const StreamTimestamps&) {
            seen.assign(s.begin(), s.end());
        });
    const float samples[] = {0.5f, -0.25f};
    callback(StreamData{samples, 2, SampleType::F32}, {});
    EXPECT_EQ(seen, (std::vector<float>{0.5f, -0.25f}));
}

TEST(TypedDataCallbackDeathTest, BlockOfAnotherTypeEndsTheProcess) {
    // The threadsafe style runs the death statement in a freshly started child process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto callback = typed_data_callback<float>(
        SampleType::F32, [](std::span<const float>, const StreamTimestamps&) {});
    const std::int16_t samples[] = {1, 2};
    // The sizes match at creation (F32 and float), so only the per-block type check can end the
    // process here.
    EXPECT_DEATH(callback(StreamData{samples, 2, SampleType::I16}, {}),
                 "host supplied incorrect sample type");
}

}  // namespace
}  // namespace ravlin::device
