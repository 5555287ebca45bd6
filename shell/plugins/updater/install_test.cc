/*
 * Checks replace_executable on an 8 MiB shell script. The crash test runs a helper program,
 * PLUGINS_INSTALL_CHILD, given the payload, the executable and a step number. It expects the child
 * to die by SIGKILL at that step, or, with step -1, to finish and exit 0. It then checks that the
 * executable holds exactly the old or the new bytes, still runs and keeps mode 0755. Two more
 * tests call replace_executable directly: one with a verify hook that fails, one with a missing
 * payload or executable.
 */
#include "shell/plugins/updater/install.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "common/files.h"
#include "tests/support/child.h"
#include "tests/support/temp_dir.h"

namespace ravlin::fw::plugins {
namespace {

namespace fs = std::filesystem;

class InstallTest : public ::testing::Test {
  protected:
    void SetUp() override {
        m_folder = m_temp.path();
        ASSERT_FALSE(m_folder.empty());
        m_executable = m_folder / "app";
        m_payload = m_folder / "payload";
        // The new executable is big enough that a partial copy is possible.
        m_new = "#!/bin/sh\necho new\nexit 0\n" + std::string(8u << 20, '#') + "\n";
    }

    // Rewrites both files each round, since a kill after the rename leaves the new executable in
    // place.
    void reset_old() {
        std::ofstream(m_executable, std::ios::binary | std::ios::trunc) << kOld;
        ::chmod(m_executable.c_str(), 0755);
        std::ofstream(m_payload, std::ios::binary | std::ios::trunc) << m_new;
    }

    // What the executable prints when run: "old", "new", or "" when it does not run.
    std::string run_executable() {
        // Runs the script and keeps its first line only when it exits 0, so a broken or partial
        // file yields "".
        test::Child child({m_executable.string()});
        auto line = child.read_line();
        return child.exit_code() == 0 && line ? *line : "";
    }

    static constexpr const char* kOld = "#!/bin/sh\necho old\nexit 0\n";
    test::TempDir m_temp{"ravlin-install"};
    fs::path m_folder;
    fs::path m_executable;
    fs::path m_payload;
    std::string m_new;
};

TEST_F(InstallTest, AKillAtEachStepLeavesTheOldOrTheNewExecutableWhole) {
    struct Case {
        InstallStep step;
        const char* expected;
    };
    // Only SyncFolder expects "new": the before hook for Rename runs ahead of rename(), the one
    // for SyncFolder after it.
    const Case cases[] = {
        {InstallStep::Open, "old"},        {InstallStep::Write, "old"},
        {InstallStep::HalfWritten, "old"}, {InstallStep::Sync, "old"},
        {InstallStep::Verify, "old"},      {InstallStep::Rename, "old"},
        {InstallStep::SyncFolder, "new"},
    };
    for (const Case& c : cases) {
        // Tags failures with the step's number, so a failing case can be told apart from the
        // others.
        SCOPED_TRACE(static_cast<int>(c.step));
        reset_old();
        test::Child child({PLUGINS_INSTALL_CHILD, m_payload.string(), m_executable.string(),
                           std::to_string(static_cast<int>(c.step))});
        EXPECT_EQ(child.exit_code(), -SIGKILL);
        const std::string bytes = files::read_text_file(m_executable).value();
        // Bytes are compared whole, so a truncated copy fails here even if it would still run.
        EXPECT_EQ(bytes, c.expected == std::string("old") ? std::string(kOld) : m_new);
        EXPECT_EQ(run_executable(), c.expected);
        struct stat info {};
        ASSERT_EQ(::stat(m_executable.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0755u);
    }

    // A completed install after the crashes removes their temporary files.
    reset_old();
    test::Child child({PLUGINS_INSTALL_CHILD, m_payload.string(), m_executable.string(), "-1"});
    EXPECT_EQ(child.exit_code(), 0);
    EXPECT_EQ(run_executable(), "new");
    std::vector<fs::path> beside;
    for (const auto& entry : fs::directory_iterator(m_folder)) {
        beside.push_back(entry.path().filename());
    }
    std::ranges::sort(beside);
    // The kills at Write through Rename each left a temporary, five in all; a kill at Open comes
    // before mkostemp and one at SyncFolder after the rename. Their absence here comes from this
    // completed install's cleanup.
    EXPECT_EQ(beside, (std::vector<fs::path>{"app", "payload"}));
}

TEST_F(InstallTest, AFailedVerificationKeepsTheOldExecutable) {
    reset_old();
    auto installed =
        replace_executable(m_payload, m_executable,
                           {.verify = [](const fs::path&) -> std::expected<void, std::string> {
                               return std::unexpected(std::string("bad signature"));
                           }});
    ASSERT_FALSE(installed.has_value());
    EXPECT_EQ(installed.error(), "bad signature");
    EXPECT_EQ(files::read_text_file(m_executable).value(), kOld);
    // Two entries, the executable and the payload: the temporary the failed verify saw has been
    // unlinked.
    EXPECT_EQ(std::distance(fs::directory_iterator(m_folder), fs::directory_iterator()), 2);
}

TEST_F(InstallTest, AMissingPayloadOrExecutableIsAnError) {
    reset_old();
    // A missing payload fails at open and a missing executable at stat, both before a temporary
    // exists.
    EXPECT_FALSE(replace_executable(m_folder / "none", m_executable).has_value());
    EXPECT_FALSE(replace_executable(m_payload, m_folder / "none").has_value());
    EXPECT_EQ(files::read_text_file(m_executable).value(), kOld);
}

}  // namespace
}  // namespace ravlin::fw::plugins
