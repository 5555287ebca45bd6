#pragma once
// Automatically resetting events and a wait on two of them (an eventfd each).
// Thread: set() from any thread, including sound-server callbacks (one write, never blocks);
// wait_any() from the one thread that owns the wait.

#include <array>
#include <chrono>
#include <memory>
#include <optional>

#include "device/platform/status.h"

namespace ravlin::device::platform {

class Event {
  public:
    /// A new event, not signalled. Fails with kOutOfMemory (and the errno text) when no
    /// descriptor is left.
    static Status create(std::shared_ptr<Event>& out);

    ~Event();
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    /// Signals the event; the next wait that sees it resets it. Signalling twice before a wait
    /// wakes it once.
    void set();
    /// Resets without waiting; true when it was signalled.
    bool try_reset();

    [[nodiscard]] int fd() const { return m_fd; }

  private:
    explicit Event(int fd) : m_fd(fd) {}
    int m_fd;
};

/// Result of a wait: which event fired (its index, the lowest when several did), or a failure
/// whose errno is given.
struct WaitResult {
    std::optional<std::size_t> index;
    int error = 0;  // errno of a failed wait; 0 otherwise
    bool timed_out = false;
};

/// Waits until one of the two events is signalled and resets that one only. No time-out when
/// timeout is empty. Blocks the calling thread.
WaitResult wait_any(Event& first, Event& second,
                    std::optional<std::chrono::milliseconds> timeout = std::nullopt);

}  // namespace ravlin::device::platform
