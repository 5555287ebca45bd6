/*
 * Joins a stopped recording's chunk files into one session file. concat_chunk_files lists the
 * chunk folder and keeps the names chunk_index_of accepts, then sorts them by index. For each one
 * it reads the whole file with read_whole, asks the MP3 probe where the last whole frame ends and
 * appends that prefix with write_all. FileHandle closes each descriptor on return, and
 * RemoveUnlessKept deletes the session file on any later return unless keep() was called first,
 * which happens only after the file and its folder are synced. is_no_audio recognises the
 * Recording error the join gives when no chunk yields a sample.
 */
#include "app/upload/concat.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <span>
#include <string>

#include "audio-capture/encoding/mp3_probe.h"
#include "common/log.h"
#include "common/log_targets.h"
#include "common/utf8.h"

namespace ravlin::app {
namespace {

constexpr std::string_view kTarget = log::target::kUpload;

// is_no_audio compares against this exact text, so editing it changes both the error message and
// how callers recognise it.
constexpr std::string_view kNoAudio = "No audio was recorded: no MP3 chunk to concatenate";

// Reads errno at the moment of the call, so it must run straight after the failing system call,
// before anything else can overwrite errno.
std::error_code last_error() { return {errno, std::generic_category()}; }

// Closes the descriptor on every exit path.
class FileHandle {
  public:
    // Takes the raw result of ::open, including -1 after a failure; the destructor skips negative
    // values, so a call can be wrapped before it is checked.
    explicit FileHandle(int fd) : m_fd(fd) {}
    ~FileHandle() {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    // Copying is deleted so that two handles never close the same descriptor.
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    [[nodiscard]] int get() const { return m_fd; }

  private:
    int m_fd;
};

// Reads in 64 KiB pieces until read returns 0 and restarts reads interrupted by a signal. The
// fstat size only sizes the reservation, so a file whose size changes meanwhile is still read to
// its end.
std::expected<std::vector<std::uint8_t>, std::error_code> read_whole(
    const std::filesystem::path& path) {
    FileHandle file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.get() < 0) {
        return std::unexpected(last_error());
    }
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) {
        return std::unexpected(last_error());
    }
    std::vector<std::uint8_t> bytes;
    // Clamping at 0 before the cast keeps a negative off_t from becoming a huge unsigned
    // reservation.
    bytes.reserve(static_cast<size_t>(std::max<off_t>(info.st_size, 0)));
    std::uint8_t buffer[1 << 16];
    for (;;) {
        const ssize_t got = ::read(file.get(), buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::unexpected(last_error());
        }
        if (got == 0) {
            break;
        }
        bytes.insert(bytes.end(), buffer, buffer + got);
    }
    return bytes;
}

// Removes the session file when the join fails after creating it, so that no partial file is
// left: on a full disk it would hold the space that was free, and each retried stop another.
class RemoveUnlessKept {
  public:
    // Stores a reference, not a copy, so the path must outlive the guard; here it is the caller's
    // session_file argument.
    explicit RemoveUnlessKept(const std::filesystem::path& path) : m_path(path) {}
    ~RemoveUnlessKept() {
        if (!m_kept) {
            std::error_code ignored;
            // The error_code overload keeps the destructor from throwing; a failed removal is
            // dropped silently.
            std::filesystem::remove(m_path, ignored);
        }
    }
    RemoveUnlessKept(const RemoveUnlessKept&) = delete;
    RemoveUnlessKept& operator=(const RemoveUnlessKept&) = delete;
    void keep() { m_kept = true; }

  private:
    const std::filesystem::path& m_path;
    bool m_kept = false;
};

// A write may take fewer bytes than asked, so the span advances by what was written and the loop
// repeats. For example, 1000 bytes written as 600 and then 400 take two calls.
std::expected<void, std::error_code> write_all(int fd, std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        const ssize_t put = ::write(fd, bytes.data(), bytes.size());
        if (put < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::unexpected(last_error());
        }
        bytes = bytes.subspan(static_cast<size_t>(put));
    }
    return {};
}

}  // namespace

// Example: "chunk_0042.mp3" gives digits "0042" and index 42, while "chunk_4294967296.mp3" is
// refused on its last digit.
std::optional<std::uint32_t> chunk_index_of(std::string_view name) {
    constexpr std::string_view kPrefix = "chunk_";
    constexpr std::string_view kSuffix = ".mp3";
    // The length check keeps the substr length below from going negative when prefix and suffix
    // together are longer than the name.
    if (!name.starts_with(kPrefix) || !name.ends_with(kSuffix) ||
        name.size() < kPrefix.size() + kSuffix.size()) {
        return std::nullopt;
    }
    std::string_view digits =
        name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
    // Only one '+' is stripped, so "chunk_++1.mp3" fails the digit check below.
    if (digits.starts_with('+')) {
        digits.remove_prefix(1);
    }
    if (digits.empty()) {
        return std::nullopt;
    }
    // The sum is kept in 64 bits and checked after every digit; before each multiply it is at most
    // 0xffffffff, so ×10 + 9 cannot wrap.
    std::uint64_t value = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        if (value > 0xffffffffull) {
            return std::nullopt;
        }
    }
    return static_cast<std::uint32_t>(value);
}

bool is_no_audio(const AppError& error) {
    const std::string* text = error.text();
    // Both kind and exact text must match, so a Recording error with any other text is not no
    // audio.
    return error.kind() == AppError::Kind::Recording && text && *text == kNoAudio;
}

std::expected<ConcatResult, AppError> concat_chunk_files(
    const std::filesystem::path& chunks_dir, const std::filesystem::path& session_file) {
    auto& log = ravlin::log::logger(kTarget);

    // The whole listing is collected and sorted before the session file is touched, so a listing
    // error creates nothing.
    std::vector<std::pair<std::uint32_t, std::filesystem::path>> chunks;
    std::error_code error;
    std::filesystem::directory_iterator it(chunks_dir, error);
    if (error) {
        return std::unexpected(AppError::io(error));
    }
    // increment(error) sets error instead of throwing. It is checked at the top of the next pass
    // and again after the loop, so a failure that ends the loop is still reported.
    for (const std::filesystem::directory_iterator end; it != end; it.increment(error)) {
        if (error) {
            return std::unexpected(AppError::io(error));
        }
        const std::string name = it->path().filename().string();
        // Names that are not valid UTF-8 are skipped like any other non-chunk name, without an
        // error.
        if (!is_valid_utf8(name)) {
            continue;
        }
        if (const auto index = chunk_index_of(name)) {
            chunks.emplace_back(*index, it->path());
        }
    }
    if (error) {
        return std::unexpected(AppError::io(error));
    }
    // Sorts on the index only, so "chunk_5.mp3" and "chunk_0005.mp3" both stay, in listing order.
    std::ranges::stable_sort(chunks,
                             [](const auto& a, const auto& b) { return a.first < b.first; });
    // This is checked before the open, so with no chunk names an existing session file is left
    // untouched.
    if (chunks.empty()) {
        return std::unexpected(AppError::recording(std::string(kNoAudio)));
    }

    // O_TRUNC empties any earlier attempt's file; the 0600 mode applies only when the file is
    // created here.
    FileHandle out(::open(session_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (out.get() < 0) {
        return std::unexpected(AppError::io(last_error()));
    }
    // Made right after a successful open, so every failure return from here on removes the file,
    // including an old one just truncated.
    RemoveUnlessKept partial(session_file);

    ConcatResult result{session_file, {}, {}};
    std::uint64_t samples = 0;
    for (const auto& [index, path] : chunks) {
        auto bytes = read_whole(path);
        if (!bytes) {
            return std::unexpected(AppError::io(bytes.error()));
        }
        // end is the offset just past the last whole frame and samples the count in those frames.
        // A chunk with no whole frame can still pass with end 0 and samples 0, and is then
        // included with 0 samples.
        const auto probe = capture::probe_mp3(*bytes);
        if (!probe) {
            log.warn("Chunk {} is not valid MP3, left out of the session file", index);
            // left_out records the chunk's full byte size, not a sample count.
            result.left_out.emplace_back(index, bytes->size());
            continue;
        }
        // A kill during a chunk write can leave part of a frame at its end: the decoders would
        // stumble over it at the seam with the next chunk.
        if (probe->end < bytes->size()) {
            log.warn("Chunk {} ends inside a frame: its last {} bytes are left out", index,
                     bytes->size() - probe->end);
        }
        const auto whole = std::span<const std::uint8_t>(*bytes).first(probe->end);
        if (auto written = write_all(out.get(), whole); !written) {
            return std::unexpected(AppError::io(written.error()));
        }
        result.included.emplace_back(index, probe->samples);
        samples += probe->samples;
    }
    // Files that hold no frame (a kill as the first one was made) are no audio: a session file
    // without a frame could be neither played nor uploaded.
    if (samples == 0) {
        return std::unexpected(AppError::recording(std::string(kNoAudio)));
    }

    if (::fsync(out.get()) != 0) {
        return std::unexpected(AppError::io(last_error()));
    }
    // The folder entry too, for a file created just now.
    const auto folder =
        session_file.has_parent_path() ? session_file.parent_path() : std::filesystem::path(".");
    // A session path with no folder part syncs the working directory.
    FileHandle dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // The second call runs only if the open succeeded, so errno comes from whichever call failed.
    if (dir.get() < 0 || ::fsync(dir.get()) != 0) {
        return std::unexpected(AppError::io(last_error()));
    }
    struct stat info {};
    // fstat is used only for the byte count in the log line.
    if (::fstat(out.get(), &info) != 0) {
        return std::unexpected(AppError::io(last_error()));
    }
    log.info("Concatenated {} chunks into {} ({} bytes)", result.included.size(),
             session_file.string(), static_cast<std::uint64_t>(info.st_size));
    // Reached only after both syncs succeed, so a kept file is always complete on disk.
    partial.keep();
    return result;
}

}  // namespace ravlin::app
