/*
 * Replaces an executable in place. Stale temporaries from earlier runs are removed first. The
 * payload is then copied into a new temporary beside the executable, given the executable's mode,
 * fsynced, passed to the verify hook, renamed over the executable, and the folder is fsynced. The
 * before hook runs ahead of each step, and HalfWritten fires once during the copy. Each failure
 * after the temporary exists unlinks it, so one is left behind when the process dies mid-install,
 * and the next call clears it.
 */
#include "shell/plugins/updater/install.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace ravlin::fw::plugins {
namespace {

namespace fs = std::filesystem;

// For "/opt/app/ravlin-recorder" this gives ".ravlin-recorder.update-", to which mkostemp's six
// replaced X's are appended.
std::string temp_prefix(const fs::path& executable) {
    return fmt::format(".{}.update-", executable.filename().string());
}

// Errors are ignored: an unreadable folder or a file that cannot be removed does not stop the
// install.
void remove_stale_temporaries(const fs::path& executable) {
    std::error_code error;
    const std::string prefix = temp_prefix(executable);
    for (const auto& entry : fs::directory_iterator(executable.parent_path(), error)) {
        if (entry.path().filename().string().starts_with(prefix)) {
            fs::remove(entry.path(), error);
        }
    }
}

// Reads errno at once, so callers must build the error before a close or unlink can change errno;
// abandon does it in that order.
std::expected<void, std::string> failure(std::string_view step) {
    return std::unexpected(
        fmt::format("cannot install the update ({}): {}", step, std::strerror(errno)));
}

// Loops over short writes and retries EINTR; a write of zero bytes counts as failure, so the loop
// cannot spin.
bool write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

std::expected<void, std::string> replace_executable(const fs::path& payload,
                                                    const fs::path& executable,
                                                    const InstallHooks& hooks) {
    auto before = [&](InstallStep step) {
        if (hooks.before) {
            hooks.before(step);
        }
    };
    remove_stale_temporaries(executable);

    before(InstallStep::Open);
    // The executable is stat'ed first: its mode is needed later, and a missing executable fails
    // before any temporary is made.
    struct stat target {};
    if (::stat(executable.c_str(), &target) != 0) {
        return failure("reading the executable");
    }
    const int source = ::open(payload.c_str(), O_RDONLY | O_CLOEXEC);
    if (source < 0) {
        return failure("opening the update");
    }
    struct stat source_info {};
    ::fstat(source, &source_info);
    // mkostemp rewrites the X's inside temp's buffer, so temp names the real file afterwards.
    std::string temp = (executable.parent_path() / (temp_prefix(executable) + "XXXXXX")).string();
    const int out = ::mkostemp(temp.data(), O_CLOEXEC);
    if (out < 0) {
        ::close(source);
        return failure("creating the new file");
    }
    auto abandon = [&](std::string_view step) {
        auto result = failure(step);
        ::close(out);
        ::unlink(temp.c_str());
        return result;
    };

    before(InstallStep::Write);
    const auto total = static_cast<std::uint64_t>(source_info.st_size);
    std::uint64_t copied = 0;
    bool half_announced = false;
    std::vector<char> block(1 << 20);
    for (;;) {
        ssize_t got = ::read(source, block.data(), block.size());
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            ::close(source);
            return abandon("reading the update");
        }
        if (got == 0) {
            break;
        }
        if (!write_all(out, block.data(), static_cast<std::size_t>(got))) {
            ::close(source);
            return abandon("writing the new file");
        }
        copied += static_cast<std::uint64_t>(got);
        // Fires once, after the block that brings the copy to half. For the 8,388,635-byte test
        // payload in 1 MiB blocks, that is the fifth block. An empty payload never enters the
        // copy, so HalfWritten is skipped.
        if (!half_announced && copied * 2 >= total) {
            half_announced = true;
            before(InstallStep::HalfWritten);
        }
    }
    ::close(source);
    // 07777 keeps the old executable's permission, setuid, setgid and sticky bits and drops the
    // file-type bits.
    if (::fchmod(out, target.st_mode & 07777) != 0) {
        return abandon("setting the mode");
    }

    before(InstallStep::Sync);
    // Synced before the rename, so the executable's name never points at data not yet on disk.
    if (::fsync(out) != 0) {
        return abandon("syncing the new file");
    }
    ::close(out);

    before(InstallStep::Verify);
    // Verify sees the closed temporary, the exact bytes the rename will install.
    if (hooks.verify) {
        if (auto verified = hooks.verify(temp); !verified) {
            ::unlink(temp.c_str());
            return std::unexpected(verified.error());
        }
    }

    before(InstallStep::Rename);
    // The temporary and the executable share a folder, so rename swaps the name atomically: a
    // reader sees the old file or the new, never neither.
    if (::rename(temp.c_str(), executable.c_str()) != 0) {
        auto result = failure("replacing the executable");
        ::unlink(temp.c_str());
        return result;
    }

    before(InstallStep::SyncFolder);
    // The folder sync makes the rename itself durable.
    const int folder = ::open(executable.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder >= 0) {
        // The new executable is in place already; a failed folder sync only weakens durability.
        ::fsync(folder);
        ::close(folder);
    }
    return {};
}

}  // namespace ravlin::fw::plugins
