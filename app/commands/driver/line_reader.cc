/*
 * Splits a descriptor's bytes into lines for the headless driver. next() polls the input together
 * with a non-blocking wake-up pipe, appends each read to a buffer and cuts lines at '\n'. A line
 * past the cap switches to skipping: its bytes are dropped as they arrive and only a TooLong
 * result is returned. wake() sets an atomic flag and writes to the pipe, so a blocked poll returns
 * and every later call sees the flag.
 */
#include "app/commands/driver/line_reader.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <utility>

namespace ravlin::commands {

namespace {
constexpr std::size_t kReadSize = std::size_t{64} * 1024;
}

std::expected<LineReader, std::string> LineReader::open(int fd, std::size_t max_line) {
    int wake[2];
    if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        return std::unexpected(std::string("wake-up pipe: ") + std::strerror(errno));
    }
    return LineReader(fd, max_line, wake[0], wake[1]);
}

LineReader::LineReader(int fd, std::size_t max_line, int wake_read, int wake_write)
    : m_fd(fd), m_max_line(max_line), m_wake_read(wake_read), m_wake_write(wake_write) {}

// The pipe ends move over and the source's become -1, so the moved-from destructor closes nothing.
LineReader::LineReader(LineReader&& other) noexcept
    : m_fd(other.m_fd),
      m_max_line(other.m_max_line),
      m_wake_read(std::exchange(other.m_wake_read, -1)),
      m_wake_write(std::exchange(other.m_wake_write, -1)),
      m_buffer(std::move(other.m_buffer)),
      m_scanned(other.m_scanned),
      m_skipping(other.m_skipping),
      m_eof(other.m_eof),
      m_woken(other.m_woken.load()) {}

LineReader::~LineReader() {
    if (m_wake_read >= 0) ::close(m_wake_read);
    if (m_wake_write >= 0) ::close(m_wake_write);
}

void LineReader::wake() {
    m_woken = true;
    const char byte = 1;
    (void)!::write(m_wake_write, &byte, 1);  // a full pipe is already awake
}

LineReader::Next LineReader::next() {
    for (;;) {
        if (m_woken) return {Kind::End, {}};
        // The search starts at m_scanned, so bytes already checked are not scanned again.
        if (const auto end = m_buffer.find('\n', m_scanned); end != std::string::npos) {
            // With a cap of 8, "12345678\n" has end 8 and is kept, while "123456789\n" has end 9
            // and is TooLong.
            const bool too_long = m_skipping || end > m_max_line;
            std::string line = too_long ? std::string() : m_buffer.substr(0, end);
            m_buffer.erase(0, end + 1);
            m_scanned = 0;
            m_skipping = false;
            if (too_long) return {Kind::TooLong, {}};
            return {Kind::Line, std::move(line)};
        }
        if (m_skipping || m_buffer.size() > m_max_line) {
            // Only the part after the next line end is worth keeping, and none of it is here.
            m_skipping = true;
            m_buffer.clear();
        }
        m_scanned = m_buffer.size();
        // A last line without a line end is returned whole; the next call finds the buffer empty
        // and answers End.
        if (m_eof) {
            if (m_skipping) {
                m_skipping = false;
                return {Kind::TooLong, {}};
            }
            if (m_buffer.empty()) return {Kind::End, {}};
            m_scanned = 0;
            return {Kind::Line, std::exchange(m_buffer, {})};
        }

        pollfd fds[2] = {{m_fd, POLLIN, 0}, {m_wake_read, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return {Kind::End, {}};
        }
        // A wake-up byte ends the reading even when input is also readable.
        if (fds[1].revents != 0) return {Kind::End, {}};
        if (fds[0].revents == 0) continue;
        const std::size_t had = m_buffer.size();
        m_buffer.resize(had + kReadSize);
        const ssize_t n = ::read(m_fd, m_buffer.data() + had, kReadSize);
        // The buffer grows by kReadSize, then shrinks back to the bytes actually read.
        m_buffer.resize(had + (n > 0 ? static_cast<std::size_t>(n) : 0));
        if (n == 0) m_eof = true;
        // EINTR and EAGAIN retry; any other read error ends the input as EOF does.
        if (n < 0 && errno != EINTR && errno != EAGAIN) m_eof = true;
    }
}

}  // namespace ravlin::commands
