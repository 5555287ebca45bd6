/*
 * Resolves the per-user data folders from the environment on each call, and falls back to the
 * account's home folder from the password database when HOME is unusable. data_folder and
 * app_data_folder both build on data_home and pass its error through unchanged.
 */
#include "common/data_dirs.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <vector>

namespace ravlin::data_dirs {
namespace {

// Only a set, non-empty, absolute value counts; a relative one is treated as if unset.
std::optional<std::filesystem::path> absolute_env(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    std::filesystem::path p(value);
    if (!p.is_absolute()) return std::nullopt;
    return p;
}

std::optional<std::filesystem::path> home_folder() {
    if (auto home = absolute_env("HOME")) return home;
    // sysconf can return -1 when the system sets no limit, in which case a 16384-byte buffer is
    // used instead.
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* result = nullptr;
    // A lookup error, a missing entry, a null home or a non-absolute home all count as no home
    // folder.
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &result) != 0 ||
        result == nullptr || result->pw_dir == nullptr || result->pw_dir[0] != '/') {
        return std::nullopt;
    }
    return std::filesystem::path(result->pw_dir);
}

}  // namespace

std::expected<std::filesystem::path, std::string> data_home() {
    if (auto xdg = absolute_env("XDG_DATA_HOME")) return *xdg;
    if (auto home = home_folder()) return *home / ".local" / "share";
    return std::unexpected(std::string("no home folder is known"));
}

std::expected<std::filesystem::path, std::string> data_folder() {
    auto base = data_home();
    // The error string from data_home is returned as it is.
    if (!base) return base;
    return *base / "ravlin" / "quillbox" / "data";
}

std::expected<std::filesystem::path, std::string> app_data_folder() {
    auto base = data_home();
    if (!base) return base;
    return *base / "app.ravlin.recorder";
}

}  // namespace ravlin::data_dirs
