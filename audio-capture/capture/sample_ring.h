// Lock-free single-producer single-consumer ring of float samples between a stream thread and the
// capture thread. Fixed capacity, allocated once at creation; push and pop never allocate, lock
// or block.
//
// Hand-written: the packaged lock-free queues (Boost.Lockfree) are not among our dependencies.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <memory>
#include <new>
#include <span>
#include <utility>

namespace ravlin::capture {

class SampleRing {
    struct State {
        explicit State(std::size_t cap) : data(new float[cap]), capacity(cap) {}
        std::unique_ptr<float[]> data;
        std::size_t capacity;
        alignas(64) std::atomic<std::size_t> write{0};  // total samples ever pushed
        alignas(64) std::atomic<std::size_t> read{0};   // total samples ever popped
    };

  public:
    // The writing end; owned by one producer thread at a time.
    class Producer {
      public:
        // Copies as many whole frames of `frame` samples as fit; returns the samples taken.
        std::size_t push(std::span<const float> samples, std::size_t frame = 1) {
            State& s = *m_state;
            const std::size_t w = s.write.load(std::memory_order_relaxed);
            const std::size_t r = s.read.load(std::memory_order_acquire);
            std::size_t n = std::min(samples.size(), s.capacity - (w - r));
            if (frame > 1) n -= n % frame;
            copy_in(s, w, samples.data(), n);
            s.write.store(w + n, std::memory_order_release);
            return n;
        }

      private:
        friend class SampleRing;
        explicit Producer(std::shared_ptr<State> state) : m_state(std::move(state)) {}
        static void copy_in(State& s, std::size_t w, const float* src, std::size_t n) {
            const std::size_t at = w % s.capacity;
            const std::size_t first = std::min(n, s.capacity - at);
            std::copy_n(src, first, s.data.get() + at);
            std::copy_n(src + first, n - first, s.data.get());
        }
        std::shared_ptr<State> m_state;
    };

    // The reading end; owned by one consumer thread at a time.
    class Consumer {
      public:
        // Moves up to out.size() samples (whole frames of `frame`) out; returns how many.
        std::size_t pop(std::span<float> out, std::size_t frame = 1) {
            State& s = *m_state;
            const std::size_t r = s.read.load(std::memory_order_relaxed);
            const std::size_t w = s.write.load(std::memory_order_acquire);
            std::size_t n = std::min(out.size(), w - r);
            if (frame > 1) n -= n % frame;
            const std::size_t at = r % s.capacity;
            const std::size_t first = std::min(n, s.capacity - at);
            std::copy_n(s.data.get() + at, first, out.data());
            std::copy_n(s.data.get(), n - first, out.data() + first);
            s.read.store(r + n, std::memory_order_release);
            return n;
        }
        [[nodiscard]] std::size_t capacity() const { return m_state->capacity; }

      private:
        friend class SampleRing;
        explicit Consumer(std::shared_ptr<State> state) : m_state(std::move(state)) {}
        std::shared_ptr<State> m_state;
    };

    static std::pair<Producer, Consumer> create(std::size_t capacity) {
        auto state = std::make_shared<State>(std::max<std::size_t>(capacity, 1));
        return {Producer(state), Consumer(state)};
    }
};

}  // namespace ravlin::capture
