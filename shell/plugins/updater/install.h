// Atomic replacement of our own executable by a verified update.
//
// The new bytes go to a temporary file beside the executable (same folder, so the rename cannot
// cross file systems), which gets the executable's mode, is fsynced, checked by `verify` (the
// bytes actually installed), renamed over the executable, and then the folder is fsynced. A crash
// at any point leaves the old executable or the new one, whole, under the executable's name; a
// temporary file left by a crash is removed by the next install.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>

namespace ravlin::fw::plugins {

enum class InstallStep { Open, Write, HalfWritten, Sync, Verify, Rename, SyncFolder };

struct InstallHooks {
    // Called before each step (tests stop the process there).
    std::function<void(InstallStep)> before{};
    // Checks the temporary file before the rename; an error stops the install.
    std::function<std::expected<void, std::string>(const std::filesystem::path&)> verify{};
};

// Blocking (disk I/O). Error texts name the step, not the payload.
std::expected<void, std::string> replace_executable(const std::filesystem::path& payload,
                                                    const std::filesystem::path& executable,
                                                    const InstallHooks& hooks = {});

}  // namespace ravlin::fw::plugins
