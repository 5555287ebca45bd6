#include "common/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <ranges>
#include <string>
#include <vector>

namespace ravlin::files {
namespace {

struct Fault {
    std::atomic<FaultStep> step{FaultStep::None};
    std::atomic<int> error{0};
};

Fault& fault() {
    static Fault instance;
    return instance;
}

// Takes the injected fault for `step`, if one is armed.
int injected(FaultStep step) {
    auto& f = fault();
    FaultStep expected = step;
    if (f.step.compare_exchange_strong(expected, FaultStep::None)) return f.error.load();
    return 0;
}

std::error_code last_error() { return {errno, std::system_category()}; }

class Fd {
  public:
    explicit Fd(int fd) : m_fd(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (m_fd >= 0) ::close(m_fd);
    }
    [[nodiscard]] int get() const { return m_fd; }
    // Closes now and reports the close error (a deferred write error can surface here).
    int close() {
        int rc = ::close(m_fd);
        m_fd = -1;
        return rc;
    }

  private:
    int m_fd;
};

std::error_code write_all(int fd, std::string_view bytes) {
    if (int e = injected(FaultStep::Write)) {
        auto half = bytes.substr(0, bytes.size() / 2);
        [[maybe_unused]] auto ignored = ::write(fd, half.data(), half.size());
        return {e, std::system_category()};
    }
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return last_error();
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

std::error_code write_temporary(const std::string& tmp, std::string_view bytes,
                                std::filesystem::perms mode) {
    if (int e = injected(FaultStep::Open)) return {e, std::system_category()};
    auto bits = static_cast<mode_t>(mode & std::filesystem::perms::mask);
    Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, bits));
    if (fd.get() < 0) return last_error();
    if (::fchmod(fd.get(), bits) != 0) return last_error();
    if (auto ec = write_all(fd.get(), bytes)) return ec;
    if (int e = injected(FaultStep::Sync)) return {e, std::system_category()};
    if (::fsync(fd.get()) != 0) return last_error();
    if (fd.close() != 0) return last_error();
    return {};
}

}  // namespace

void inject_fault_for_tests(FaultStep step, int error) {
    fault().error.store(error);
    fault().step.store(step);
}

std::expected<void, std::error_code> write_atomic(const std::filesystem::path& path,
                                                  std::string_view bytes,
                                                  std::filesystem::perms mode) {
    if (!path.has_filename()) {
        return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    }
    const std::string target = path.string();
    const std::string tmp = target + ".tmp";
    std::error_code ec = write_temporary(tmp, bytes, mode);
    if (!ec) {
        if (int e = injected(FaultStep::Rename)) {
            ec = {e, std::system_category()};
        } else if (::rename(tmp.c_str(), target.c_str()) != 0) {
            ec = last_error();
        }
    }
    if (ec) {
        // The temporary file is ours only if we got as far as creating it; a failed open on an
        // existing non-file (e.g. a folder named *.tmp) must not remove that.
        struct stat st {};
        if (::lstat(tmp.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::unlink(tmp.c_str());
        return std::unexpected(ec);
    }

    // The new file is in place: a folder that cannot be synced only weakens how durable the
    // rename is, it does not undo it, so it is no failure (the caller would report a change
    // that was made as one that was not).
    std::filesystem::path folder = path.parent_path();
    if (folder.empty()) folder = ".";
    Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() >= 0) (void)::fsync(dir.get());
    return {};
}

std::expected<void, std::error_code> create_private_dirs(const std::filesystem::path& path) {
    if (path.empty()) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    // Missing folders from the deepest up, then created top-down.
    std::vector<std::filesystem::path> missing;
    std::filesystem::path p = path.lexically_normal();
    if (!p.has_filename() && p.has_parent_path()) p = p.parent_path();  // trailing slash
    while (!p.empty()) {
        struct stat st {};
        if (::stat(p.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode)) {
                return std::unexpected(std::make_error_code(std::errc::not_a_directory));
            }
            // The folder asked for is made private even when it was there before.
            if (missing.empty() && (st.st_mode & 07077) != 0 && ::chmod(p.c_str(), 0700) != 0) {
                return std::unexpected(last_error());
            }
            break;
        }
        if (errno != ENOENT) return std::unexpected(last_error());
        missing.push_back(p);
        auto parent = p.parent_path();
        if (parent == p) break;
        p = parent;
    }
    for (auto& it : std::ranges::reverse_view(missing)) {
        if (::mkdir(it.c_str(), 0700) != 0) {
            if (errno != EEXIST) return std::unexpected(last_error());
            struct stat st {};
            if (::stat(it.c_str(), &st) != 0) return std::unexpected(last_error());
            if (!S_ISDIR(st.st_mode)) {
                return std::unexpected(std::make_error_code(std::errc::not_a_directory));
            }
            continue;  // created concurrently by someone else: leave its mode alone
        }
        // mkdir applies the umask; the folder must be exactly 0700.
        if (::chmod(it.c_str(), 0700) != 0) return std::unexpected(last_error());
    }
    return {};
}

std::expected<std::string, std::error_code> read_text_file(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
    std::string text;
    char buffer[8192];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            const std::error_code error(errno, std::generic_category());
            ::close(fd);
            return std::unexpected(error);
        }
        if (got == 0) break;
        text.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return text;
}

std::expected<std::string, std::error_code> read_regular_file(const std::filesystem::path& path,
                                                              std::size_t max_bytes) {
    const auto failed = [](int error) {
        return std::unexpected(std::error_code(error, std::generic_category()));
    };
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    if (fd.get() < 0) return failed(errno);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return failed(errno);
    if (S_ISDIR(st.st_mode)) return failed(EISDIR);
    if (!S_ISREG(st.st_mode)) return failed(EINVAL);
    if (static_cast<std::uintmax_t>(st.st_size) > max_bytes) return failed(EFBIG);
    // The size may change while it is read: never more than the cap is taken.
    std::string text(max_bytes + 1 > static_cast<std::size_t>(st.st_size)
                         ? static_cast<std::size_t>(st.st_size) + 1
                         : max_bytes + 1,
                     '\0');
    std::size_t have = 0;
    while (have <= max_bytes) {
        if (have == text.size()) text.resize(std::min(text.size() * 2, max_bytes + 1));
        const ssize_t got = ::read(fd.get(), text.data() + have, text.size() - have);
        if (got < 0) {
            if (errno == EINTR) continue;
            return failed(errno);
        }
        if (got == 0) break;
        have += static_cast<std::size_t>(got);
    }
    if (have > max_bytes) return failed(EFBIG);
    text.resize(have);
    return text;
}

}  // namespace ravlin::files
