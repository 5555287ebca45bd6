// test::Child: argv and environment, the three pipes, waits with a time-out, SIGTERM then SIGKILL,
// process groups and exit statuses.
#include "tests/support/child.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <csignal>
#include <fstream>
#include <iterator>
#include <thread>

namespace ravlin::test {
namespace {

using namespace std::chrono_literals;

TEST(ChildTest, PassesArgvAndEnvironmentAndKeepsTheStreamsApart) {
    ::setenv("RAVLIN_CHILD_DROPPED", "gone", 1);
    Child child({"sh", "-c",
                 // NOLINTNEXTLINE(bugprone-suspicious-missing-comma): one script over two lines
                 "echo \"$1|$RAVLIN_CHILD_ADDED|${RAVLIN_CHILD_DROPPED-unset}\"; echo err >&2; "
                 "read line; echo \"got $line\"; printf tail",
                 "sh", "one arg"},
                {.environment = {"RAVLIN_CHILD_ADDED=added"},
                 .drop = {"RAVLIN_CHILD_DROPPED"},
                 .pipe_input = true,
                 .pipe_error = true});
    ::unsetenv("RAVLIN_CHILD_DROPPED");
    ASSERT_TRUE(child.started()) << child.error();
    EXPECT_EQ(child.read_line(), "one arg|added|unset");
    EXPECT_EQ(child.read_error_line(), "err");
    ASSERT_TRUE(child.write("hello\n"));
    EXPECT_EQ(child.read_line(), "got hello");
    // A last line without "\n" comes at the end of the stream.
    EXPECT_EQ(child.read_all(), std::vector<std::string>{"tail"});
    EXPECT_EQ(child.exit_code(), 0);
    EXPECT_EQ(child.read_error_line(), std::nullopt);
}

TEST(ChildTest, ExitCodesSignalsAndAProgramThatCannotStart) {
    struct Case {
        const char* name;
        std::vector<std::string> argv;
        int exit_code;
    };
    const Case cases[] = {
        {"exit 3", {"sh", "-c", "exit 3"}, 3},
        {"killed by a signal", {"sh", "-c", "kill -USR1 $$"}, -SIGUSR1},
        {"missing program", {"/nonexistent/ravlin-child"}, 127},
    };
    for (const Case& c : cases) {
        Child child(c.argv, {.pipe_output = false});
        if (!child.started()) {
            // posix_spawn may refuse a missing file itself instead of the child exiting 127.
            EXPECT_EQ(c.exit_code, 127) << c.name;
            EXPECT_FALSE(child.error().empty()) << c.name;
            continue;
        }
        EXPECT_EQ(child.wait_exit_code(10s), c.exit_code) << c.name;
        EXPECT_TRUE(child.exited()) << c.name;
    }
}

TEST(ChildTest, WaitsAreBoundedAndStopEndsWithSigtermThenSigkill) {
    Child sleeper({"sleep", "30"});
    ASSERT_TRUE(sleeper.started());
    EXPECT_EQ(sleeper.wait_for(50ms), std::nullopt);
    EXPECT_FALSE(sleeper.exited());
    const int stopped = sleeper.stop();
    EXPECT_TRUE(WIFSIGNALED(stopped) && WTERMSIG(stopped) == SIGTERM) << stopped;

    // A child that ignores SIGTERM is killed once the grace has passed.
    Child stubborn({"sh", "-c", "trap '' TERM; echo ready; while :; do sleep 1; done"});
    ASSERT_EQ(stubborn.read_line(), "ready");
    const int killed = stubborn.stop(200ms);
    EXPECT_TRUE(WIFSIGNALED(killed) && WTERMSIG(killed) == SIGKILL) << killed;
    EXPECT_FALSE(stubborn.signal(SIGTERM));  // reaped already
}

// Gone, or a zombie waiting for init.
bool ended(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    const std::string text((std::istreambuf_iterator<char>(stat)), {});
    const auto close = text.rfind(')');
    return close == std::string::npos || text.compare(close + 2, 1, "Z") == 0;
}

TEST(ChildTest, AProcessGroupIsEndedWithItsLeader) {
    pid_t grandchild = -1;
    {
        Child leader({"sh", "-c", "sleep 30 & echo $!; wait"}, {.process_group = true});
        ASSERT_TRUE(leader.started());
        const auto line = leader.read_line();
        ASSERT_TRUE(line);
        grandchild = std::stoi(*line);
        EXPECT_EQ(::getpgid(grandchild), leader.pid());
    }
    bool gone = ended(grandchild);
    for (int i = 0; i < 500 && !gone; ++i) {
        std::this_thread::sleep_for(10ms);
        gone = ended(grandchild);
    }
    EXPECT_TRUE(gone);
}

}  // namespace
}  // namespace ravlin::test
