/*
 * Sets up a daemon option set whose microphone is a mono pipe source, and feeds that pipe from a
 * background thread. The thread writes a 440 Hz tone in 480-frame packets on a fixed 10 ms
 * schedule until the object is destroyed. The destructor raises the stop flag, joins the thread,
 * and only then closes the descriptor the thread writes to.
 */
#include "tests/support/pipe_tone.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <vector>

#include "tests/support/tone.h"

namespace ravlin::test {

PulseDaemonOptions with_pipe_microphone(PulseDaemonOptions options) {
    options.mic_sine_hz = 0;
    options.pipe_source_name = kPipeMic;
    options.pipe_channels = 1;
    return options;
}

PipeTone::PipeTone(const std::filesystem::path& fifo)
    : m_fd(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) {
    // A non-blocking write-only open of a FIFO fails when no reader has it open. In that case
    // open() reports false and no thread is started.
    if (m_fd < 0) return;
    m_thread = std::thread([this] {
        ::pthread_setname_np(::pthread_self(), "test-pipe-tone");
        constexpr std::size_t kPacketFrames = 480;
        std::size_t start = 0;  // within the second: 440 Hz repeats every second
        auto next = std::chrono::steady_clock::now();
        while (!m_stop) {
            const auto packet = tone(kPacketFrames, {440}, 0.5, 48000, start);
            // 480 frames every 10 ms is 48000 frames per second, so the offset wraps once a second
            // and returns to 0 after 100 packets.
            start = (start + kPacketFrames) % 48000;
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
