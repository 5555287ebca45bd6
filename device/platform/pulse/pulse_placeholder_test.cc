// PulseAudio's placeholder sink ("auto_null", kept by module-always-sink while no real output
// exists) is no device: not listed, not the default output.

#include <gtest/gtest.h>

#include "device/audio_backend.h"
#include "device/endpoint.h"
#include "device/platform/pulse/pulse_platform.h"
#include "tests/support/pulse_daemon.h"

namespace ravlin::device {
namespace {

using test::PulseDaemon;

struct PlaceholderCase {
    const char* label;
    const char* script;  // makes a sink "auto_null" and no other sink
    friend void PrintTo(const PlaceholderCase& c, std::ostream* os) { *os << c.label; }
};

class PulsePlaceholderSinkTest : public ::testing::TestWithParam<PlaceholderCase> {};

TEST_P(PulsePlaceholderSinkTest, IsNeitherListedNorTheDefaultOutput) {
    test::PulseDaemonOptions options;
    options.sink_name.clear();
    options.sink_tone_hz = 0;
    options.extra_commands = {GetParam().script};
    auto daemon = PulseDaemon::start(std::move(options));
    ASSERT_TRUE(daemon) << daemon.error();
    ScopedAudioPlatform use(platform::make_pulse_platform());

    // pactl, independently: the server has the sink and uses it as its default.
    auto sinks = (*daemon)->pactl({"list", "short", "sinks"});
    ASSERT_TRUE(sinks) << sinks.error();
    ASSERT_NE(sinks->find("auto_null"), std::string::npos) << *sinks;
    auto info = (*daemon)->pactl({"info"});
    ASSERT_TRUE(info) << info.error();
    ASSERT_NE(info->find("Default Sink: auto_null"), std::string::npos) << *info;

    auto endpoints = list_endpoints();
    ASSERT_TRUE(endpoints) << endpoints.error();
    std::vector<std::string> outputs;
    bool has_input = false;
    while (auto endpoint = endpoints->next()) {
        if (supports_output(*endpoint)) outputs.push_back(endpoint->name().value_or("?"));
        if (supports_input(*endpoint)) has_input = true;
    }
    EXPECT_TRUE(outputs.empty()) << outputs.front();
    EXPECT_TRUE(has_input);  // the microphone is still there
    EXPECT_FALSE(default_output_endpoint());
    EXPECT_TRUE(default_input_endpoint());
}

INSTANTIATE_TEST_SUITE_P(
    Sinks, PulsePlaceholderSinkTest,
    ::testing::Values(PlaceholderCase{"ByOwnerModule", "load-module module-always-sink"},
                      PlaceholderCase{"ByName",
                                      "load-module module-null-sink sink_name=auto_null"}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace ravlin::device
