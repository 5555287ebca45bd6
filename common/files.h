// File helpers for the data tree: atomic replacement of small files and folders private to the
// user.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace ravlin::files {

constexpr std::filesystem::perms kOwnerReadWrite =
    std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;

// Replaces `path` with `bytes`: writes `path` + ".tmp" in the same folder with `mode` (exactly, not
// narrowed by the umask), fsyncs it, renames it over `path`, then fsyncs the folder. On any failure
// before the rename the old file is untouched and the temporary file is removed. A failure of the
// final folder fsync is reported although the new contents are already in place.
// Blocking (disk I/O). One writer per path at a time (the temporary name is fixed).
std::expected<void, std::error_code> write_atomic(const std::filesystem::path& path,
                                                  std::string_view bytes,
                                                  std::filesystem::perms mode = kOwnerReadWrite);

// Creates `path` and every missing parent with mode 0700; an existing `path` with a looser mode
// is tightened to 0700, existing parents are left as they are. Fails with ENOTDIR when a component
// exists but is not a folder, and with the system's error when `path` cannot be made private.
std::expected<void, std::error_code> create_private_dirs(const std::filesystem::path& path);

// Reads a whole file as it is (following links, blocking on a FIFO): its bytes, or the system's
// error when it cannot be opened or read (a folder included). Not for the data tree's files,
// which read_regular_file reads. Blocking.
std::expected<std::string, std::error_code> read_text_file(const std::filesystem::path& path);

// The most settings.json, auth.json and the sign-in request file may hold.
inline constexpr std::size_t kMaxStateFileBytes = std::size_t{1} << 20;

// Reads a small file of the data tree that must be a regular file of at most `max_bytes`:
// opened without following a symlink (ELOOP) and without blocking on a FIFO or device, so a
// planted or damaged file cannot stall the reader; a folder: EISDIR; another kind of file: EINVAL;
// larger: EFBIG.
// Missing: ENOENT. The file is left as it is. Blocking (disk I/O).
std::expected<std::string, std::error_code> read_regular_file(const std::filesystem::path& path,
                                                              std::size_t max_bytes);

// Tests: make the next write_atomic fail at `step` with `error` (one shot). At Write, half of the
// bytes are written before the failure. Step::None clears it.
enum class FaultStep { None, Open, Write, Sync, Rename };
void inject_fault_for_tests(FaultStep step, int error);

}  // namespace ravlin::files
