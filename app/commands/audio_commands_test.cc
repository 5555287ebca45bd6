// The system-audio commands on the scripted platform: every probe outcome with its status text,
// a probe task that fails, and the screen-permission answers when the request is not granted.
#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <stdexcept>

#include "app/commands/testing/command_harness.h"
#include "device/audio_backend.h"
#include "device/platform/scripted/scripted_platform.h"
#include "tests/support/log_capture.h"

namespace ravlin::commands {
namespace {

using device::platform::DataFlow;
using device::platform::ScriptedDeviceSetup;
using device::platform::ScriptedPlatform;
using namespace std::chrono_literals;

// The exact compact text of available_json: keys in the order status_json sets them, and a null
// reason.
constexpr const char* kAvailable = R"({"available":true,"silent":false,"reason":null})";
// The reply when the request is not granted and no system-audio source is found.
constexpr const char* kPermissionHint =
    R"({"available":false,"silent":false,"reason":"Screen Recording permission not yet granted. )"
    R"(Please allow access in System Settings → Privacy & Security → Screen Recording, then )"
    R"(click Re-check."})";
// The INFO line logged by without_permission when it finds the source anyway; its count tells
// which path answered.
constexpr const char* kNotGrantedLine =
    "CGRequestScreenCaptureAccess returned false but device is accessible";

// A scripted machine with one microphone and, when `with_output`, a default output (the
// system-audio source, captured in loopback).
std::shared_ptr<ScriptedPlatform> machine(bool with_output) {
    auto platform = std::make_shared<ScriptedPlatform>();
    platform->add_device(ScriptedDeviceSetup::input("USB Mic"));
    platform->set_default(DataFlow::kCapture, "USB Mic");
    // Without the output there is no system-audio source, so listening fails and the device lookup
    // in without_permission fails too.
    if (with_output) {
        platform->add_device(ScriptedDeviceSetup::output("Speakers"));
        platform->set_default(DataFlow::kRender, "Speakers");
    }
    return platform;
}

// One scripted probe run: a trace name, the machine's shape, what arrives while it listens, and
// the exact reply expected.
struct ProbeCase {
    const char* name;
    bool with_output;
    // Runs during the probe's listening time with the probe's stream; empty: nothing arrives.
    std::function<void(device::platform::ScriptedStream&)> during;
    std::string answer;
};

TEST(AudioCommands, ProbeAnswersEveryOutcome) {
    // Each action pushes one block of 480 × 2 = 960 equal samples, then waits until the stream has
    // drained it, so the probe has seen the block before the pause returns.
    auto push = [](float value) {
        return [value](device::platform::ScriptedStream& stream) {
            const std::vector<float> block(std::size_t{480} * 2, value);
            ASSERT_TRUE(stream.push_samples<float>(block));
            ASSERT_TRUE(stream.wait_drained(10s));
        };
    };
    // 0.25 ends as Sound, 0.0001 as Silent with its hint, nothing pushed as NoCallbacks, and no
    // output as a failed probe whose error text follows the "Failed to probe system audio: "
    // prefix.
    const ProbeCase cases[] = {
        {"sound", true, push(0.25f), kAvailable},
        {"silence", true, push(0.0001f),
         R"({"available":true,"silent":true,"reason":"Audio stream is active but no sound )"
         R"(detected. This is normal if no audio is playing. If system audio is not captured )"
         R"(during recording, try removing and re-adding the app in System Settings → Privacy & )"
         R"(Security → System Audio Recording."})"},
        {"no callbacks",
         true,
         {},
         R"({"available":false,"silent":false,"reason":"No audio callbacks received — Audio )"
         R"(Capture permission may be denied."})"},
        {"no source",
         false,
         {},
         R"({"available":false,"silent":false,"reason":"Failed to probe system audio: No audio )"
         R"(device found: No WASAPI loopback device found"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh platform and harness per case, so no stream count carries over from an earlier
        // case.
        auto platform = machine(c.with_output);
        device::ScopedAudioPlatform use(platform);
        testing::HarnessOptions options;
        // The hook stands in for the probe's sleep and runs inside the blocking task after the
        // stream is opened, so the newest stream is the probe's; an ASSERT failure here only
        // returns from the hook.
        options.runtime.hooks.probe_pause = [&](std::chrono::milliseconds) {
            if (!c.during) return;
            ASSERT_GT(platform->stream_count(), 0u);
            auto stream = platform->stream(platform->stream_count() - 1);
            ASSERT_TRUE(stream->wait_started(10s));
            c.during(*stream);
        };
        testing::CommandHarness harness(std::move(options));
        const Reply reply = harness.call("probe_system_audio");
        // Every status, unavailable ones included, is answered through ok, so the reply is ok in
        // all four cases.
        EXPECT_TRUE(reply.ok);
        EXPECT_EQ(reply.json, c.answer);
    }
}

// The hook throws inside the blocking task before task->ok runs; when the task is dropped, the
// BlockingAnswer destructor answers with its fallback, still as an ok reply.
TEST(AudioCommands, AProbeTaskThatThrowsAnswersThatItFailed) {
    device::ScopedAudioPlatform use(machine(true));
    testing::HarnessOptions options;
    options.runtime.hooks.probe_pause = [](std::chrono::milliseconds) {
        throw std::runtime_error("probe hook");
    };
    testing::CommandHarness harness(std::move(options));
    const Reply reply = harness.call("probe_system_audio");
    EXPECT_TRUE(reply.ok);
    EXPECT_EQ(reply.json, R"({"available":false,"silent":false,"reason":"Probe task failed."})");
}

// One permission run: the request hook, whether the machine has the source, the exact reply and
// whether the INFO line must appear.
struct PermissionCase {
    const char* name;
    bool with_output;
    std::function<bool()> request;
    std::string answer;
    bool logged;  // the INFO line of a refused request with the source found
};

// Granted answers available without any lookup, so even a machine without output is available;
// refused goes through without_permission; a throwing request reaches the same function as the
// BlockingAnswer fallback.
TEST(AudioCommands, AScreenPermissionNotGrantedLooksForTheSource) {
    const auto refused = [] { return false; };
    const auto throws = []() -> bool { throw std::runtime_error("permission hook"); };
    const PermissionCase cases[] = {
        {"granted", false, [] { return true; }, kAvailable, false},
        {"refused, source found", true, refused, kAvailable, true},
        {"refused, no source", false, refused, kPermissionHint, false},
        {"request failed, source found", true, throws, kAvailable, true},
        {"request failed, no source", false, throws, kPermissionHint, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        device::ScopedAudioPlatform use(machine(c.with_output));
        testing::HarnessOptions options;
        options.runtime.hooks.request_screen_capture = c.request;
        testing::CommandHarness harness(std::move(options));
        test::LogCapture logs;
        const Reply reply = harness.call("request_screen_recording");
        EXPECT_TRUE(reply.ok);
        EXPECT_EQ(reply.json, c.answer);
        // The line is counted exactly once: a throwing request never reaches task->ok, so only the
        // fallback does the lookup.
        EXPECT_EQ(logs.count(kNotGrantedLine), c.logged ? 1 : 0);
    }
}

}  // namespace
}  // namespace ravlin::commands
