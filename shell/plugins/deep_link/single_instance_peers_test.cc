// A later process never runs beside the first: without links it asks the first to show its
// window, and a hand-over that fails is its error. Several peers are served at once, and a
// process started by a sign-in link does not show it in its command line.
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>

#include "shell/plugins/deep_link/single_instance.h"
#include "tests/support/child.h"
#include "tests/support/temp_dir.h"

namespace ravlin::fw::plugins {
namespace {

namespace fs = std::filesystem;
using test::Child;

class PeersTest : public ::testing::Test {
  protected:
    test::TempDir m_dir{"ravlin-peers"};
    const fs::path m_folder = m_dir.path();

    int connect_silent_peer() {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string path = (m_folder / "instance.sock").string();
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        return fd;
    }
};

TEST_F(PeersTest, ASecondProcessWithoutLinksAsksTheFirstToShowItselfAndExitsZero) {
    Child first({PLUGINS_INSTANCE_CHILD, m_folder.string(), "1"});
    ASSERT_EQ(first.read_line(), "primary");
    Child second({PLUGINS_INSTANCE_CHILD, m_folder.string(), "0"});
    EXPECT_EQ(second.read_all(), std::vector<std::string>{"handed-over"});
    EXPECT_EQ(second.exit_code(), 0);
    EXPECT_EQ(first.read_line(), "activated");
    EXPECT_EQ(first.exit_code(), 0);
}

TEST_F(PeersTest, AFailedHandOverIsAnErrorOfTheSecondProcessWithOrWithoutLinks) {
    // A running instance that holds the lock but never listens.
    const int lock =
        ::open((m_folder / "instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
    // Both started at once: each gives up only after the whole connect window.
    std::vector<std::unique_ptr<Child>> seconds;
    for (const std::vector<std::string>& links :
         {std::vector<std::string>{},
          std::vector<std::string>{"ravlin-recorder://a?code=Secret-1"}}) {
        std::vector<std::string> argv = {PLUGINS_INSTANCE_CHILD, m_folder.string(), "0"};
        argv.insert(argv.end(), links.begin(), links.end());
        seconds.push_back(std::make_unique<Child>(argv));
    }
    for (auto& second_ptr : seconds) {
        Child& second = *second_ptr;
        const auto lines = second.read_all();
        ASSERT_EQ(lines.size(), 1U);
        EXPECT_TRUE(lines[0].starts_with("error another-instance ")) << lines[0];
        EXPECT_EQ(lines[0].find("Secret"), std::string::npos);
        EXPECT_EQ(second.exit_code(), 2);
    }
    ::close(lock);
}

TEST_F(PeersTest, ThreeSilentPeersDoNotMakeARealHandOverTimeOut) {
    auto primary = acquire_instance({}, {.folder = m_folder});
    ASSERT_TRUE(primary.has_value()) << primary.error().message;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> received;
    primary->server->start([&](std::vector<std::string> links) {
        std::lock_guard guard(mutex);
        received.insert(received.end(), links.begin(), links.end());
        changed.notify_all();
    });
    const int silent[] = {connect_silent_peer(), connect_silent_peer(), connect_silent_peer()};

    // The sender has the same 2-s bound as each silent peer: served in turn, it would time out.
    auto sender = acquire_instance({"ravlin-recorder://x?code=1"}, {.folder = m_folder});
    ASSERT_TRUE(sender.has_value()) << sender.error().message;
    EXPECT_EQ(sender->role, InstanceRole::HandedOver);
    std::unique_lock guard(mutex);
    ASSERT_TRUE(
        changed.wait_for(guard, std::chrono::seconds(5), [&] { return !received.empty(); }));
    EXPECT_EQ(received, std::vector<std::string>{"ravlin-recorder://x?code=1"});
    for (int fd : silent) ::close(fd);
}

TEST_F(PeersTest, AProcessStartedByASignInLinkDoesNotShowItInItsCommandLine) {
    Child first({PLUGINS_INSTANCE_CHILD, m_folder.string(), "1", "--keep-me",
                 "ravlin-recorder://auth?code=Secret-Code-1",
                 "RAVLIN-RECORDER:broken link?session=Secret-Session-2"});
    ASSERT_EQ(first.read_line(), "primary");
    std::ifstream file(fs::path("/proc") / std::to_string(first.pid()) / "cmdline");
    const std::string cmdline{std::istreambuf_iterator<char>(file), {}};
    EXPECT_NE(cmdline.find("--keep-me"), std::string::npos);
    EXPECT_EQ(cmdline.find("Secret"), std::string::npos);
    EXPECT_EQ(cmdline.find("ravlin-recorder:"), std::string::npos);
}

}  // namespace
}  // namespace ravlin::fw::plugins
