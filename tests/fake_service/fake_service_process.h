// The fake web service program (fake_service_main.cc) as a child of a test: started with its
// "port <n>" line read, driven through its "/_fake/" control routes, stopped by the destructor
// (SIGTERM, then SIGKILL after a bound). Its standard input is a pipe it watches, so it also ends
// when the test process goes away.
//
//   auto service = ravlin::fake_service::ServiceProcess::start(RAVLIN_FAKE_SERVICE);
//   ASSERT_TRUE(service) << service.error();
//   (*service)->post("/_fake/bridge-code", R"({"code":"c","refresh_token":"r"})");
//   const auto uploads = (*service)->get("/_fake/uploads");
//
// Threads: get() and post() are safe from any thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/child.h"

namespace ravlin::fake_service {

class ServiceProcess {
  public:
    struct Reply {
        int status = 0;  // 0: no answer (connection failed or timed out)
        std::string body;
    };

    // Runs `program` with `args` (plus --exit-on-stdin-close); waits at most `timeout` for its
    // port line. The error text says why it did not start.
    static std::expected<std::unique_ptr<ServiceProcess>, std::string> start(
        const std::string& program, const std::vector<std::string>& args = {},
        std::chrono::milliseconds timeout = std::chrono::seconds(10));
    ~ServiceProcess();
    ServiceProcess(const ServiceProcess&) = delete;
    ServiceProcess& operator=(const ServiceProcess&) = delete;

    [[nodiscard]] int port() const { return m_port; }
    [[nodiscard]] std::string base_url() const;  // "http://127.0.0.1:<port>"
    [[nodiscard]] pid_t pid() const { return m_child->pid(); }

    // One request to the program, bounded by 10 s.
    [[nodiscard]] Reply get(const std::string& path) const;
    [[nodiscard]] Reply post(const std::string& path, const std::string& json_body) const;

  private:
    ServiceProcess() = default;
    std::unique_ptr<test::Child> m_child;
    int m_port = 0;
};

}  // namespace ravlin::fake_service
