/*
 * Reads the whole file with POSIX open and read in 8192-byte pieces until read returns 0, and
 * retries a read that a signal interrupted. Any other failure closes the descriptor and returns
 * errno as a generic error code.
 */
#include "app/text_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace ravlin::app {

std::expected<std::string, std::error_code> read_text_file(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
    std::string text;
    char buffer[8192];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            // errno is copied before close, because close can overwrite it.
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

}  // namespace ravlin::app
