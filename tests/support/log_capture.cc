/*
 * Sends the process's log to a capture sink for the lifetime of a LogCapture and checks texts for
 * secrets. Construction installs m_sink with the parsed filter, and destruction installs a null
 * sink, so nothing is kept after that.
 */
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/null_sink.h>

#include "common/log.h"

namespace ravlin::test {

LogCapture::LogCapture(std::string_view filter) {
    const auto parsed = log::Filter::parse(filter);
    EXPECT_TRUE(parsed.has_value()) << "bad log filter " << filter;
    // A bad filter fails the test but still captures with the default filter.
    log::set_sink_for_tests(m_sink, parsed.value_or(log::Filter::defaults()), false);
}

LogCapture::~LogCapture() {
    log::set_sink_for_tests(std::make_shared<spdlog::sinks::null_sink_mt>(),
                            log::Filter::defaults(), false);
}

void expect_no_secrets(const std::vector<std::string>& texts,
                       const std::vector<std::string>& secrets) {
    for (const auto& secret : secrets) {
        // A secret shorter than 4 characters is never reported.
        if (secret.size() < 4) {
            continue;
        }
        for (const auto& text : texts) {
            const auto at = text.find(secret);
            if (at == std::string::npos) {
                continue;
            }
            // Shown with the secret cut out, so the failure itself does not leak it.
            std::string shown = text;
            // Replaces every occurrence: "a KEY b KEY" with the secret "KEY" shows as "a <secret>
            // b <secret>". Each text gives one failure per secret.
            for (auto pos = at; pos != std::string::npos; pos = shown.find(secret, pos)) {
                shown.replace(pos, secret.size(), "<secret>");
            }
            ADD_FAILURE() << "a secret leaked into: " << shown;
        }
    }
}

}  // namespace ravlin::test
