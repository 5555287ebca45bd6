// Downloads an earlier run left behind (a restart is an exec, a kill skips the destructor) are
// removed when the updater starts.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "shell/plugins/testing/updater_fixture.h"

namespace ravlin::fw::plugins {
namespace {

TEST_F(UpdaterTest, DownloadsLeftByAnEarlierRunAreRemovedAtTheNextStart) {
    // The default folder: $XDG_CACHE_HOME/app.ravlin.recorder/updates.
    const fs::path cache = m_folder / "cache";
    const fs::path updates = cache / "app.ravlin.recorder" / "updates";
    fs::create_directories(updates);
    write_file(updates / "update-Ab12Cd", std::string(1 << 20, 'x'));
    write_file(updates / "update-Zz99Yy", "half a download");
    write_file(m_folder / "elsewhere", "not ours to remove");
    fs::create_symlink(m_folder / "elsewhere", updates / "update-link");
    write_file(updates / "notes.txt", "kept");
    fs::create_directory(updates / "update-folder");

    const char* saved = std::getenv("XDG_CACHE_HOME");
    const std::string restore = saved != nullptr ? saved : "";
    ::setenv("XDG_CACHE_HOME", cache.c_str(), 1);
    auto defaults = options();
    defaults.download_folder.clear();
    {
        UpdaterPlugin plugin(defaults);
        // Answered after the start-up clean-up: the worker runs its jobs in order.
        PluginReply update = call(plugin, "check", json::Value::object());
        ASSERT_TRUE(update.has_value()) << update.error().dump();
        EXPECT_FALSE(fs::exists(updates / "update-Ab12Cd"));
        EXPECT_FALSE(fs::exists(updates / "update-Zz99Yy"));
        EXPECT_TRUE(fs::is_symlink(updates / "update-link"));
        EXPECT_TRUE(fs::exists(m_folder / "elsewhere"));
        EXPECT_TRUE(fs::exists(updates / "notes.txt"));
        EXPECT_TRUE(fs::is_directory(updates / "update-folder"));

        // This run's own download stays until it is installed or the plugin goes.
        PluginReply bytes = call(plugin, "download", {{"rid", (*update)["rid"]}});
        ASSERT_TRUE(bytes.has_value()) << bytes.error().dump();
        std::size_t ours = 0;
        for (const auto& entry : fs::directory_iterator(updates)) {
            ours += entry.path().filename().string().starts_with("update-") &&
                    entry.is_regular_file() && !entry.is_symlink();
        }
        EXPECT_EQ(ours, 1u);
    }
    if (saved != nullptr) {
        ::setenv("XDG_CACHE_HOME", restore.c_str(), 1);
    } else {
        ::unsetenv("XDG_CACHE_HOME");
    }
}

}  // namespace
}  // namespace ravlin::fw::plugins
