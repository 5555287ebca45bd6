// The registered entry as the system's openers read it: Debian's xdg-open in its generic mode (no
// desktop session named) and `gio open` each start a stand-in at the registered path with the
// link. Each case runs in a process of its own (GIO reads the XDG folders once per process).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "shell/plugins/deep_link/registration.h"
#include "tests/support/log_capture.h"
#include "tests/support/program.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace ravlin::fw::plugins {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kLink = "ravlin-recorder://auth?code=code-1&email=player%40example.com";

class OpenersTest : public ::testing::Test {
  protected:
    void SetUp() override {
        m_root = m_temp.path();
        ASSERT_FALSE(m_root.empty());
        for (const char* folder : {"data", "config", "system", "home"}) {
            fs::create_directories(m_root / folder);
        }
        m_env.set("XDG_DATA_HOME", (m_root / "data").string())
            .set("XDG_CONFIG_HOME", (m_root / "config").string())
            .set("XDG_DATA_DIRS", (m_root / "system").string())
            .set("XDG_CONFIG_DIRS", (m_root / "system").string());
    }

    // A stand-in for the program that writes its arguments, one a line, beside itself.
    static fs::path make_stand_in(const fs::path& folder) {
        const fs::path path = folder / "ravlin-recorder";
        fs::create_directories(folder);
        std::ofstream(path) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$0.arguments\"\n";
        fs::permissions(path, fs::perms(0755));
        return path;
    }

    // `opener` with the link, in an environment of its own: no desktop session (xdg-open's
    // generic mode), no session bus, and a browser that fails, so nothing else is started.
    test::ProgramResult open_with(const std::vector<std::string>& opener) const {
        std::vector<std::string> argv = {"env",
                                         "-i",
                                         "PATH=/usr/bin:/bin",
                                         "HOME=" + (m_root / "home").string(),
                                         "XDG_DATA_HOME=" + (m_root / "data").string(),
                                         "XDG_CONFIG_HOME=" + (m_root / "config").string(),
                                         "XDG_DATA_DIRS=" + (m_root / "system").string(),
                                         "XDG_CONFIG_DIRS=" + (m_root / "system").string(),
                                         "DISPLAY=:99",
                                         "BROWSER=false",
                                         "DBUS_SESSION_BUS_ADDRESS=disabled:",
                                         "GIO_USE_VFS=local"};
        argv.insert(argv.end(), opener.begin(), opener.end());
        argv.push_back(kLink);
        return test::run_program(argv, 20s);
    }

    // What the stand-in was started with (GIO starts it without waiting for it), then forgotten.
    static std::string arguments_of(const fs::path& stand_in) {
        const fs::path file = stand_in.string() + ".arguments";
        std::string text;
        for (auto until = std::chrono::steady_clock::now() + 5s;
             std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(20ms)) {
            text = test::read_file(file);
            if (text.ends_with('\n')) break;
        }
        fs::remove(file);
        return text;
    }

    test::TempDir m_temp{"ravlin-openers"};
    fs::path m_root;
    ravlin::test::ScopedEnv m_env;
};

TEST_F(OpenersTest, XdgOpenAndGioStartTheProgramWithTheLink) {
    const std::string kFolders[] = {
        "opt/ravlin",                // the common case: as it is
        "q'uo\"te$HOME`x`",          // quotes and what a shell would expand
        "semi;amp&pipe|lt<gt>",      // shell operators
        "(paren)#hash*star?tilde~",  // a comment sign and patterns
        "ação=[1]!",                 // not reserved: as it is
    };
    for (const std::string& folder : kFolders) {
        SCOPED_TRACE(folder);
        const fs::path stand_in = make_stand_in(m_root / folder);
        auto registered = register_scheme(stand_in);
        ASSERT_TRUE(registered.has_value()) << registered.error().message;
        const auto entry = test::read_file(m_root / "data" / "applications" / desktop_file_id());
        EXPECT_EQ(entry.find("Exec=\""), std::string::npos) << entry;
        if (folder == kFolders[0]) {
            EXPECT_NE(entry.find("\nExec=" + stand_in.string() + " %u\n"), std::string::npos);
        }

        const auto by_xdg_open = open_with({"xdg-open"});
        EXPECT_EQ(by_xdg_open.exit_code, 0) << by_xdg_open.error_output << entry;
        EXPECT_EQ(arguments_of(stand_in), kLink + "\n") << entry;

        const auto by_gio = open_with({"gio", "open"});
        EXPECT_EQ(by_gio.exit_code, 0) << by_gio.error_output << entry;
        EXPECT_EQ(arguments_of(stand_in), kLink + "\n") << entry;
    }
}

TEST_F(OpenersTest, APathWithABlankOpensThroughGioAndWarns) {
    // xdg-open's generic mode splits the program's path at blanks whatever its quoting; GIO reads
    // the double quotes.
    test::LogCapture log;
    const fs::path stand_in = make_stand_in(m_root / "Ravlin Recorder");
    auto registered = register_scheme(stand_in);
    ASSERT_TRUE(registered.has_value()) << registered.error().message;
    EXPECT_EQ(log.count("not through xdg-open without a desktop session"), 1);

    const auto by_gio = open_with({"gio", "open"});
    EXPECT_EQ(by_gio.exit_code, 0) << by_gio.error_output;
    EXPECT_EQ(arguments_of(stand_in), kLink + "\n");
}

TEST_F(OpenersTest, APathWithAPercentSignIsRefusedBeforeAnythingIsWritten) {
    // GIO looks for the program before it expands "%%", so no entry could start it.
    const fs::path stand_in = make_stand_in(m_root / "100%");
    auto registered = register_scheme(stand_in);
    ASSERT_FALSE(registered.has_value());
    EXPECT_FALSE(fs::exists(m_root / "data" / "applications" / desktop_file_id()));
}

}  // namespace
}  // namespace ravlin::fw::plugins
