// A call that must answer, run so that a hang fails the test at once: for code that could block
// where no one can call it back (a read of a FIFO) or run away (a read of an endless device).
// Header-only.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <thread>

namespace ravlin::test {

// Runs `call` on a thread of its own and waits up to `bound` for it. A call still running then
// ends the test program (exit status 1, `what` on standard error): a thread stuck in a system call
// can neither be stopped nor left to the test's time-out. The bound only catches a hang; it is
// no measure of speed.
inline void call_within(std::chrono::seconds bound, const char* what, std::function<void()> call) {
    auto done = std::make_shared<std::promise<void>>();
    auto answered = done->get_future();
    std::thread([call = std::move(call), done] {
        call();
        done->set_value();
    }).detach();
    if (answered.wait_for(bound) != std::future_status::ready) {
        std::fprintf(stderr, "%s did not answer within %lld s\n", what,
                     static_cast<long long>(bound.count()));
        std::_Exit(1);
    }
}

}  // namespace ravlin::test
