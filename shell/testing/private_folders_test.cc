// The web view's data folder under the application's folder is private before WebKit writes to it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "tests/support/desktop.h"

namespace fs = std::filesystem;

namespace ravlin::fw::testing {
namespace {

using test::DesktopSession;
using test::WebDriver;

TEST(PrivateFoldersTest, TheWebViewFolderAndTheApplicationsFolderAre0700) {
    DesktopSession desktop;
    const fs::path app_data = fs::path(desktop.env().at("XDG_DATA_HOME")) / "app.ravlin.recorder";
    fs::create_directories(app_data);
    fs::permissions(app_data, fs::perms(0755));  // left by an older build
    WebDriver driver(desktop, RAVLIN_TEST_HOST);
    ASSERT_TRUE(driver.ok());
    for (const auto& folder : {app_data, app_data / "webview", app_data / "webview" / "cache"}) {
        struct stat info {};
        ASSERT_EQ(::stat(folder.c_str(), &info), 0) << folder;
        EXPECT_EQ(info.st_mode & 07777, 0700u) << folder;
    }
}

}  // namespace
}  // namespace ravlin::fw::testing
