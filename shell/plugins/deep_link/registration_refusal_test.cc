// An executable path a desktop entry cannot hold is refused before any file is written.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "shell/plugins/deep_link/registration.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace ravlin::fw::plugins {
namespace {

namespace fs = std::filesystem;

// Every path is absolute, so each is turned away by register_scheme's UTF-8 or control-character
// check, which runs before the data home is looked up or any file is written; the first path would
// otherwise put a second Exec key line into the entry.
TEST(RegistrationRefusal, AnExecutablePathWithAControlCharacterWritesNoEntry) {
    const std::string kPaths[] = {
        "/opt/ravlin\nExec=/tmp/other %u/ravlin-recorder",
        "/opt/ravlin\rX/ravlin-recorder",
        "/opt/rav\tlin/ravlin-recorder",
        std::string("/opt/rav\x01lin/ravlin-recorder"),
        "/opt/rav\x1b[31mlin/ravlin-recorder",
        "/opt/rav\x7flin/ravlin-recorder",
        "/opt/rav\xfflin/ravlin-recorder",  // not UTF-8
    };
    for (const std::string& path : kPaths) {
        SCOPED_TRACE(testing::PrintToString(path));
        // Each path gets a fresh data home, so a file left by an earlier case cannot hide one this
        // case wrote.
        test::TempDir home;
        test::ScopedEnv env;
        env.set("XDG_DATA_HOME", home.path().string());
        auto registered = register_scheme(path);
        ASSERT_FALSE(registered.has_value());
        EXPECT_EQ(registered.error().message, "the executable path is not usable");
        EXPECT_FALSE(fs::exists(home.path() / "applications" / desktop_file_id()));
    }
}

}  // namespace
}  // namespace ravlin::fw::plugins
