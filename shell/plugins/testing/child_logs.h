// Test programs: log lines go to standard error, so standard output carries only the program's
// report to the test.
#pragma once

#include <spdlog/sinks/stdout_sinks.h>

#include <memory>

#include "common/log.h"

namespace ravlin::fw::plugins::testing {

inline void logs_to_stderr() {
    log::set_sink_for_tests(std::make_shared<spdlog::sinks::stderr_sink_mt>(),
                            log::Filter::defaults(), false);
}

}  // namespace ravlin::fw::plugins::testing
