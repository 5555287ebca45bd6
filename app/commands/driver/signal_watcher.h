// SIGTERM, SIGINT and SIGHUP for the headless driver: blocked in every thread and taken by one
// waiting thread, which calls `on_signal` for the first one so the program leaves through its
// normal exit path; a later one ends the process as the signal's default action does (a shutdown
// that hangs can still be interrupted).
//
// Thread contract: construct it on the main thread before any other thread starts (threads
// inherit the blocked set). `on_signal` runs on the watcher's thread ("signals").
#pragma once

#include <atomic>
#include <functional>
#include <thread>

namespace ravlin::commands {

class SignalWatcher {
  public:
    explicit SignalWatcher(std::function<void(int signal)> on_signal);
    SignalWatcher(const SignalWatcher&) = delete;
    SignalWatcher& operator=(const SignalWatcher&) = delete;
    // Stops and joins the thread (within about 100 ms); the signals stay blocked.
    ~SignalWatcher();

  private:
    void run();

    std::function<void(int)> m_on_signal;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

}  // namespace ravlin::commands
