#include "tests/support/pipe_tone.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <numbers>
#include <vector>

namespace ravlin::test {

PulseDaemonOptions with_pipe_microphone(PulseDaemonOptions options) {
    options.mic_sine_hz = 0;
    options.pipe_source_name = kPipeMic;
    options.pipe_channels = 1;
    return options;
}

PipeTone::PipeTone(const std::filesystem::path& fifo)
    : m_fd(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) {
    if (m_fd < 0) return;
    m_thread = std::thread([this] {
        ::pthread_setname_np(::pthread_self(), "test-pipe-tone");
        std::vector<float> packet(480);
        std::uint64_t frame = 0;
        auto next = std::chrono::steady_clock::now();
        while (!m_stop) {
            for (auto& s : packet) {
                s = static_cast<float>(
                    0.5 * std::sin(2 * std::numbers::pi * 440.0 * double(frame++ % 48000) / 48000));
            }
            // A full pipe (the source not reading) drops the packet, as a card overruns.
            (void)!::write(m_fd, packet.data(), packet.size() * sizeof(float));
            next += std::chrono::milliseconds(10);
            std::this_thread::sleep_until(next);
        }
    });
}

PipeTone::~PipeTone() {
    m_stop = true;
    if (m_thread.joinable()) m_thread.join();
    if (m_fd >= 0) ::close(m_fd);
}

}  // namespace ravlin::test
