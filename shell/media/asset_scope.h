// The local files the page may load (convertFileSrc): regular files below the capture folders and
// the application's own folder ("$APPDATA"), never the sign-in file, its key file, the store or the
// web view's data (cookies, local storage).
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace ravlin::fw {

// A file resolve() admitted: its canonical path, the canonical root it is below, and the inode
// that was checked.
struct ResolvedAsset {
    std::filesystem::path path;
    std::filesystem::path root;
    dev_t device = 0;
    ino_t inode = 0;
};

// $APPDATA/webview: the web view's own data (cookies, local storage, caches).
std::filesystem::path web_view_data_folder(const std::filesystem::path& app_data_folder);

class AssetScope {
  public:
    // `roots`: folders whose files are served (missing ones serve nothing until they are made);
    // `denied`: files or folders never served even when below a root. The roots are fixed here,
    // canonical, once: a root replaced later by a symlink does not move the scope. A root that is
    // itself a symlink is refused (serves nothing). Blocks on the file system.
    AssetScope(const std::vector<std::filesystem::path>& roots,
               std::vector<std::filesystem::path> denied);

    // The production scope: <data folder>/captures and $APPDATA; denied auth.json, auth.key and
    // upload_queue of the data folder, and the web view's data folder.
    static AssetScope for_data_folders(const std::filesystem::path& data_folder,
                                       const std::filesystem::path& app_data_folder);

    // The canonical file for a path as it appears in a URL (percent-encoded once). Refused:
    // a bad escape, NUL, a relative path, a path that does not exist, resolves (symlinks
    // included) outside every root or into a denied place, or is not a regular file. The refusal
    // text names no path. Blocks on the file system.
    [[nodiscard]] std::expected<ResolvedAsset, std::string> resolve(
        std::string_view encoded_path) const;

    // A read-only descriptor (the caller closes it) for a resolved file, opened beneath its root's
    // descriptor without following any symlink, and only when it is still the inode resolve()
    // checked: a folder swapped between the two calls is refused. Blocks on the file system.
    static std::expected<int, std::string> open(const ResolvedAsset& asset);

  private:
    std::vector<std::filesystem::path> m_roots;  // fixed at construction
    std::vector<std::filesystem::path> m_denied;
    std::vector<std::filesystem::path> m_denied_at_start;
};

// Percent-decoding of one URI component; fails on a bad escape.
std::expected<std::string, std::string> percent_decode(std::string_view text);

}  // namespace ravlin::fw
