// The PulseAudio backend against a private daemon (tests/support/pulse_daemon.h): a null sink
// with a 1 kHz tone played into it, and a 440 Hz sine microphone.

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "device/audio_backend.h"
#include "device/capture_stream.h"
#include "device/endpoint.h"
#include "device/platform/pulse/pulse_platform.h"
#include "tests/support/pulse_daemon.h"

namespace ravlin::device {
namespace {

using namespace std::chrono_literals;
using test::PulseDaemon;
using test::PulseDaemonOptions;

constexpr auto kWait = 10s;
constexpr const char* kMicName = "Ravlin Test Microphone";
constexpr const char* kOutputName = "Ravlin Test Output";

// Collects what a stream delivers; waits are bounded and need no sleeps.
struct Capture {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<float> samples;
    std::size_t blocks = 0;
    std::size_t largest_block = 0;
    std::vector<StreamRuntimeError> errors;

    // n counts interleaved samples, not frames. The result is false when kWait runs out, and the
    // tests assert on it.
    bool wait_samples(std::size_t n) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, kWait, [&] { return samples.size() >= n; });
    }
    bool wait_error() {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, kWait, [&] { return !errors.empty(); });
    }
};

// Each callback captures its own copy of the shared pointer, so Capture stays valid for as long as
// the stream holds either callback, even after the test's copy is gone.
std::expected<CaptureStream, OpenStreamError> open_f32(const AudioEndpoint& endpoint,
                                                       std::uint32_t rate, std::uint16_t channels,
                                                       const std::shared_ptr<Capture>& capture) {
    return open_capture_stream<float>(
        endpoint, {BufferSize::default_size(), rate, channels}, SampleType::F32,
        [capture](std::span<const float> block, const StreamTimestamps&) {
            std::lock_guard lock(capture->mutex);
            // Stored samples are capped at four million so a long run cannot grow without bound.
            // blocks and largest_block keep counting past the cap.
            if (capture->samples.size() < 4'000'000) {
                capture->samples.insert(capture->samples.end(), block.begin(), block.end());
            }
            ++capture->blocks;
            // largest_block is measured in samples, frames times channels, because the callback's
            // block is interleaved floats.
            capture->largest_block = std::max(capture->largest_block, block.size());
            capture->changed.notify_all();
        },
        [capture](const StreamRuntimeError& error) {
            std::lock_guard lock(capture->mutex);
            capture->errors.push_back(error);
            capture->changed.notify_all();
        });
}

// Frequency of channel 0 from its rising zero crossings, skipping the first tenth of a second.
double tone_frequency(const std::vector<float>& samples, std::uint32_t rate,
                      std::uint16_t channels) {
    // The start of the capture is ignored, e.g. 4800 frames at 48 kHz or 1600 at 16 kHz.
    const std::size_t skip = rate / 10;
    const std::size_t frames = samples.size() / channels;
    std::size_t first = 0;
    std::size_t last = 0;
    int crossings = 0;
    for (std::size_t i = skip + 1; i < frames; ++i) {
        // Scaling the frame index by channels reads channel 0 of each interleaved frame.
        if (samples[(i - 1) * channels] < 0.0f && samples[i * channels] >= 0.0f) {
            if (crossings == 0) first = i;
            last = i;
            ++crossings;
        }
    }
    // With fewer than two crossings there is no whole period to measure, and 0 makes the
    // EXPECT_NEAR callers fail.
    if (crossings < 2) return 0.0;
    // The crossings span crossings - 1 periods from first to last. For example, 100 crossings of a
    // 440 Hz tone at 48 kHz lie about 10800 frames apart, and 99 * 48000 / 10800 gives 440.
    return static_cast<double>(crossings - 1) * rate / static_cast<double>(last - first);
}

// Returns the first endpoint of the wanted direction whose name matches. It also gives nullopt
// when listing itself fails.
std::optional<AudioEndpoint> find_endpoint(const std::string& name, bool input) {
    auto endpoints = list_endpoints();
    if (!endpoints) return std::nullopt;
    while (auto endpoint = endpoints->next()) {
        if ((input ? supports_input(*endpoint) : supports_output(*endpoint)) &&
            endpoint->name() == name) {
            return endpoint;
        }
    }
    return std::nullopt;
}

class PulseBackendTest : public ::testing::Test {
  protected:
    // A fatal ASSERT here only returns from this helper, so every test wraps the call in
    // ASSERT_NO_FATAL_FAILURE. The daemon runs before the platform is made.
    void start(PulseDaemonOptions options = {}) {
        auto started = PulseDaemon::start(std::move(options));
        ASSERT_TRUE(started) << started.error();
        daemon = std::move(*started);
        use.emplace(platform::make_pulse_platform());
    }

    // Members are destroyed in reverse order, so the platform in use goes before the daemon it
    // talks to.
    std::unique_ptr<PulseDaemon> daemon;
    std::optional<ScopedAudioPlatform> use;
};

// The expected list puts the input first and then both sinks, and the sink's monitor never appears
// as an input.
TEST_F(PulseBackendTest, ListsSourcesThatAreNotMonitorsThenSinks) {
    ASSERT_NO_FATAL_FAILURE(
        start({.pipe_source_name = {},
               .extra_commands = {"load-module module-null-sink sink_name=second "
                                  "sink_properties='device.description=\"Second Output\"'"}}));
    auto endpoints = list_endpoints();
    ASSERT_TRUE(endpoints) << endpoints.error();
    std::vector<std::pair<std::string, bool>> seen;
    while (auto endpoint = endpoints->next()) {
        auto name = endpoint->name();
        ASSERT_TRUE(name) << name.error();
        seen.emplace_back(*name, supports_input(*endpoint));
        // Every listed endpoint is exactly one of input or output, never both or neither.
        EXPECT_NE(supports_input(*endpoint), supports_output(*endpoint));
    }
    const std::vector<std::pair<std::string, bool>> expected = {
        {kMicName, true}, {kOutputName, false}, {"Second Output", false}};
    EXPECT_EQ(seen, expected);

    // pactl, independently: the sources that are not monitors plus the sinks.
    auto sources = daemon->pactl({"list", "short", "sources"});
    auto sinks = daemon->pactl({"list", "short", "sinks"});
    ASSERT_TRUE(sources && sinks);
    // Counts non-empty lines. With skip_monitors set, any line containing ".monitor" is left out,
    // so the total matches non-monitor sources plus sinks.
    const auto lines = [](const std::string& text, bool skip_monitors) {
        std::size_t n = 0;
        std::size_t start = 0;
        for (std::size_t end = 0; (end = text.find('\n', start)) != std::string::npos;
             start = end + 1) {
            const std::string line = text.substr(start, end - start);
            if (!line.empty() && (!skip_monitors || line.find(".monitor") == std::string::npos)) {
                ++n;
            }
        }
        return n;
    };
    EXPECT_EQ(seen.size(), lines(*sources, true) + lines(*sinks, false));
}

TEST_F(PulseBackendTest, DefaultsAndMixFormats) {
    ASSERT_NO_FATAL_FAILURE(start());
    auto mic = default_input_endpoint();
    auto output = default_output_endpoint();
    ASSERT_TRUE(mic && output);
    EXPECT_EQ(mic->name(), kMicName);
    EXPECT_EQ(output->name(), kOutputName);
    // The mix format is float at the device's own rate and channel count, mono for the microphone
    // and stereo for the sink.
    EXPECT_EQ(input_mix_format(*mic), (DeviceFormat{1, 48000, SampleType::F32}));
    EXPECT_EQ(output_mix_format(*output), (DeviceFormat{2, 48000, SampleType::F32}));
    // Asking an endpoint for the other direction's mix format fails with StreamTypeUnsupported
    // rather than a backend error.
    EXPECT_EQ(output_mix_format(*mic).error().kind, MixFormatError::Kind::StreamTypeUnsupported);
    EXPECT_EQ(input_mix_format(*output).error().kind, MixFormatError::Kind::StreamTypeUnsupported);
}

// Even when the server's default source is a sink monitor, the default input comes back empty and
// the monitor is not listed as an input.
TEST_F(PulseBackendTest, MonitorAsDefaultSourceIsNoMicrophone) {
    ASSERT_NO_FATAL_FAILURE(start({.mic_sine_hz = 0,
                                   .pipe_source_name = {},
                                   .extra_commands = {"set-default-source ravlin_sink.monitor"}}));
    auto info = daemon->pactl({"info"});
    ASSERT_TRUE(info);
    ASSERT_NE(info->find("Default Source: ravlin_sink.monitor"), std::string::npos) << *info;
    EXPECT_FALSE(default_input_endpoint());
    auto endpoints = list_endpoints();
    ASSERT_TRUE(endpoints);
    std::size_t inputs = 0;
    std::size_t outputs = 0;
    while (auto endpoint = endpoints->next()) (supports_input(*endpoint) ? inputs : outputs)++;
    EXPECT_EQ(inputs, 0u);
    EXPECT_EQ(outputs, 1u);
}

struct ToneCase {
    std::uint32_t rate;
    std::uint16_t channels;
};

class PulseToneTest : public PulseBackendTest, public ::testing::WithParamInterface<ToneCase> {};

TEST_P(PulseToneTest, MicrophoneDeliversItsToneAtTheAskedRate) {
    ASSERT_NO_FATAL_FAILURE(start());
    const ToneCase c = GetParam();
    auto mic = find_endpoint(kMicName, true);
    ASSERT_TRUE(mic);
    auto capture = std::make_shared<Capture>();
    auto stream = open_f32(*mic, c.rate, c.channels, capture);
    ASSERT_TRUE(stream) << stream.error();
    ASSERT_TRUE(stream->play());
    // Six tenths of a second of interleaved samples is needed, e.g. 28800 at 48 kHz mono or 52920
    // at 44.1 kHz stereo.
    ASSERT_TRUE(capture->wait_samples(std::size_t{c.rate} * c.channels * 6 / 10));
    stream->close();
    std::lock_guard lock(capture->mutex);
    EXPECT_TRUE(capture->errors.empty());
    EXPECT_EQ(capture->samples.size() % c.channels, 0u);
    // Packets of about 10 ms.
    EXPECT_LE(capture->largest_block, std::size_t{c.rate} * c.channels / 100 + c.channels);
    // The 2% tolerance accepts 431.2 to 448.8 Hz.
    EXPECT_NEAR(tone_frequency(capture->samples, c.rate, c.channels), 440.0, 440.0 * 0.02);
}

INSTANTIATE_TEST_SUITE_P(Rates, PulseToneTest,
                         ::testing::Values(ToneCase{48000, 1}, ToneCase{44100, 2},
                                           ToneCase{16000, 1}),
                         [](const auto& info) {
                             // Produces test names such as 48000Hz1ch.
                             return std::to_string(info.param.rate) + "Hz" +
                                    std::to_string(info.param.channels) + "ch";
                         });

TEST_F(PulseBackendTest, LoopbackOfTheSinkDeliversWhatPlaysIntoIt) {
    ASSERT_NO_FATAL_FAILURE(start());
    auto output = default_output_endpoint();
    ASSERT_TRUE(output);
    auto capture = std::make_shared<Capture>();
    // Capture on an output endpoint records what plays into that sink, so the 1 kHz tone should
    // come back.
    auto stream = open_f32(*output, 48000, 2, capture);
    ASSERT_TRUE(stream) << stream.error();
    ASSERT_TRUE(stream->play());
    ASSERT_TRUE(capture->wait_samples(48000 * 2 * 6 / 10));
    stream->close();
    std::lock_guard lock(capture->mutex);
    EXPECT_TRUE(capture->errors.empty());
    EXPECT_NEAR(tone_frequency(capture->samples, 48000, 2), 1000.0, 1000.0 * 0.02);
}

TEST_F(PulseBackendTest, UnloadingTheSinkEndsTheLoopbackWithOneDeviceGone) {
    ASSERT_NO_FATAL_FAILURE(start());
    auto output = default_output_endpoint();
    ASSERT_TRUE(output);
    auto capture = std::make_shared<Capture>();
    auto stream = open_f32(*output, 48000, 2, capture);
    ASSERT_TRUE(stream) << stream.error();
    ASSERT_TRUE(stream->play());
    // 4800 samples is 2400 stereo frames, 50 ms at 48 kHz, which is enough to show the stream is
    // running before the sink goes.
    ASSERT_TRUE(capture->wait_samples(4800));
    auto sink_module = daemon->module_index("module-null-sink");
    ASSERT_TRUE(sink_module);
    // Removing the sink's module takes the device away. The record stream is opened with
    // DONT_MOVE, so it ends instead of following another device.
    ASSERT_TRUE(daemon->unload_module(*sink_module));
    ASSERT_TRUE(capture->wait_error());
    // Once the stream has failed, play() returns an error that compares equal to a default
    // StreamControlError.
    auto replay = stream->play();
    ASSERT_FALSE(replay);
    EXPECT_EQ(replay.error(), StreamControlError{});
    stream->close();
    std::lock_guard lock(capture->mutex);
    // Exactly one runtime error is delivered even though the stream stopped for good.
    ASSERT_EQ(capture->errors.size(), 1u);
    EXPECT_EQ(capture->errors[0].kind, StreamRuntimeError::Kind::DeviceGone);
    // The endpoint handle outlives its device: formats and streams now say so.
    EXPECT_EQ(output_mix_format(*output).error().kind, MixFormatError::Kind::DeviceGone);
    EXPECT_EQ(open_f32(*output, 48000, 2, std::make_shared<Capture>()).error().kind,
              OpenStreamError::Kind::DeviceGone);
}

TEST_F(PulseBackendTest, KilledServerIsAnErrorValueAndListingWorksAfterARestart) {
    ASSERT_NO_FATAL_FAILURE(start());
    auto mic = default_input_endpoint();
    ASSERT_TRUE(mic);
    auto capture = std::make_shared<Capture>();
    auto stream = open_f32(*mic, 48000, 1, capture);
    ASSERT_TRUE(stream) << stream.error();
    ASSERT_TRUE(stream->play());
    ASSERT_TRUE(capture->wait_samples(4800));

    // Killing the daemon ends the connection. The capture is expected to report it as a Backend
    // error, not as DeviceGone.
    daemon->kill();
    ASSERT_TRUE(capture->wait_error());
    auto listed = list_endpoints();
    // Listing fails while no server runs, and the error text says so.
    ASSERT_FALSE(listed);
    EXPECT_NE(listed.error().to_string().find("The sound server is not running"), std::string::npos)
        << listed.error();
    EXPECT_FALSE(default_input_endpoint());
    EXPECT_EQ(input_mix_format(*mic).error().kind, MixFormatError::Kind::Backend);
    EXPECT_EQ(open_f32(*mic, 48000, 1, std::make_shared<Capture>()).error().kind,
              OpenStreamError::Kind::Backend);
    stream->close();
    {
        std::lock_guard lock(capture->mutex);
        ASSERT_EQ(capture->errors.size(), 1u);
        EXPECT_EQ(capture->errors[0].kind, StreamRuntimeError::Kind::Backend);
    }

    // After a restart, a fresh listing finds the two endpoints again, the microphone and the sink.
    ASSERT_TRUE(daemon->restart());
    auto relisted = list_endpoints();
    ASSERT_TRUE(relisted) << relisted.error();
    EXPECT_EQ(relisted->count(), 2u);
    // The old handle names a device the new server has again.
    auto again = std::make_shared<Capture>();
    // Opening looks the device up by name on the enumerator's current connection, so the handle
    // from before the kill works with the new server.
    auto reopened = open_f32(*mic, 48000, 1, again);
    ASSERT_TRUE(reopened) << reopened.error();
    ASSERT_TRUE(reopened->play());
    EXPECT_TRUE(again->wait_samples(4800));
}

}  // namespace
}  // namespace ravlin::device
