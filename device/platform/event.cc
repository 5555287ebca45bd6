#include "device/platform/event.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace ravlin::device::platform {

Status Event::create(std::shared_ptr<Event>& out) {
    const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0) return {StatusCode::kOutOfMemory, std::string("eventfd: ") + std::strerror(errno)};
    out.reset(new Event(fd));
    return StatusCode::kOk;
}

Event::~Event() { ::close(m_fd); }

void Event::set() {
    const std::uint64_t one = 1;
    // Only fails when the counter would overflow, which cannot happen with try_reset draining it.
    [[maybe_unused]] const auto written = ::write(m_fd, &one, sizeof one);
}

bool Event::try_reset() {
    std::uint64_t value = 0;
    return ::read(m_fd, &value, sizeof value) == sizeof value;
}

WaitResult wait_any(Event& first, Event& second, std::optional<std::chrono::milliseconds> timeout) {
    pollfd fds[2] = {{first.fd(), POLLIN, 0}, {second.fd(), POLLIN, 0}};
    const int timeout_ms = timeout ? static_cast<int>(timeout->count()) : -1;
    for (;;) {
        const int ready = ::poll(fds, 2, timeout_ms);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return {std::nullopt, errno, false};
        }
        if (ready == 0) return {std::nullopt, 0, true};
        // The lowest signalled index wins and only it is reset, like a wait on several auto-reset
        // events. A lost race for the reset (another waiter) just waits again.
        if ((fds[0].revents & POLLIN) && first.try_reset()) return {0, 0, false};
        if ((fds[1].revents & POLLIN) && second.try_reset()) return {1, 0, false};
        if ((fds[0].revents | fds[1].revents) & (POLLERR | POLLNVAL)) {
            return {std::nullopt, EBADF, false};
        }
    }
}

}  // namespace ravlin::device::platform
