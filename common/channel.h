// Multi-producer single-consumer channels: an unbounded one for events and a bounded one for
// back-pressure.
//
// Senders are copyable; a copy is another handle on the same channel. The receiver sees the end
// (recv() -> nullopt, try_recv() -> Disconnected) exactly when every sender has been destroyed and
// every item queued before that has been received. Dropping the receiver makes later sends fail and
// wakes senders blocked on a full bounded channel.
//
// Every operation is thread-safe. Only Receiver::recv, Receiver::recv_for and BoundedSender::send
// block; Sender::send and BoundedSender::try_send never do. Items still queued when the receiver is
// dropped are destroyed with the last handle.
//
// Hand-written: no packaged library here has this exact end-of-stream rule with value hand-back.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

namespace ravlin {

// Why a non-blocking send handed the value back.
enum class TrySendReason {
    Full,          // the bounded channel holds its capacity; the caller keeps the value
    Disconnected,  // the receiver is gone; nothing will ever be received
};

constexpr std::string_view to_string(TrySendReason reason) {
    return reason == TrySendReason::Full ? "full" : "disconnected";
}

template <typename T>
struct TrySendError {
    TrySendReason reason;
    T value;  // the value that was not sent
};

// Why a receive returned no value.
enum class RecvError {
    Empty,         // nothing queued now (or within the wait); senders remain
    Disconnected,  // every sender is gone and the queue is drained
};

constexpr std::string_view to_string(RecvError error) {
    return error == RecvError::Empty ? "empty" : "disconnected";
}

namespace channel_detail {

template <typename T>
struct State {
    explicit State(std::size_t cap) : capacity(cap) {}

    std::mutex mutex;
    std::condition_variable readable;  // an item arrived or the last sender left
    std::condition_variable writable;  // room appeared or the receiver left
    std::deque<T> queue;
    std::size_t capacity;  // 0: unbounded
    std::size_t senders = 1;
    bool receiver_alive = true;
};

// Shared sender bookkeeping: copies count as senders, the last one out wakes the receiver.
template <typename T>
class SenderBase {
  public:
    SenderBase(const SenderBase& other) : m_state(other.m_state) { retain(); }
    SenderBase(SenderBase&& other) noexcept : m_state(std::move(other.m_state)) {}
    SenderBase& operator=(const SenderBase& other) {
        if (this != &other) {
            release();
            m_state = other.m_state;
            retain();
        }
        return *this;
    }
    SenderBase& operator=(SenderBase&& other) noexcept {
        if (this != &other) {
            release();
            m_state = std::move(other.m_state);
        }
        return *this;
    }
    ~SenderBase() { release(); }

    // True while a receiver exists.
    [[nodiscard]] bool is_connected() const {
        if (!m_state) return false;
        std::lock_guard lock(m_state->mutex);
        return m_state->receiver_alive;
    }

  protected:
    explicit SenderBase(std::shared_ptr<State<T>> state) : m_state(std::move(state)) {}

    void retain() {
        if (!m_state) return;
        std::lock_guard lock(m_state->mutex);
        ++m_state->senders;
    }
    void release() noexcept {
        if (!m_state) return;
        bool last = false;
        {
            std::lock_guard lock(m_state->mutex);
            last = --m_state->senders == 0;
        }
        if (last) m_state->readable.notify_all();
        m_state.reset();
    }

    std::shared_ptr<State<T>> m_state;
};

}  // namespace channel_detail

template <typename T>
class Receiver;

// Sending end of an unbounded channel. A moved-from sender is disconnected.
template <typename T>
class Sender : public channel_detail::SenderBase<T> {
  public:
    // Queues the value; false (value dropped) when the receiver is gone. Never blocks.
    // NOLINTNEXTLINE(modernize-use-nodiscard): most senders have no use for a gone receiver
    bool send(T value) const {
        auto& state = this->m_state;
        if (!state) return false;
        {
            std::lock_guard lock(state->mutex);
            if (!state->receiver_alive) return false;
            state->queue.push_back(std::move(value));
        }
        state->readable.notify_one();
        return true;
    }

  private:
    explicit Sender(std::shared_ptr<channel_detail::State<T>> state)
        : channel_detail::SenderBase<T>(std::move(state)) {}
    template <typename U>
    friend std::pair<Sender<U>, Receiver<U>> unbounded_channel();
};

// Sending end of a bounded channel. A moved-from sender is disconnected.
template <typename T>
class BoundedSender : public channel_detail::SenderBase<T> {
  public:
    // Queues the value if there is room; otherwise hands it back with the reason. Never blocks.
    std::expected<void, TrySendError<T>> try_send(T&& value) const {
        auto& state = this->m_state;
        if (!state) {
            return std::unexpected(TrySendError<T>{TrySendReason::Disconnected, std::move(value)});
        }
        {
            std::lock_guard lock(state->mutex);
            if (!state->receiver_alive) {
                return std::unexpected(
                    TrySendError<T>{TrySendReason::Disconnected, std::move(value)});
            }
            if (state->queue.size() >= state->capacity) {
                return std::unexpected(TrySendError<T>{TrySendReason::Full, std::move(value)});
            }
            state->queue.push_back(std::move(value));
        }
        state->readable.notify_one();
        return {};
    }

    // Blocks until there is room, then queues the value; hands it back when the receiver is gone.
    // NOLINTNEXTLINE(modernize-use-nodiscard): most senders have no use for a gone receiver
    std::expected<void, T> send(T value) const {
        auto& state = this->m_state;
        if (!state) return std::unexpected(std::move(value));
        {
            std::unique_lock lock(state->mutex);
            state->writable.wait(lock, [&] {
                return !state->receiver_alive || state->queue.size() < state->capacity;
            });
            if (!state->receiver_alive) return std::unexpected(std::move(value));
            state->queue.push_back(std::move(value));
        }
        state->readable.notify_one();
        return {};
    }

  private:
    explicit BoundedSender(std::shared_ptr<channel_detail::State<T>> state)
        : channel_detail::SenderBase<T>(std::move(state)) {}
    template <typename U>
    friend std::pair<BoundedSender<U>, Receiver<U>> bounded_channel(std::size_t capacity);
};

// Receiving end; move-only. One thread receives at a time.
template <typename T>
class Receiver {
  public:
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            disconnect();
            m_state = std::move(other.m_state);
        }
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { disconnect(); }

    // Blocks for the next item; nullopt once every sender is gone and the queue is drained.
    std::optional<T> recv() {
        if (!m_state) return std::nullopt;
        std::unique_lock lock(m_state->mutex);
        m_state->readable.wait(lock,
                               [&] { return !m_state->queue.empty() || m_state->senders == 0; });
        if (m_state->queue.empty()) return std::nullopt;
        return pop(lock);
    }

    // The next item if one is queued. Never blocks.
    std::expected<T, RecvError> try_recv() {
        if (!m_state) return std::unexpected(RecvError::Disconnected);
        std::unique_lock lock(m_state->mutex);
        if (m_state->queue.empty()) {
            return std::unexpected(m_state->senders == 0 ? RecvError::Disconnected
                                                         : RecvError::Empty);
        }
        return pop(lock);
    }

    // Like recv(), but waits at most `timeout`; Empty when it passed with nothing queued.
    template <typename Rep, typename Period>
    std::expected<T, RecvError> recv_for(std::chrono::duration<Rep, Period> timeout) {
        if (!m_state) return std::unexpected(RecvError::Disconnected);
        std::unique_lock lock(m_state->mutex);
        m_state->readable.wait_for(
            lock, timeout, [&] { return !m_state->queue.empty() || m_state->senders == 0; });
        if (m_state->queue.empty()) {
            return std::unexpected(m_state->senders == 0 ? RecvError::Disconnected
                                                         : RecvError::Empty);
        }
        return pop(lock);
    }

  private:
    explicit Receiver(std::shared_ptr<channel_detail::State<T>> state)
        : m_state(std::move(state)) {}

    T pop(std::unique_lock<std::mutex>& lock) {
        T value = std::move(m_state->queue.front());
        m_state->queue.pop_front();
        lock.unlock();
        m_state->writable.notify_one();
        return value;
    }

    void disconnect() noexcept {
        if (!m_state) return;
        {
            std::lock_guard lock(m_state->mutex);
            m_state->receiver_alive = false;
        }
        m_state->writable.notify_all();
        m_state.reset();
    }

    std::shared_ptr<channel_detail::State<T>> m_state;

    template <typename U>
    friend std::pair<Sender<U>, Receiver<U>> unbounded_channel();
    template <typename U>
    friend std::pair<BoundedSender<U>, Receiver<U>> bounded_channel(std::size_t capacity);
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> unbounded_channel() {
    auto state = std::make_shared<channel_detail::State<T>>(0);
    return {Sender<T>(state), Receiver<T>(state)};
}

// capacity 0 is treated as 1: a channel that can never hold an item would block every send.
template <typename T>
std::pair<BoundedSender<T>, Receiver<T>> bounded_channel(std::size_t capacity) {
    auto state = std::make_shared<channel_detail::State<T>>(capacity == 0 ? 1 : capacity);
    return {BoundedSender<T>(state), Receiver<T>(state)};
}

}  // namespace ravlin
