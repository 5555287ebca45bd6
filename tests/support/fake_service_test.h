// A base fixture for tests against the fake web service: starts a FakeService on loopback with
// the log captured, and at the end checks that none of the service's secrets, nor the test's
// own (secrets()), reached a log line, those before a restart_logs() included. Link
// ravlin_test_support and ravlin_fake_service.
//
//   class MyTest : public ravlin::test::FakeServiceTest {
//       std::vector<std::string> secrets() const override { return {kRefresh}; }
//   };
//   TEST_F(MyTest, X) { service().script(Endpoint::Refresh, answer(401, "no")); ... }
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "tests/fake_service/fake_service.h"
#include "tests/support/log_capture.h"

namespace ravlin::test {

// A scripted reply: `status` with `body`, at once.
inline fake_service::Fault answer(int status, std::string body) {
    return fake_service::Fault{fake_service::Fault::Kind::Answer, status, std::move(body),
                               std::chrono::milliseconds(0)};
}

class FakeServiceTest : public ::testing::Test {
  protected:
    // The options the service starts with; override to change them.
    [[nodiscard]] virtual fake_service::Options service_options() const { return {}; }
    // Further texts that must not reach the log.
    [[nodiscard]] virtual std::vector<std::string> secrets() const { return {}; }

    void SetUp() override {
        m_logs = std::make_unique<LogCapture>("debug");
        m_service = fake_service::FakeService::start(service_options());
        ASSERT_NE(m_service, nullptr) << "the fake service could not bind 127.0.0.1";
    }
    void TearDown() override {
        if (m_service == nullptr) return;
        auto lines = m_logs->lines();
        lines.insert(lines.end(), m_earlier_lines.begin(), m_earlier_lines.end());
        expect_no_known_secrets(lines);
    }

    // Fails the test for every secret of the service (this one and earlier ones) or of secrets()
    // found in `texts`: for texts the code keeps elsewhere than the log, such as stored errors.
    void expect_no_known_secrets(const std::vector<std::string>& texts) {
        auto all = m_service->issued_secrets();
        all.insert(all.end(), m_earlier_secrets.begin(), m_earlier_secrets.end());
        const auto own = secrets();
        all.insert(all.end(), own.begin(), own.end());
        expect_no_secrets(texts, all);
    }

    // A fresh log capture (logs() starts empty); the lines before it are still checked.
    void restart_logs() {
        const auto lines = m_logs->lines();
        m_earlier_lines.insert(m_earlier_lines.end(), lines.begin(), lines.end());
        m_logs.reset();  // one capture at a time
        m_logs = std::make_unique<LogCapture>("debug");
    }

    // A fresh service (new port, nothing seeded); the old one's secrets are still checked.
    void restart_service(const fake_service::Options& options) {
        const auto issued = m_service->issued_secrets();
        m_earlier_secrets.insert(m_earlier_secrets.end(), issued.begin(), issued.end());
        m_service->stop();
        m_service = fake_service::FakeService::start(options);
        ASSERT_NE(m_service, nullptr) << "the fake service could not bind 127.0.0.1";
    }

    fake_service::FakeService& service() { return *m_service; }
    [[nodiscard]] std::string base_url() const { return m_service->base_url(); }
    LogCapture& logs() { return *m_logs; }

  private:
    std::unique_ptr<LogCapture> m_logs;
    std::unique_ptr<fake_service::FakeService> m_service;
    std::vector<std::string> m_earlier_secrets;
    std::vector<std::string> m_earlier_lines;
};

}  // namespace ravlin::test
