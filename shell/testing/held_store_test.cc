// A later start that could not hand its link over (the running instance listens elsewhere, say
// under another runtime folder) and then finds the store held by that instance never ends with 0:
// the link would be lost with the browser told it was taken. It says so in one line on standard
// error and exits 1.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/desktop.h"

namespace ravlin::fw::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::Child;
using test::DesktopSession;

TEST(HeldStoreTest, AStartThatCannotHandOverAndFindsTheStoreHeldExitsOneWithOneLine) {
    DesktopSession desktop(false);
    // The running instance's store lock (app/upload/queue_open.cc).
    fs::create_directories(desktop.data_folder());
    const int lock = ::open((desktop.data_folder() / "upload_queue.lock").c_str(),
                            O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);

    test::ChildOptions options = desktop.child_options();
    options.pipe_error = true;
    Child second({RAVLIN_RECORDER, "ravlin-recorder://auth?code=Secret-1"}, options);
    ASSERT_TRUE(second.started()) << second.error();
    EXPECT_EQ(second.wait_exit_code(60s), 1);
    std::vector<std::string> errors;
    while (auto line = second.read_error_line(1s)) errors.push_back(*line);
    const std::vector<std::string> output = second.read_all(1s);
    EXPECT_EQ(
        std::ranges::count(errors,
                           "Another instance is running and holds the store, but this one could "
                           "not hand over to it"),
        1)
        << ::testing::PrintToString(errors);
    for (const auto& lines : {errors, output}) {
        for (const std::string& line : lines) {
            EXPECT_EQ(line.find("Secret"), std::string::npos) << line;
        }
    }
    ::close(lock);
}

}  // namespace
}  // namespace ravlin::fw::testing
