/*
 * Tests the test daemon itself. One test starts it with the defaults and checks the sources,
 * default devices, a loaded module and a device description through pactl; it then checks that the
 * folder is gone once the daemon object is destroyed. The other test starts it with only a sink
 * and a pipe source, loads and unloads a module, then kills and restarts the daemon.
 */
#include "tests/support/pulse_daemon.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace ravlin::test {
namespace {

TEST(PulseDaemon, StartsWithTheConfiguredDevicesAndCleansUp) {
    std::filesystem::path folder;
    {
        auto daemon = PulseDaemon::start();
        ASSERT_TRUE(daemon) << daemon.error();
        folder = (*daemon)->folder();
        EXPECT_EQ(std::getenv("PULSE_SERVER"), (*daemon)->server());
        auto sources = (*daemon)->pactl({"list", "short", "sources"});
        ASSERT_TRUE(sources) << sources.error();
        EXPECT_NE(sources->find("ravlin_mic"), std::string::npos);
        EXPECT_NE(sources->find("ravlin_sink.monitor"), std::string::npos);
        auto info = (*daemon)->pactl({"info"});
        ASSERT_TRUE(info) << info.error();
        EXPECT_NE(info->find("Default Source: ravlin_mic"), std::string::npos) << *info;
        EXPECT_NE(info->find("Default Sink: ravlin_sink"), std::string::npos) << *info;
        EXPECT_TRUE((*daemon)->module_index("module-sine"));
        auto described = (*daemon)->pactl({"list", "sources"});
        ASSERT_TRUE(described) << described.error();
        EXPECT_NE(described->find("Ravlin Test Microphone"), std::string::npos) << *described;
    }
    EXPECT_FALSE(std::filesystem::exists(folder));
}

TEST(PulseDaemon, LoadsUnloadsKillsAndRestarts) {
    PulseDaemonOptions options;
    options.sink_tone_hz = 0;
    options.mic_sine_hz = 0;
    options.pipe_source_name = "ravlin_pipe";
    auto started = PulseDaemon::start(options);
    ASSERT_TRUE(started) << started.error();
    PulseDaemon& daemon = **started;
    // The FIFO exists only because module-pipe-source was loaded from the start-up script.
    EXPECT_TRUE(std::filesystem::exists(daemon.pipe_path()));
    auto index = daemon.load_module("module-null-sink", "sink_name=extra_sink");
    ASSERT_TRUE(index) << index.error();
    EXPECT_NE(daemon.pactl({"list", "short", "sinks"})->find("extra_sink"), std::string::npos);
    ASSERT_TRUE(daemon.unload_module(*index));
    EXPECT_EQ(daemon.pactl({"list", "short", "sinks"})->find("extra_sink"), std::string::npos);

    daemon.kill();
    EXPECT_FALSE(daemon.running());
    // With the daemon killed, pactl must fail within its bound. After restart() the same address
    // answers again.
    EXPECT_FALSE(daemon.pactl({"info"}));
    ASSERT_TRUE(daemon.restart());
    EXPECT_TRUE(daemon.pactl({"info"}));
}

}  // namespace
}  // namespace ravlin::test
