// The microphone of the driver's end-to-end tests: a PulseAudio pipe source fed a 440 Hz tone in
// 10 ms packets at real-time pace, so chunk boundaries follow the wall clock.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <numbers>
#include <thread>
#include <vector>

namespace ravlin::test {

class PipeTone {
  public:
    explicit PipeTone(const std::filesystem::path& fifo)
        : m_fd(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) {
        if (m_fd >= 0) m_thread = std::thread([this] { run(); });
    }
    ~PipeTone() {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
        if (m_fd >= 0) ::close(m_fd);
    }
    bool open() const { return m_fd >= 0; }

  private:
    void run() {
        std::vector<float> packet(480);
        std::uint64_t frame = 0;
        auto next = std::chrono::steady_clock::now();
        while (!m_stop) {
            for (auto& s : packet)
                s = static_cast<float>(
                    0.5 * std::sin(2 * std::numbers::pi * 440.0 * double(frame++ % 48000) / 48000));
            (void)!::write(m_fd, packet.data(), packet.size() * sizeof(float));
            next += std::chrono::milliseconds(10);
            std::this_thread::sleep_until(next);
        }
    }
    int m_fd;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

}  // namespace ravlin::test
