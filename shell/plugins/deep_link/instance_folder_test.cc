// Where the lock and the socket live: the runtime folder's instance folder while it is a private
// folder of this user, else a private folder under the data folder. Either way a later process
// finds the first and hands its link over, whatever the length of the folders' paths.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/child.h"
#include "tests/support/program.h"
#include "tests/support/temp_dir.h"

namespace ravlin::fw::plugins {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::Child;

const std::string kLink = "ravlin-recorder://auth?code=c1";

// What stands at the runtime folder's instance folder before the first process starts.
enum class Runtime { Missing, AnotherUsersFolder, SymlinkToOurFolder, OpenToOthers, File };

struct FolderCase {
    const char* name;
    Runtime runtime;
    bool long_paths;  // runtime folder and data home far beyond sun_path's 108 bytes
    bool in_runtime;  // the lock and the socket belong in the runtime folder's instance folder
    friend void PrintTo(const FolderCase& c, std::ostream* os) { *os << c.name; }
};

const FolderCase kFolderCases[] = {
    {"private_runtime_folder", Runtime::Missing, false, true},
    {"long_private_runtime_folder", Runtime::Missing, true, true},
    {"another_users_folder", Runtime::AnotherUsersFolder, false, false},
    {"symlink_to_our_folder", Runtime::SymlinkToOurFolder, false, false},
    {"symlink_with_a_long_data_folder", Runtime::SymlinkToOurFolder, true, false},
    {"open_to_others", Runtime::OpenToOthers, false, false},
    {"a_file", Runtime::File, false, false},
};

class InstanceFolderTest : public ::testing::TestWithParam<FolderCase> {
  protected:
    void SetUp() override {
        const FolderCase& c = GetParam();
        if (c.long_paths) {
            m_runtime /= std::string(120, 'r');
            m_data_home /= std::string(120, 'd');
        }
        m_instance = m_runtime / "app.ravlin.recorder";
        m_fallback = m_data_home / "ravlin" / "quillbox" / "data" / "instance";
        fs::create_directories(m_runtime);
        fs::permissions(m_runtime, fs::perms::owner_all);
        switch (c.runtime) {
            case Runtime::Missing:
                break;
            case Runtime::AnotherUsersFolder: {
                if (::geteuid() != 0) {
                    GTEST_SKIP() << "needs root: the folder is made by another user (setpriv)";
                }
                // A shared runtime folder, where another local user made the folder first.
                fs::permissions(m_temp.path(), fs::perms(0711));
                fs::permissions(m_runtime, fs::perms(01777));
                const auto made = test::run_program(
                    {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "mkdir", "-m",
                     "0700", m_instance.string()},
                    10s);
                ASSERT_EQ(made.exit_code, 0) << made.error_output;
                break;
            }
            case Runtime::SymlinkToOurFolder:
                fs::create_directory(m_target);
                fs::permissions(m_target, fs::perms::owner_all);
                fs::create_directory_symlink(m_target, m_instance);
                break;
            case Runtime::OpenToOthers:
                fs::create_directory(m_instance);
                fs::permissions(m_instance, fs::perms(0755));
                break;
            case Runtime::File:
                test::write_file(m_instance, "not a folder");
                break;
        }
    }

    [[nodiscard]] test::ChildOptions environment() const {
        return {.environment = {"XDG_RUNTIME_DIR=" + m_runtime.string(),
                                "XDG_DATA_HOME=" + m_data_home.string(),
                                "HOME=" + m_temp.path().string()}};
    }

    test::TempDir m_temp{"ravlin-instance-folder"};
    fs::path m_runtime = m_temp / "run";
    fs::path m_data_home = m_temp / "data";
    const fs::path m_target = m_temp / "target";
    fs::path m_instance;  // the runtime folder's instance folder
    fs::path m_fallback;  // <data folder>/instance
};

TEST_P(InstanceFolderTest, ALaterProcessHandsItsLinkToTheFirst) {
    const FolderCase& c = GetParam();
    Child first({PLUGINS_INSTANCE_CHILD, "-", "1"}, environment());
    ASSERT_EQ(first.read_line(), "primary");
    Child second({PLUGINS_INSTANCE_CHILD, "-", "0", kLink}, environment());
    EXPECT_EQ(second.read_all(), std::vector<std::string>{"handed-over"});
    EXPECT_EQ(second.exit_code(), 0);
    EXPECT_EQ(first.read_line(), "link " + kLink);
    EXPECT_EQ(first.exit_code(), 0);

    const fs::path used = c.in_runtime ? m_instance : m_fallback;
    struct stat info {};
    ASSERT_EQ(::lstat(used.c_str(), &info), 0) << used;
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_uid, ::geteuid());
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    EXPECT_TRUE(fs::exists(used / "instance.lock"));
    // Nothing of ours went into a folder that is not ours alone.
    if (c.runtime == Runtime::AnotherUsersFolder || c.runtime == Runtime::OpenToOthers) {
        EXPECT_TRUE(fs::is_empty(m_instance));
    }
    if (c.runtime == Runtime::SymlinkToOurFolder) {
        EXPECT_TRUE(fs::is_empty(m_target));
    }
    if (c.runtime == Runtime::File) {
        EXPECT_EQ(test::read_file(m_instance), "not a folder");
    }
}

INSTANTIATE_TEST_SUITE_P(Folders, InstanceFolderTest, ::testing::ValuesIn(kFolderCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ravlin::fw::plugins
