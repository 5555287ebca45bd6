/*
 * Tests restart three ways: with a recording exec callback, through a real restart in a child
 * program that reports its arguments and inherited descriptors, and through StartupImage capture
 * from /proc.
 */
#include "shell/plugins/process/process.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <optional>

#include "tests/support/child.h"
#include "tests/support/temp_dir.h"

namespace ravlin::fw::plugins {
namespace {

struct ExecCall {
    std::filesystem::path executable;
    std::vector<std::string> arguments;
};

// One plugin goes through three stages: it refuses while recording, execs once recording stops,
// and refuses an unknown command.
TEST(ProcessPlugin, RestartExecsTheSavedPathWithoutDeepLinksAndIsRefusedWhileRecording) {
    bool recording = true;
    std::optional<ExecCall> call;
    ProcessPlugin plugin(
        {.image = {.executable = "/opt/ravlin/ravlin-recorder",
                   .arguments = {"ravlin-recorder", "--automation", "ravlin-recorder://a?code=1"}},
         .is_recording = [&] { return recording; },
         .exec =
             [&](const std::filesystem::path& executable,
                 const std::vector<std::string>& arguments) {
                 call = ExecCall{executable, arguments};
                 return std::string("recorded");
             }});
    std::optional<PluginReply> reply;
    plugin.handle("restart", json::Value::object(), [&](PluginReply r) { reply = std::move(r); });
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->error(), json::Value(std::string(kRefusedWhileRecording)));
    // The refusal comes before exec is reached.
    EXPECT_FALSE(call.has_value());

    recording = false;
    reply.reset();
    plugin.handle("restart", json::Value::object(), [&](PluginReply r) { reply = std::move(r); });
    ASSERT_TRUE(call.has_value());
    EXPECT_EQ(call->executable, "/opt/ravlin/ravlin-recorder");
    // The deep link is dropped, while argv[0] and the option keep their order.
    EXPECT_EQ(call->arguments, (std::vector<std::string>{"ravlin-recorder", "--automation"}));

    reply.reset();
    plugin.handle("exit", json::Value::object(), [&](PluginReply r) { reply = std::move(r); });
    ASSERT_TRUE(reply.has_value());
    // exit is answered with an error, not a success reply.
    EXPECT_FALSE(reply->has_value());
}

TEST(ProcessPlugin, ARealRestartPassesNoDescriptorToTheNewImage) {
    const ravlin::test::TempDir dir("ravlin-restart");
    const std::filesystem::path marker = dir / "marker";

    test::Child child(
        {PLUGINS_RESTART_CHILD, marker.string(), "--keep", "ravlin-recorder://auth?code=once"});
    ASSERT_TRUE(child.started());
    const std::vector<std::string> lines = child.read_all();
    EXPECT_EQ(child.exit_code(), 0);
    // The second run got the program, the marker and --keep (argc 3, link gone), and nothing
    // follows "fds": the marker and the /dev/null descriptor that the first run left inheritable
    // did not reach the new image.
    EXPECT_EQ(lines, (std::vector<std::string>{"args 3", marker.string(), "--keep", "fds"}));
}

TEST(StartupImage, CapturesTheExecutableAndTheCommandLine) {
    const char* argv[] = {"prog", "--x"};
    StartupImage image = StartupImage::capture(2, argv);
    // The executable comes from /proc/self/exe, not from argv[0], so it is the test binary's
    // absolute path.
    EXPECT_TRUE(image.executable.is_absolute());
    EXPECT_TRUE(std::filesystem::exists(image.executable));
    EXPECT_EQ(image.arguments, (std::vector<std::string>{"prog", "--x"}));
}

}  // namespace
}  // namespace ravlin::fw::plugins
