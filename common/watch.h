// A one-value watch channel: the sender publishes a value, receivers read the latest one and can
// wait for the next change. Used for the upload worker's stop signal.
//
// The sender is move-only; destroying it (or `close`) closes the channel, which wakes every waiting
// receiver. Receivers are copyable; each copy tracks which version it has seen. All operations are
// thread-safe; only `WatchReceiver::wait_changed_for` blocks.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

namespace ravlin {

namespace watch_detail {
template <typename T>
struct State {
    explicit State(T initial) : value(std::move(initial)) {}
    std::mutex mutex;
    std::condition_variable changed;
    T value;
    std::uint64_t version = 0;
    bool closed = false;
    std::size_t receivers = 0;
};
}  // namespace watch_detail

template <typename T>
class WatchReceiver;

template <typename T>
class WatchSender {
  public:
    WatchSender(WatchSender&& other) noexcept : m_state(std::move(other.m_state)) {}
    WatchSender& operator=(WatchSender&& other) noexcept {
        if (this != &other) {
            close();
            m_state = std::move(other.m_state);
        }
        return *this;
    }
    WatchSender(const WatchSender&) = delete;
    WatchSender& operator=(const WatchSender&) = delete;
    ~WatchSender() { close(); }

    // Publishes `value`. False (value discarded) when no receiver is left.
    // NOLINTNEXTLINE(modernize-use-nodiscard): most senders have no use for a gone receiver
    bool send(T value) const {
        if (!m_state) return false;
        {
            std::lock_guard lock(m_state->mutex);
            if (m_state->receivers == 0) return false;
            m_state->value = std::move(value);
            ++m_state->version;
        }
        m_state->changed.notify_all();
        return true;
    }

    // Closes the channel; receivers see it closed once they have read the last value.
    void close() noexcept {
        if (!m_state) return;
        {
            std::lock_guard lock(m_state->mutex);
            m_state->closed = true;
        }
        m_state->changed.notify_all();
        m_state.reset();
    }

  private:
    explicit WatchSender(std::shared_ptr<watch_detail::State<T>> state)
        : m_state(std::move(state)) {}
    template <typename U>
    friend std::pair<WatchSender<U>, WatchReceiver<U>> watch_channel(U initial);

    std::shared_ptr<watch_detail::State<T>> m_state;
};

enum class WatchWait {
    Changed,  // a value this receiver has not seen was published
    Closed,   // the sender is gone and every published value has been seen
    TimedOut,
};

template <typename T>
// NOLINTNEXTLINE(cppcoreguidelines-special-member-functions): one operator= does both, by swap
class WatchReceiver {
  public:
    WatchReceiver(const WatchReceiver& other) : m_state(other.m_state), m_seen(other.m_seen) {
        retain();
    }
    WatchReceiver(WatchReceiver&& other) noexcept
        : m_state(std::move(other.m_state)), m_seen(other.m_seen) {}
    WatchReceiver& operator=(WatchReceiver other) noexcept {
        std::swap(m_state, other.m_state);
        std::swap(m_seen, other.m_seen);
        return *this;
    }
    ~WatchReceiver() {
        if (!m_state) return;
        std::lock_guard lock(m_state->mutex);
        --m_state->receivers;
    }

    // The latest value; marks it seen.
    T borrow_and_update() {
        std::lock_guard lock(m_state->mutex);
        m_seen = m_state->version;
        return m_state->value;
    }
    // The latest value, without marking it seen.
    [[nodiscard]] T borrow() const {
        std::lock_guard lock(m_state->mutex);
        return m_state->value;
    }
    [[nodiscard]] bool is_closed() const {
        std::lock_guard lock(m_state->mutex);
        return m_state->closed;
    }

    // Waits at most `timeout` for an unseen value or the close; does not mark the value seen.
    template <typename Rep, typename Period>
    WatchWait wait_changed_for(std::chrono::duration<Rep, Period> timeout) {
        std::unique_lock lock(m_state->mutex);
        const bool woke = m_state->changed.wait_for(
            lock, timeout, [&] { return m_state->version != m_seen || m_state->closed; });
        if (!woke) return WatchWait::TimedOut;
        return m_state->version != m_seen ? WatchWait::Changed : WatchWait::Closed;
    }

  private:
    explicit WatchReceiver(std::shared_ptr<watch_detail::State<T>> state)
        : m_state(std::move(state)) {
        retain();
    }
    void retain() {
        if (!m_state) return;
        std::lock_guard lock(m_state->mutex);
        ++m_state->receivers;
    }
    template <typename U>
    friend std::pair<WatchSender<U>, WatchReceiver<U>> watch_channel(U initial);

    std::shared_ptr<watch_detail::State<T>> m_state;
    std::uint64_t m_seen = 0;
};

template <typename T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch_channel(T initial) {
    auto state = std::make_shared<watch_detail::State<T>>(std::move(initial));
    return {WatchSender<T>(state), WatchReceiver<T>(state)};
}

// The upload worker's stop signal: true tells it to end once nothing is left to upload.
using UploadSignalSender = WatchSender<bool>;
using UploadSignalReceiver = WatchReceiver<bool>;

}  // namespace ravlin
