/*
 * Tests the system-audio lookup and the short probe capture against a scripted audio platform,
 * with the code's log lines collected in an in-memory sink. The lookup tests add endpoints step by
 * step and check which one system_audio_device picks, and the error text for each failure. The
 * pick is a loopback-like input in enumeration order, otherwise the default render endpoint. The
 * probe tests run listen_system_audio through probe_with, whose pause callback feeds blocks into
 * the one opened stream and waits until they are consumed. They then check the outcome, the logged
 * counts and the format and flags the stream was asked for.
 */
#include "audio-capture/capture/platform/system_audio.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <sstream>

#include "common/log.h"
#include "device/audio_backend.h"
#include "device/platform/scripted/scripted_platform.h"

namespace ravlin::capture {
namespace {

using device::platform::DataFlow;
using device::platform::ScriptedDeviceSetup;
using device::platform::ScriptedPlatform;
using device::platform::StatusCode;
using namespace std::chrono_literals;

// Bounds each wait on a scripted stream (start, drain, release), so a stuck probe fails the test
// instead of hanging it.
constexpr auto kWait = 10s;

class SystemAudioTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The sink writes into m_log, which log_text searches for the lines the code under test
        // logged.
        m_sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(m_log);
        ravlin::log::set_sink_for_tests(m_sink, ravlin::log::Filter::defaults(), false);
    }
    std::string log_text() {
        // Flushed first so lines still buffered in the sink are in the string that is read.
        m_sink->flush();
        return m_log.str();
    }
    // The name of the endpoint the lookup chose, or the error's display text.
    static std::string lookup() {
        // The result holds the endpoint in first and its format in second; only the endpoint's
        // name is compared here.
        auto found = system_audio_device();
        if (!found) return "error: " + found.error().display();
        return found->first.name().value_or("<no name>");
    }

    std::shared_ptr<ScriptedPlatform> m_audio = std::make_shared<ScriptedPlatform>();
    // Declared after m_audio, so it is constructed with the already built scripted platform that
    // every lookup in the fixture sees.
    device::ScopedAudioPlatform m_use{m_audio};
    std::ostringstream m_log;
    std::shared_ptr<spdlog::sinks::ostream_sink_mt> m_sink;
};

// A name matches when its lower-cased text contains "stereo mix" or "loopback" anywhere. "stereo
// mixer" matches, but "Stereo  Mix" with two spaces does not, so the match is on exact text, not
// on words.
TEST(LoopbackName, Markers) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"Stereo Mix", true},
        {"STEREO MIX (Realtek Audio)", true},
        {"stereo mixer", true},
        {"Loopback Audio", true},
        {"Monitor of LOOPBACK sink", true},
        {"Line In", false},
        {"Stereo  Mix", false},
        {"Microphone", false},
        {"", false},
        {"\xC3\x89"
         "cho LOOPBACK",
         true},  // non-ASCII text lower-cases as a whole
    };
    // Each failure prints the name that gave it.
    for (const auto& [name, expected] : cases) {
        EXPECT_EQ(is_loopback_like_name(name), expected) << name;
    }
}

// With no loopback-like input the lookup falls back to the default render endpoint. The render
// endpoint "Loopback Speakers" is not picked by name, because only inputs qualify that way.
TEST_F(SystemAudioTest, LookupPrefersLoopbackLikeInputsInEnumerationOrder) {
    m_audio->add_device(ScriptedDeviceSetup::input("Microphone"));
    m_audio->add_device(ScriptedDeviceSetup::input("Line In"));
    m_audio->add_device(ScriptedDeviceSetup::output("Speakers"));
    m_audio->add_device(
        ScriptedDeviceSetup::output("Loopback Speakers"));  // render: not a loopback input
    m_audio->set_default(DataFlow::kRender, "Speakers");
    EXPECT_EQ(lookup(), "Speakers");

    // Added before "Loopback 2", so the earlier of the two loopback-like inputs wins; its rate and
    // channel count come back in the found format.
    m_audio->add_device(ScriptedDeviceSetup::input("STEREO MIX (Realtek)", 44100, 2));
    m_audio->add_device(ScriptedDeviceSetup::input("Loopback 2"));
    EXPECT_EQ(lookup(), "STEREO MIX (Realtek)");
    auto found = system_audio_device();
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->second.sample_rate, 44100u);
    EXPECT_EQ(found->second.channels, 2);
    // A repeated lookup gives the same endpoint.
    EXPECT_EQ(system_audio_device()->first.name().value(), "STEREO MIX (Realtek)");

    // An input whose name cannot be read is passed over silently.
    m_audio->update_device("STEREO MIX (Realtek)", [](ScriptedDeviceSetup& setup) {
        // A failed property read makes the name unreadable, so the next loopback-like input in
        // order is picked.
        setup.property_read_status = StatusCode::kFail;
    });
    EXPECT_EQ(lookup(), "Loopback 2");
}

TEST_F(SystemAudioTest, LookupFailures) {
    // An empty platform: no loopback input and no default output.
    EXPECT_EQ(lookup(), "error: No audio device found: No WASAPI loopback device found");

    m_audio->add_device(ScriptedDeviceSetup::output("Speakers"));
    m_audio->set_default(DataFlow::kRender, "Speakers");
    m_audio->update_device("Speakers", [](ScriptedDeviceSetup& setup) {
        // The default output is found, but reading its mix format fails, and that status becomes
        // the error.
        setup.mix_format_status = StatusCode::kDeviceInvalidated;
    });
    EXPECT_EQ(lookup(),
              "error: Device configuration error: The requested device is no longer available. For "
              "example, "
              "it has been unplugged.");

    // A loopback input whose format fails: the second read (as an output) is the error shown.
    m_audio->add_device(ScriptedDeviceSetup::input("Loopback"));
    m_audio->update_device("Loopback", [](ScriptedDeviceSetup& setup) {
        setup.mix_format_status = StatusCode::kFail;
    });
    EXPECT_EQ(lookup(),
              "error: Device configuration error: The requested stream type is not supported by "
              "the device.");

    // Only the prefix is checked, because the rest of the text is the backend's own wording.
    m_audio->fail_enumeration(StatusCode::kServiceNotRunning);
    const auto text = lookup();
    EXPECT_TRUE(text.starts_with(
        "error: Failed to enumerate audio devices: A backend-specific error has occurred: "))
        << text;
}

// Runs the probe; during its pause the test pushes the blocks into the probe stream.
std::expected<ProbeOutcome, CaptureError> probe_with(
    ScriptedPlatform& audio, const std::vector<std::vector<float>>& blocks,
    const std::function<void()>& after_blocks = {}) {
    // The callback stands in for the probe's 2 s pause, so the test acts while the stream is open.
    // A failing ASSERT inside it only leaves the lambda.
    return listen_system_audio([&](std::chrono::milliseconds duration) {
        EXPECT_EQ(duration, 2000ms);
        ASSERT_EQ(audio.stream_count(), 1u);
        auto stream = audio.stream(0);
        // Samples are pushed only after the probe started the stream.
        ASSERT_TRUE(stream->wait_started(kWait));
        for (const auto& block : blocks) ASSERT_TRUE(stream->push_samples<float>(block));
        // Waiting for the drain makes sure every block is counted before the pause returns.
        ASSERT_TRUE(stream->wait_drained(kWait));
        // Still inside the pause, so this can act on the running stream.
        if (after_blocks) after_blocks();
    });
}

// Each case gets a fresh platform, so stream(0) is always that case's own stream.
TEST_F(SystemAudioTest, ProbeOutcomes) {
    m_audio->add_device(ScriptedDeviceSetup::output("Speakers", 44100, 2));
    m_audio->set_default(DataFlow::kRender, "Speakers");
    std::vector<float> quiet(960, 0.0f);
    std::vector<float> one_loud = quiet;
    // One sample of 0.0002 is above the threshold and makes its block non-silent.
    one_loud[777] = 0.0002f;
    std::vector<float> at_threshold = quiet;
    // A magnitude of exactly 0.0001 still counts as silent, so a sample must exceed the threshold.
    at_threshold[5] = -0.0001f;
    std::vector<float> negative = quiet;
    // The non-silent count is of callbacks, not samples: two blocks with one loud sample each give
    // "2 non-silent".
    negative[0] = -0.5f;
    struct Case {
        std::string name;
        std::vector<std::vector<float>> blocks;
        ProbeOutcome expected;
        std::string log;
    };
    const std::vector<Case> cases = {
        {"nothing delivered", {}, ProbeOutcome::NoCallbacks, "0 callbacks, 0 non-silent"},
        {"zeros only", {quiet, quiet, quiet}, ProbeOutcome::Silent, "3 callbacks, 0 non-silent"},
        {"exactly the threshold",
         {at_threshold},
         ProbeOutcome::Silent,
         "1 callbacks, 0 non-silent"},
        {"one sample of 0.0002",
         {quiet, one_loud, quiet},
         ProbeOutcome::Sound,
         "3 callbacks, 1 non-silent"},
        {"negative samples count by magnitude",
         {negative, negative},
         ProbeOutcome::Sound,
         "2 callbacks, 2 non-silent"},
    };
    for (const auto& c : cases) {
        auto audio = std::make_shared<ScriptedPlatform>();
        audio->add_device(ScriptedDeviceSetup::output("Speakers", 44100, 2));
        audio->set_default(DataFlow::kRender, "Speakers");
        // Makes this case's platform the one the probe sees for the length of the iteration.
        device::ScopedAudioPlatform use(audio);
        auto outcome = probe_with(*audio, c.blocks);
        ASSERT_TRUE(outcome.has_value()) << c.name << ": " << outcome.error().display();
        EXPECT_EQ(*outcome, c.expected) << c.name;
        // The log accumulates across cases, so each case looks for its own distinct count line.
        EXPECT_NE(log_text().find("INFO audio_capture::capture::platform: System audio probe: " +
                                  c.log + " in 2s"),
                  std::string::npos)
            << c.name;
        // The stream was asked for the source's own format as 32-bit float, by loopback, and
        // closed.
        const auto& call = audio->stream(0)->call();
        EXPECT_EQ(call.format.samples_per_sec, 44100u);
        EXPECT_EQ(call.format.channels, 2);
        EXPECT_EQ(call.format.bits_per_sample, 32);
        EXPECT_EQ(call.buffer_duration, 0);
        // A render source is captured through the loopback flag.
        EXPECT_NE(call.stream_flags & device::platform::kStreamFlagsLoopback, 0u);
        // The probe releases the stream before it returns.
        EXPECT_TRUE(audio->stream(0)->wait_released(kWait));
    }
}

// A loopback-like input is opened as an ordinary capture stream, so the loopback flag stays clear.
// Its 96 samples of 0.25 count as sound.
TEST_F(SystemAudioTest, ProbeOnALoopbackInputIsAnOrdinaryCapture) {
    m_audio->add_device(ScriptedDeviceSetup::input("Stereo Mix", 48000, 2));
    auto outcome = probe_with(*m_audio, {std::vector<float>(96, 0.25f)});
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(*outcome, ProbeOutcome::Sound);
    EXPECT_EQ(m_audio->stream(0)->call().stream_flags & device::platform::kStreamFlagsLoopback, 0u);
}

TEST_F(SystemAudioTest, ProbeFailures) {
    // Lookup error: returned unchanged, no stream opened.
    auto none = listen_system_audio(
        [](std::chrono::milliseconds) { ADD_FAILURE() << "no pause expected"; });
    ASSERT_FALSE(none.has_value());
    // The lookup error is passed on as it is, with no probe wording added.
    EXPECT_EQ(none.error().display(), "No audio device found: No WASAPI loopback device found");
    EXPECT_EQ(m_audio->stream_count(), 0u);

    m_audio->add_device(ScriptedDeviceSetup::output("Speakers"));
    m_audio->set_default(DataFlow::kRender, "Speakers");
    m_audio->update_device("Speakers", [](ScriptedDeviceSetup& setup) {
        // The device is found, but initializing the stream fails, so no pause takes place and the
        // error is wrapped as a probe-stream failure.
        setup.initialize_status = StatusCode::kDeviceInvalidated;
    });
    auto refused = listen_system_audio(
        [](std::chrono::milliseconds) { ADD_FAILURE() << "no pause expected"; });
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().display(),
              "Audio capture error: Failed to create probe stream: The requested device is no "
              "longer available. For example, it has been unplugged.");

    // A stream failing while it runs is logged; the outcome keeps what came before.
    m_audio->update_device(
        "Speakers", [](ScriptedDeviceSetup& setup) { setup.initialize_status = StatusCode::kOk; });
    // The blocks of 0.5 are counted first. The packet-size call then fails and the stream is
    // released within the pause, yet the outcome is still Sound.
    auto outcome = probe_with(*m_audio, {std::vector<float>(64, 0.5f)}, [&] {
        m_audio->stream(0)->fail_next(device::platform::ScriptedStream::Call::kPacketSize,
                                      StatusCode::kDeviceInvalidated);
        EXPECT_TRUE(m_audio->stream(0)->wait_released(kWait));
    });
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(*outcome, ProbeOutcome::Sound);
    EXPECT_NE(log_text().find("ERROR audio_capture::capture::platform: Probe stream error: The "
                              "requested device is no "
                              "longer available. For example, it has been unplugged."),
              std::string::npos)
        << log_text();
}

}  // namespace
}  // namespace ravlin::capture
