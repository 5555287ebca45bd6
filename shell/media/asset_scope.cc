#include "shell/media/asset_scope.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <system_error>

#include "app/capture_folder.h"
#include "common/log.h"
#include "common/log_targets.h"

namespace fs = std::filesystem;

namespace ravlin::fw {
namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Canonical when it exists; otherwise the lexically normal absolute form.
fs::path canonical_or_normal(const fs::path& path) {
    std::error_code error;
    auto canonical = fs::canonical(path, error);
    return error ? path.lexically_normal() : canonical;
}

// A root as fixed when the scope is made: its existing part canonical, a part that does not exist
// yet appended as written (a folder made there later is below it; a symlink made there later leads
// elsewhere and so serves nothing). A root that is itself a symlink is refused.
std::optional<fs::path> fixed_root(const fs::path& root) {
    const fs::path normal = root.lexically_normal();
    struct stat info {};
    if (::lstat(normal.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) return std::nullopt;
    std::error_code error;
    auto fixed = fs::weakly_canonical(normal, error);
    return error ? normal : fixed;
}

bool is_within(const fs::path& path, const fs::path& base) {
    auto p = path.begin();
    for (auto b = base.begin(); b != base.end(); ++b, ++p) {
        if (b->empty()) continue;  // a trailing separator
        if (p == path.end() || *p != *b) return false;
    }
    return true;
}

}  // namespace

std::expected<std::string, std::string> percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        if (i + 2 >= text.size()) return std::unexpected("bad percent escape");
        const int high = hex_value(text[i + 1]);
        const int low = hex_value(text[i + 2]);
        if (high < 0 || low < 0) return std::unexpected("bad percent escape");
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return out;
}

AssetScope::AssetScope(const std::vector<fs::path>& roots, std::vector<fs::path> denied)
    : m_denied(std::move(denied)) {
    for (const auto& root : roots) {
        if (auto fixed = fixed_root(root)) {
            m_roots.push_back(std::move(*fixed));
        } else {
            log::logger(log::target::kApp).warn("media root refused: it is a symlink");
        }
    }
    for (const auto& place : m_denied) m_denied_at_start.push_back(canonical_or_normal(place));
}

std::filesystem::path web_view_data_folder(const std::filesystem::path& app_data_folder) {
    return app_data_folder / "webview";
}

AssetScope AssetScope::for_data_folders(const fs::path& data_folder,
                                        const fs::path& app_data_folder) {
    return AssetScope({app::CaptureFolder::root(data_folder), app_data_folder},
                      {data_folder / "auth.json", data_folder / "auth.key",
                       data_folder / "upload_queue", web_view_data_folder(app_data_folder)});
}

std::expected<ResolvedAsset, std::string> AssetScope::resolve(std::string_view encoded_path) const {
    auto decoded = percent_decode(encoded_path);
    if (!decoded) return std::unexpected(decoded.error());
    if (decoded->find('\0') != std::string::npos) return std::unexpected("NUL in path");
    if (decoded->empty() || decoded->front() != '/') return std::unexpected("not an absolute path");

    std::error_code error;
    const fs::path file = fs::canonical(fs::path(*decoded), error);
    if (error) return std::unexpected("no such file");
    std::optional<fs::path> root;
    for (const auto& candidate : m_roots) {
        if (is_within(file, candidate)) {
            root = candidate;
            break;
        }
    }
    if (!root) return std::unexpected("outside the asset scope");
    // A denied place is refused where it was at start and where it leads now.
    const bool denied =
        std::ranges::any_of(m_denied_at_start,
                            [&](const fs::path& place) { return is_within(file, place); }) ||
        std::ranges::any_of(m_denied, [&](const fs::path& place) {
            return is_within(file, canonical_or_normal(place));
        });
    if (denied) return std::unexpected("outside the asset scope");
    struct stat info {};
    if (::stat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return std::unexpected("not a regular file");
    }
    return ResolvedAsset{file, std::move(*root), info.st_dev, info.st_ino};
}

std::expected<int, std::string> AssetScope::open(const ResolvedAsset& asset) {
    const int root = ::open(asset.root.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (root < 0) return std::unexpected("no such file");
    // The canonical path has no symlink left, so none may be met on the way down.
    const fs::path below = asset.path.lexically_relative(asset.root);
    open_how how{};
    how.flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;  // never blocks on a swapped-in FIFO
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
    int fd = static_cast<int>(::syscall(SYS_openat2, root, below.c_str(), &how, sizeof how));
    if (fd < 0 && errno == ENOSYS) {
        // Kernels before 5.6: by name, with the inode check below as the guard.
        fd = ::open(asset.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW);
    }
    ::close(root);
    if (fd < 0) return std::unexpected("no such file");
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_dev != asset.device ||
        info.st_ino != asset.inode) {
        ::close(fd);
        return std::unexpected("the file changed while it was opened");
    }
    return fd;
}

}  // namespace ravlin::fw
