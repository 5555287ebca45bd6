// The real program started while another instance runs never goes on beside it: it hands over
// its links (none: the running one shows its window) and exits 0 before any window or tray item
// exists, or, when the hand-over fails, says so on standard error and exits 1. It finds the
// running instance in <data folder>/instance when the runtime folder's instance folder is not
// ours alone. No display is given, so a process that went on to open a window would fail
// differently.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include "shell/plugins/deep_link/single_instance.h"
#include "tests/support/program.h"
#include "tests/support/temp_dir.h"

namespace ravlin::fw {
namespace {

using namespace std::chrono_literals;

class SecondProcessTest : public ::testing::Test {
  protected:
    test::ProgramResult run(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), RAVLIN_RECORDER);
        return test::run_program(arguments, 30s,
                                 {.environment = {"XDG_RUNTIME_DIR=" + m_runtime.path().string(),
                                                  "XDG_DATA_HOME=" + (m_home / "data").string(),
                                                  "HOME=" + m_home.path().string(),
                                                  "DISPLAY=", "WAYLAND_DISPLAY=", "NO_COLOR=1"}});
    }

    // A running instance listening in `folder`: a later start with a link hands it over there.
    void expect_hand_over_to(const std::filesystem::path& folder) {
        std::promise<std::vector<std::string>> received;  // outlives the server's thread
        auto primary = plugins::acquire_instance({}, {.folder = folder});
        ASSERT_TRUE(primary.has_value()) << primary.error().message;
        primary->server->start(
            [&](std::vector<std::string> links) { received.set_value(std::move(links)); });
        const std::string link = "ravlin-recorder://auth?code=c1";
        const auto with = run({link});
        EXPECT_EQ(with.exit_code, 0) << with.output << with.error_output;
        auto links = received.get_future();
        ASSERT_EQ(links.wait_for(5s), std::future_status::ready);
        EXPECT_EQ(links.get(), std::vector<std::string>{link});
    }

    test::TempDir m_runtime{"ravlin-second-run"};
    test::TempDir m_home{"ravlin-second-home"};
    const std::filesystem::path m_folder = m_runtime / "app.ravlin.recorder";
    const std::filesystem::path m_data_instance =
        m_home / "data" / "ravlin" / "quillbox" / "data" / "instance";
};

TEST_F(SecondProcessTest, ItHandsOverItsLinksOrNoneAndExitsZero) {
    auto primary = plugins::acquire_instance({}, {.folder = m_folder});
    ASSERT_TRUE(primary.has_value()) << primary.error().message;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::vector<std::string>> hand_overs;
    primary->server->start([&](std::vector<std::string> links) {
        std::lock_guard guard(mutex);
        hand_overs.push_back(std::move(links));
        changed.notify_all();
    });

    const auto without = run({});
    EXPECT_EQ(without.exit_code, 0) << without.output << without.error_output;
    const std::string link = "ravlin-recorder://auth?code=c1";
    const auto with = run({link});
    EXPECT_EQ(with.exit_code, 0) << with.output << with.error_output;

    std::unique_lock guard(mutex);
    ASSERT_TRUE(changed.wait_for(guard, 5s, [&] { return hand_overs.size() == 2; }));
    EXPECT_EQ(hand_overs[0], std::vector<std::string>{});
    EXPECT_EQ(hand_overs[1], std::vector<std::string>{link});
}

TEST_F(SecondProcessTest, ARuntimeFolderOfAnotherUserSendsTheLinkThroughTheDataFolder) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the folder is given to another user (chown)";
    ASSERT_EQ(::mkdir(m_folder.c_str(), 0700), 0);
    ASSERT_EQ(::chown(m_folder.c_str(), 65534, 65534), 0);
    std::filesystem::create_directories(m_data_instance);
    std::filesystem::permissions(m_data_instance, std::filesystem::perms::owner_all);
    expect_hand_over_to(m_data_instance);
}

TEST_F(SecondProcessTest, ASymlinkedRuntimeFolderSendsTheLinkThroughTheDataFolder) {
    test::TempDir elsewhere{"ravlin-second-elsewhere"};
    std::filesystem::create_directory_symlink(elsewhere.path(), m_folder);
    std::filesystem::create_directories(m_data_instance);
    std::filesystem::permissions(m_data_instance, std::filesystem::perms::owner_all);
    expect_hand_over_to(m_data_instance);
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere.path()));
}

TEST_F(SecondProcessTest, AFailedHandOverIsReportedOnStandardErrorWithExitOne) {
    // A running instance that holds the lock but never takes a hand-over.
    ASSERT_EQ(::mkdir(m_folder.c_str(), 0700), 0);
    const int lock =
        ::open((m_folder / "instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
    // Both run at once: each gives up only after the whole connect window.
    std::vector<std::future<test::ProgramResult>> runs;
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{},
          std::vector<std::string>{"ravlin-recorder://a?code=Secret-1"}}) {
        runs.push_back(
            std::async(std::launch::async, [this, arguments] { return run(arguments); }));
    }
    for (auto& pending : runs) {
        const auto result = pending.get();
        EXPECT_EQ(result.exit_code, 1) << result.output << result.error_output;
        EXPECT_NE(result.error_output.find(
                      "Another instance is running but did not take the hand-over: "),
                  std::string::npos)
            << result.error_output;
        EXPECT_EQ((result.output + result.error_output).find("Secret"), std::string::npos);
    }
    ::close(lock);
}

}  // namespace
}  // namespace ravlin::fw
