/*
 * Tests acquire_instance and InstanceServer against a fresh temporary folder passed as
 * options.folder. Some tests start the helper program PLUGINS_INSTANCE_CHILD and compare the lines
 * it prints and its exit code. Others run the primary in this process with a Received collector,
 * and a second acquire_instance call acts as the sender. They cover links passing between
 * processes, replacing a dead instance's socket, the uid check on each end, frames the server
 * drops while it keeps serving, a folder open to others, and the socket file's mode.
 */
#include "shell/plugins/deep_link/single_instance.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "tests/support/child.h"
#include "tests/support/temp_dir.h"

namespace ravlin::fw::plugins {
namespace {

namespace fs = std::filesystem;
using test::Child;

class InstanceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Each test gets its own TempDir, so the lock and socket files of one test never meet
        // another's.
        m_folder = m_temp.path();
        ASSERT_FALSE(m_folder.empty());
    }

    test::TempDir m_temp{"ravlin-instance"};
    fs::path m_folder;
};

// Collects hand-overs received by an in-process server.
struct Received {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> links;

    // The handler runs on the server thread; it appends under the mutex and notifies, so the test
    // thread can wait on changed until links arrive.
    InstanceServer::LinkHandler handler() {
        return [this](std::vector<std::string> got) {
            std::lock_guard lock(mutex);
            links.insert(links.end(), got.begin(), got.end());
            changed.notify_all();
        };
    }
};

TEST_F(InstanceTest, SecondProcessHandsItsLinksToTheFirstAndExitsZero) {
    Child first({PLUGINS_INSTANCE_CHILD, m_folder.string(), "2"});
    ASSERT_TRUE(first.started());
    ASSERT_EQ(first.read_line(), "primary");

    Child second({PLUGINS_INSTANCE_CHILD, m_folder.string(), "0", "ravlin-recorder://auth?code=one",
                  "ravlin-recorder://auth?session=two"});
    EXPECT_EQ(second.read_all(), std::vector<std::string>{"handed-over"});
    EXPECT_EQ(second.exit_code(), 0);

    // Both links arrive in one hand-over, in the order given on the second process's command line.
    EXPECT_EQ(first.read_line(), "link ravlin-recorder://auth?code=one");
    EXPECT_EQ(first.read_line(), "link ravlin-recorder://auth?session=two");
    EXPECT_EQ(first.exit_code(), 0);
}

TEST_F(InstanceTest, AStaleSocketOfADeadInstanceIsReplaced) {
    {
        Child dead({PLUGINS_INSTANCE_CHILD, m_folder.string(), "1"});
        ASSERT_EQ(dead.read_line(), "primary");
    }  // SIGKILL: the socket file stays, the lock goes with the process
    // The socket file left behind must be removed by acquire_instance's unlinkat before its bind
    // can succeed.
    ASSERT_TRUE(fs::exists(m_folder / "instance.sock"));

    auto acquired = acquire_instance({"ravlin-recorder://x?code=1"}, {.folder = m_folder});
    ASSERT_TRUE(acquired.has_value()) << acquired.error().message;
    EXPECT_EQ(acquired->role, InstanceRole::Primary);
}

TEST_F(InstanceTest, APeerOfAnotherUidIsRefusedByTheReceiver) {
    // The injected peer_uid makes the receiver see every peer as another user, so it drops the
    // sender unanswered. The sender's own check uses SO_PEERCRED and passes, so it fails only when
    // its 500 ms read deadline runs out.
    auto primary = acquire_instance(
        {}, {.folder = m_folder,
             .peer_uid = [](int) -> std::optional<uid_t> { return ::geteuid() + 1; },
             .io_timeout = std::chrono::milliseconds(500)});
    ASSERT_TRUE(primary.has_value());
    ASSERT_EQ(primary->role, InstanceRole::Primary);
    Received received;
    primary->server->start(received.handler());

    auto sender =
        acquire_instance({"ravlin-recorder://x?code=secret"},
                         {.folder = m_folder, .io_timeout = std::chrono::milliseconds(500)});
    ASSERT_FALSE(sender.has_value());
    // Even a failed hand-over must not put the link into the error message.
    EXPECT_EQ(sender.error().message.find("secret"), std::string::npos);
    primary->server.reset();  // joins the server thread
    // Read without the mutex, since the reset above joined the only thread that writes it.
    EXPECT_TRUE(received.links.empty());
}

TEST_F(InstanceTest, TheSenderRefusesAReceiverOfAnotherUid) {
    auto primary = acquire_instance({}, {.folder = m_folder});
    ASSERT_TRUE(primary.has_value());
    Received received;
    primary->server->start(received.handler());

    auto sender =
        acquire_instance({"ravlin-recorder://x?code=1"},
                         {.folder = m_folder,
                          .peer_uid = [](int) -> std::optional<uid_t> { return ::geteuid() + 1; }});
    ASSERT_FALSE(sender.has_value());
    EXPECT_NE(sender.error().message.find("another user"), std::string::npos);
    primary->server.reset();
    EXPECT_TRUE(received.links.empty());
}

TEST_F(InstanceTest, OversizedAndMalformedFramesAreDroppedAndTheServerGoesOn) {
    // A 500 ms bound makes the short-head peer below expire quickly, so send_raw's blocking recv
    // returns soon.
    auto primary =
        acquire_instance({}, {.folder = m_folder, .io_timeout = std::chrono::milliseconds(500)});
    ASSERT_TRUE(primary.has_value());
    Received received;
    primary->server->start(received.handler());

    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = (m_folder / "instance.sock").string();
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    auto send_raw = [&](const std::string& bytes) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(bytes.size()));
        char answer = 0;
        // The server closes without an answer (a reset when bytes were left unread).
        ssize_t got = ::recv(fd, &answer, 1, 0);
        ::close(fd);
        return got <= 0;
    };
    // A head announcing kMaxFrameBytes + 1 is refused as soon as its four bytes arrive, and the
    // 1024 bytes after it are never read.
    const std::uint32_t big = kMaxFrameBytes + 1;
    std::string oversized{static_cast<char>(big >> 24), static_cast<char>(big >> 16),
                          static_cast<char>(big >> 8), static_cast<char>(big)};
    oversized += std::string(1024, 'x');
    EXPECT_TRUE(send_raw(oversized));
    const std::string not_json = "{\"links\":[1]}";
    // A valid head (0,0,0,13) with a 13-byte body whose list holds a number, which links_of
    // refuses.
    EXPECT_TRUE(send_raw(std::string{0, 0, 0, static_cast<char>(not_json.size())} + not_json));
    EXPECT_TRUE(send_raw(std::string{0, 0}));  // short head: dropped after the time-out

    // A real hand-over after the three bad frames shows that the server kept serving.
    auto sender = acquire_instance({"ravlin-recorder://x?code=1"}, {.folder = m_folder});
    ASSERT_TRUE(sender.has_value()) << sender.error().message;
    EXPECT_EQ(sender->role, InstanceRole::HandedOver);
    std::unique_lock lock(received.mutex);
    ASSERT_TRUE(received.changed.wait_for(lock, std::chrono::seconds(5),
                                          [&] { return !received.links.empty(); }));
    EXPECT_EQ(received.links, std::vector<std::string>{"ravlin-recorder://x?code=1"});
}

TEST_F(InstanceTest, AFolderOpenToOthersIsRefused) {
    // 0755 gives group and others read and execute bits, which open_private_folder's 077 mask
    // refuses.
    ASSERT_EQ(::chmod(m_folder.c_str(), 0755), 0);
    auto acquired = acquire_instance({}, {.folder = m_folder});
    ASSERT_FALSE(acquired.has_value());
}

// The socket file is the user's alone whatever the umask (its folder is checked separately).
TEST_F(InstanceTest, TheSocketFileIs0600) {
    // With umask 0 nothing narrows the file's mode, so 0600 can come only from the fchmod in
    // acquire_instance.
    const mode_t old_umask = ::umask(0);
    auto acquired = acquire_instance({}, {.folder = m_folder});
    ::umask(old_umask);
    ASSERT_TRUE(acquired.has_value()) << acquired.error().message;
    ASSERT_EQ(acquired->role, InstanceRole::Primary);
    struct stat info {};
    ASSERT_EQ(::stat((m_folder / "instance.sock").c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    // 07777 also covers the setuid, setgid and sticky bits, so the mode must be exactly 0600.
    EXPECT_EQ(info.st_mode & 07777, 0600u);
}

}  // namespace
}  // namespace ravlin::fw::plugins
