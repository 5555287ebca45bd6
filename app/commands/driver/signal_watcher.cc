/*
 * Turns SIGTERM, SIGINT and SIGHUP into a callback on a dedicated thread. The constructor blocks
 * the three signals in the calling thread, so threads started afterwards inherit the mask, and
 * then starts the thread. That thread collects the signals synchronously with sigtimedwait instead
 * of through a handler. The first signal is logged and passed to the callback; any later one
 * restores the default action and re-raises the signal.
 */
#include "app/commands/driver/signal_watcher.h"

#include <pthread.h>

#include <cerrno>
#include <csignal>
#include <ctime>

#include "common/log.h"
#include "common/log_targets.h"

namespace ravlin::commands {

namespace {

sigset_t exit_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    return set;
}

}  // namespace

SignalWatcher::SignalWatcher(std::function<void(int)> on_signal)
    : m_on_signal(std::move(on_signal)) {
    const sigset_t set = exit_signals();
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
    m_thread = std::thread([this] { run(); });
}

SignalWatcher::~SignalWatcher() {
    m_stop = true;
    if (m_thread.joinable()) m_thread.join();
}

void SignalWatcher::run() {
    ::pthread_setname_np(::pthread_self(), "signals");
    const sigset_t set = exit_signals();
    bool seen = false;
    while (!m_stop) {
        // Bounded waits, so the destructor's stop is seen without a signal of its own.
        const timespec wait{0, 100'000'000};
        const int signal = ::sigtimedwait(&set, nullptr, &wait);
        if (signal < 0) continue;  // EAGAIN (time-out) or EINTR
        // From the second signal on, the default disposition is restored and the signal is
        // unblocked in this thread, so raise delivers it here and its default action ends the
        // process.
        if (seen) {
            // The second one: the default action, now.
            ::signal(signal, SIG_DFL);
            sigset_t one;
            sigemptyset(&one);
            sigaddset(&one, signal);
            ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
            ::raise(signal);
            continue;
        }
        seen = true;
        try {
            log::logger(log::target::kCommands)
                .info("Received SIG{}, shutting down", sigabbrev_np(signal));
            if (m_on_signal) m_on_signal(signal);
        } catch (...) {
            log::logger(log::target::kCommands).error("Signal handling failed");
        }
    }
}

}  // namespace ravlin::commands
