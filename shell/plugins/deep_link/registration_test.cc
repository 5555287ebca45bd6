/*
 * Checks register_scheme and desktop_entry_text by reading their output back through GIO, in a
 * fixture whose XDG data and config folders all point into a temporary root. The handler test
 * registers with icons, asks GIO for the scheme's default handler and parses its Exec line with
 * g_shell_parse_argv to compare the program with the executable path. The quoting test parses an
 * entry written straight to disk. Two more cases check that a data home that is a file, and a
 * relative executable, are refused.
 */
#include "shell/plugins/deep_link/registration.h"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/files.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace ravlin::fw::plugins {
namespace {

namespace fs = std::filesystem;

// The program of an entry's Exec line, unquoted as a desktop launches it.
std::string program_of(GAppInfo* info) {
    char** argv = nullptr;
    // A command line that does not parse yields an empty string, which then fails the comparison
    // with the expected path instead of reading a null argv.
    if (!g_shell_parse_argv(g_app_info_get_commandline(info), nullptr, &argv, nullptr)) {
        return "";
    }
    std::string program = argv[0];
    g_strfreev(argv);
    return program;
}

class RegistrationTest : public ::testing::Test {
  protected:
    void SetUp() override {
        m_root = m_temp.path();
        ASSERT_FALSE(m_root.empty());
        fs::create_directories(m_root / "data");
        fs::create_directories(m_root / "config");
        fs::create_directories(m_root / "system");
        // GIO reads these once per process; each test case runs in a process of its own.
        m_env.set("XDG_DATA_HOME", (m_root / "data").string())
            .set("XDG_CONFIG_HOME", (m_root / "config").string())
            .set("XDG_DATA_DIRS", (m_root / "system").string())
            .set("XDG_CONFIG_DIRS", (m_root / "system").string());
    }

    // Parent folders are created here because the test paths nest under folders nothing else
    // makes.
    static void make_executable(const fs::path& path) {
        fs::create_directories(path.parent_path());
        std::ofstream(path) << "#!/bin/sh\n";
        fs::permissions(path, fs::perms(0755));
    }

    test::TempDir m_temp{"ravlin-registration"};
    fs::path m_root;
    ravlin::test::ScopedEnv m_env;
};

TEST_F(RegistrationTest, TheSchemeHandlerReadsBackThroughGio) {
    // GIO only reads entries whose program exists.
    const fs::path executable = m_root / "Ravlin Recorder" / "ravlin-recorder";
    make_executable(executable);
    // Only the signature is real PNG; write_if_changed stores whatever bytes it gets, so any
    // non-empty text serves for the round trip.
    const std::string png = "\x89PNG\r\n\x1a\n-test-";
    const SchemeIcon icons[] = {{32, png}, {128, png}};
    auto registered = register_scheme(executable, icons);
    ASSERT_TRUE(registered.has_value()) << registered.error().message;

    GAppInfo* handler = g_app_info_get_default_for_type("x-scheme-handler/ravlin-recorder", FALSE);
    ASSERT_NE(handler, nullptr);
    EXPECT_STREQ(g_app_info_get_id(handler), "app.ravlin.recorder.desktop");
    // The folder "Ravlin Recorder" holds a blank, so the Exec line carries the path in double
    // quotes, and this checks that GIO takes them off again.
    EXPECT_EQ(program_of(handler), executable);
    g_object_unref(handler);

    for (int size : {32, 128}) {
        auto icon = files::read_text_file(m_root / "data" / "icons" / "hicolor" /
                                          (std::to_string(size) + "x" + std::to_string(size)) /
                                          "apps" / "app.ravlin.recorder.png");
        ASSERT_TRUE(icon.has_value());
        EXPECT_EQ(*icon, png);
    }
    // A second registration is a no-op that still succeeds.
    EXPECT_TRUE(register_scheme(executable, icons).has_value());
}

TEST_F(RegistrationTest, ExecQuotingSurvivesGioParsing) {
    // GLib checks the program before it expands field codes, so no "%" here.
    const fs::path executable = m_root / "odd $dir `x`" / R"("q" \)" / "app";
    make_executable(executable);
    // Written by hand rather than through register_scheme, so this checks desktop_entry_text alone
    // and changes no default handler.
    fs::create_directories(m_root / "data" / "applications");
    std::ofstream(m_root / "data" / "applications" / desktop_file_id())
        << desktop_entry_text(executable);
    GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(
        (m_root / "data" / "applications" / desktop_file_id()).c_str());
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(program_of(G_APP_INFO(info)), executable);
    g_object_unref(info);
}

TEST_F(RegistrationTest, AnUnwritableDataHomeIsAnErrorNotACrash) {
    // A plain file where the data home should be makes create_directories fail in
    // write_if_changed, which returns a RegistrationError.
    std::ofstream(m_root / "blocker") << "a file, not a folder";
    m_env.set("XDG_DATA_HOME", (m_root / "blocker").string());
    auto registered = register_scheme("/usr/bin/ravlin-recorder");
    ASSERT_FALSE(registered.has_value());
    EXPECT_FALSE(registered.error().message.empty());
}

TEST_F(RegistrationTest, ARelativeExecutableIsRefused) {
    EXPECT_FALSE(register_scheme("ravlin-recorder").has_value());
}

}  // namespace
}  // namespace ravlin::fw::plugins
