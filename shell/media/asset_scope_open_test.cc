// Opening a resolved asset: a folder swapped between the check and the open must not lead the open
// out of the scope or onto another file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "shell/media/asset_scope.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace ravlin::fw {
namespace {

TEST(AssetScopeOpenTest, OpensTheCheckedFileOnlyWhileItsPathStillLeadsToIt) {
    struct Case {
        const char* name;
        // Runs between resolve() and open(), given the data folder.
        std::function<void(const fs::path&)> swap;
        const char* served;  // the bytes read, or nullptr when the open is refused
    };
    // The session folder below the capture root holds the file that resolve() admits before every
    // swap.
    const auto session_folder = [](const fs::path& data) { return data / "captures" / "s"; };
    const Case cases[] = {
        {"nothing changed", [](const fs::path&) {}, "session"},
        {"the folder swapped for a symlink to outside",
         [&](const fs::path& data) {
             // The checked path now runs through a symlink into a folder whose a.mp3 holds other
             // bytes, so open must refuse it.
             fs::rename(session_folder(data), data / "moved");
             fs::create_symlink(data / "outside", session_folder(data));
         },
         nullptr},
        {"the folder swapped for a denied folder",
         [&](const fs::path& data) {
             // No symlink is met on this path, but the file found there belongs to the denied
             // store and has a different inode from the one checked.
             fs::rename(session_folder(data), data / "moved");
             fs::rename(data / "upload_queue", session_folder(data));
         },
         nullptr},
        {"the file replaced by a symlink to a file in scope",
         [&](const fs::path& data) {
             // The last component becomes a symlink to a file that is still in scope. open refuses
             // it even though b.mp3 itself would be served.
             fs::remove(session_folder(data) / "a.mp3");
             fs::create_symlink(session_folder(data) / "b.mp3", session_folder(data) / "a.mp3");
         },
         nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh tree, because the swaps rename and delete folders.
        test::TempDir dir("ravlin-scope-open");
        const fs::path data = dir / "data";
        fs::create_directories(session_folder(data));
        fs::create_directories(data / "outside");
        fs::create_directories(data / "upload_queue");
        test::write_file(session_folder(data) / "a.mp3", "session");
        test::write_file(session_folder(data) / "b.mp3", "other");
        test::write_file(data / "outside" / "a.mp3", "outside");
        test::write_file(data / "upload_queue" / "a.mp3", "store");
        // The app folder is never created; a missing root is fixed as written and serves nothing.
        const auto scope = AssetScope::for_data_folders(data, dir / "app");

        const auto resolved = scope.resolve((session_folder(data) / "a.mp3").string());
        ASSERT_TRUE(resolved.has_value()) << resolved.error();
        // The swap falls between resolve() and open(), the window that the inode check guards.
        c.swap(data);
        const auto fd = AssetScope::open(*resolved);
        if (!c.served) {
            EXPECT_FALSE(fd.has_value());
            // A descriptor that was not expected is still closed, so a failed case does not leak
            // it.
            if (fd) ::close(*fd);
            continue;
        }
        ASSERT_TRUE(fd.has_value()) << fd.error();
        char buffer[16];
        const auto n = ::pread(*fd, buffer, sizeof buffer, 0);
        ::close(*fd);
        // A read error or an empty read compares as an empty string rather than building a string
        // from a negative length.
        EXPECT_EQ(std::string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0), c.served);
    }
}

// Symlinks are served when they resolve inside the scope. resolve() returns the canonical path,
// and open walks that path, which holds no symlink.
TEST(AssetScopeOpenTest, ServesSymlinksThatStayInsideTheScope) {
    test::TempDir dir("ravlin-scope-open");
    const fs::path data = dir / "data";
    const fs::path app = dir / "app";
    fs::create_directories(data / "captures" / "s");
    fs::create_directories(app);
    test::write_file(data / "captures" / "s" / "a.mp3", "session");
    fs::create_symlink(data / "captures" / "s" / "a.mp3", app / "link.mp3");
    fs::create_symlink(data / "captures" / "s", data / "captures" / "folder-link");
    const auto scope = AssetScope::for_data_folders(data, app);
    for (const fs::path& link : {app / "link.mp3", data / "captures" / "folder-link" / "a.mp3"}) {
        SCOPED_TRACE(link.string());
        const auto resolved = scope.resolve(link.string());
        ASSERT_TRUE(resolved.has_value()) << resolved.error();
        const auto fd = AssetScope::open(*resolved);
        ASSERT_TRUE(fd.has_value()) << fd.error();
        ::close(*fd);
    }
}

}  // namespace
}  // namespace ravlin::fw
