// A microphone as a sound card delivers it: a PulseAudio pipe source (PulseDaemonOptions
// pipe_source_name, one channel) fed a 440 Hz tone of amplitude 0.5 in 10 ms packets at real-time
// pace, so chunk boundaries follow the wall clock (the daemon's sine source renders 2 s ahead).
// The writes keep absolute deadlines: a late wake-up is caught up, not stretching the tone.
#pragma once

#include <atomic>
#include <filesystem>
#include <thread>

#include "tests/support/pulse_daemon.h"

namespace ravlin::test {

inline constexpr const char* kPipeMic = "ravlin_pipe_mic";

// `options` with the sine microphone replaced by the mono pipe source kPipeMic.
PulseDaemonOptions with_pipe_microphone(PulseDaemonOptions options = {});

class PipeTone {
  public:
    explicit PipeTone(const std::filesystem::path& fifo);
    ~PipeTone();
    PipeTone(const PipeTone&) = delete;
    PipeTone& operator=(const PipeTone&) = delete;
    [[nodiscard]] bool open() const { return m_fd >= 0; }

  private:
    int m_fd = -1;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

}  // namespace ravlin::test
