// Processes that see no /proc (a chroot, a minimal sandbox) still meet: each child hides /proc in
// a mount namespace of its own, and a later one hands its link to the first, also when only one
// of the two sees /proc. A folder path too long for sun_path leaves a process without /proc
// unable to hand over, as before.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/child.h"
#include "tests/support/temp_dir.h"

namespace ravlin::fw::plugins {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::Child;

const std::string kLink = "ravlin-recorder://auth?code=c1";

std::vector<std::string> child_argv(bool sees_proc, const fs::path& folder, const char* wanted,
                                    std::optional<std::string> link = std::nullopt) {
    std::vector<std::string> argv{PLUGINS_INSTANCE_CHILD};
    if (!sees_proc) argv.emplace_back("--without-proc");
    argv.insert(argv.end(), {folder.string(), wanted});
    if (link) argv.push_back(*link);
    return argv;
}

class WithoutProcTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The child without its other arguments only hides /proc (or says why it cannot).
        Child probe({PLUGINS_INSTANCE_CHILD, "--without-proc"});
        const std::vector<std::string> said = probe.read_all();
        if (probe.exit_code() == 3) {
            GTEST_SKIP() << "/proc cannot be hidden here: " << (said.empty() ? "" : said.front());
        }
        ASSERT_EQ(probe.exit_code(), 64);
    }
};

TEST_F(WithoutProcTest, ALaterProcessHandsItsLinkToTheFirstWhicheverSeesProc) {
    struct Case {
        const char* name;
        bool first_sees_proc;
        bool second_sees_proc;
    };
    const Case cases[] = {
        {"neither sees /proc", false, false},
        {"only the second sees /proc", false, true},
        {"only the first sees /proc", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir folder{"ravlin-no-proc"};
        ASSERT_FALSE(folder.path().empty());
        Child first(child_argv(c.first_sees_proc, folder.path(), "1"));
        const auto started = first.read_line();
        if (started != "primary") {
            ADD_FAILURE() << "the first process said " << started.value_or("nothing");
            continue;
        }
        Child second(child_argv(c.second_sees_proc, folder.path(), "0", kLink));
        EXPECT_EQ(second.read_all(), std::vector<std::string>{"handed-over"});
        EXPECT_EQ(second.exit_code(), 0);
        EXPECT_EQ(first.read_line(), "link " + kLink);
        EXPECT_EQ(first.wait_exit_code(10s), 0);
    }
}

TEST_F(WithoutProcTest, AFolderPathTooLongForASocketAddressCannotBeHandedOverWithoutProc) {
    test::TempDir temp{"ravlin-no-proc"};
    ASSERT_FALSE(temp.path().empty());
    const fs::path folder = temp / std::string(120, 'f');
    fs::create_directory(folder);
    fs::permissions(folder, fs::perms::owner_all);
    Child first(child_argv(true, folder, "1"));
    ASSERT_EQ(first.read_line(), "primary");

    Child second(child_argv(false, folder, "0", kLink));
    const std::vector<std::string> said = second.read_all();
    ASSERT_EQ(said.size(), 1u);
    EXPECT_TRUE(said.front().starts_with("error another-instance")) << said.front();
    EXPECT_EQ(second.exit_code(), 2);
    EXPECT_EQ(first.read_line(500ms), std::nullopt);
}

}  // namespace
}  // namespace ravlin::fw::plugins
