// A base fixture for command tests against the fake web service: starts the service and a
// command harness whose account, auth and upload services are all at its address, each request
// bounded by `connect` and `total`. Link ravlin_commands and ravlin_fake_service.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "app/commands/testing/command_harness.h"
#include "tests/fake_service/fake_service.h"

namespace ravlin::commands::testing {

class FakeServiceCommandTest : public ::testing::Test {
  protected:
    FakeServiceCommandTest(std::chrono::seconds connect, std::chrono::seconds total)
        : m_connect(connect), m_total(total) {}

    void SetUp() override {
        service = fake_service::FakeService::start();
        ASSERT_TRUE(service);
        harness = harness_for_service(service->base_url(), m_connect, m_total);
        ASSERT_TRUE(harness->state);
    }

    std::unique_ptr<fake_service::FakeService> service;
    std::unique_ptr<CommandHarness> harness;

  private:
    std::chrono::seconds m_connect;
    std::chrono::seconds m_total;
};

}  // namespace ravlin::commands::testing
