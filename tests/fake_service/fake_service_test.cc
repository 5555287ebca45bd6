// The fake's own seams that client tests rely on: the gate, and the record of a client that hung
// up while a fault held its request.
#include "tests/fake_service/fake_service.h"

#include <gtest/gtest.h>

#include <future>

#include "app/net/http_client.h"

namespace ravlin::fake_service {
namespace {

using namespace std::chrono_literals;
namespace http = app::http;

std::future<std::expected<http::Response, http::Error>> resolve_async(const FakeService& service,
                                                                      http::Timeouts timeouts) {
    http::Request request;
    request.url = service.base_url() + "/session/machine/id-1";
    request.timeouts = timeouts;
    return std::async(std::launch::async, [request] { return http::send(request); });
}

TEST(FakeServiceGate, HoldsRequestsUntilTheTestOpensIt) {
    auto service = FakeService::start();
    ASSERT_NE(service, nullptr);
    service->add_machine_session("id-1", MachineSession{"access", 1, "a@example.com"});
    service->script(Endpoint::Resolve, Fault{Fault::Kind::Gate, 0, {}, 0ms}, 2);

    auto first = resolve_async(*service, http::kApiTimeouts);
    auto second = resolve_async(*service, http::kApiTimeouts);
    ASSERT_TRUE(service->wait_for_gate(Endpoint::Resolve, 2, 5s));
    EXPECT_EQ(service->count(Endpoint::Resolve), 2);  // recorded on arrival
    EXPECT_EQ(first.wait_for(0ms), std::future_status::timeout);
    EXPECT_FALSE(service->wait_for_gate(Endpoint::Resolve, 3, 0ms));

    service->open_gate(Endpoint::Resolve);
    for (auto* reply : {&first, &second}) {
        const auto got = reply->get();
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(got->status, 200);  // the normal answer
    }
    // Open for good: a later gate fault passes at once.
    service->script(Endpoint::Resolve, Fault{Fault::Kind::Gate, 0, {}, 0ms});
    const auto later = resolve_async(*service, http::kApiTimeouts).get();
    ASSERT_TRUE(later.has_value());
    EXPECT_EQ(later->status, 200);
}

TEST(FakeServiceHangUp, RecordsWhetherTheClientOrTheFakeEndedAHeldRequest) {
    auto service = FakeService::start();
    ASSERT_NE(service, nullptr);
    struct Row {
        const char* name;
        Fault fault;
        http::Timeouts timeouts;
        bool client_hung_up;
    };
    const Row rows[] = {
        {"client time-out during a hang",
         Fault{Fault::Kind::Hang, 0, {}, 6s},
         {200ms, 200ms},
         true},
        {"client time-out during a slow answer",
         Fault{Fault::Kind::Answer, 200, "{}", 6s},
         {200ms, 200ms},
         true},
        {"client time-out at a closed gate",
         Fault{Fault::Kind::Gate, 0, {}, 0ms},
         {200ms, 200ms},
         true},
        {"the fake drops a short hang", Fault{Fault::Kind::Hang, 0, {}, 100ms}, http::kApiTimeouts,
         false},
    };
    for (const Row& row : rows) {
        service->script(Endpoint::Resolve, row.fault);
        const auto reply = resolve_async(*service, row.timeouts).get();
        EXPECT_FALSE(reply.has_value()) << row.name;
        if (row.client_hung_up) {
            EXPECT_TRUE(service->wait_for_hang_up(Endpoint::Resolve, 5s)) << row.name;
        } else {
            // Marked before the fake drops the connection, so final once the client has returned.
            EXPECT_FALSE(service->requests(Endpoint::Resolve).back().client_hung_up) << row.name;
        }
    }
}

}  // namespace
}  // namespace ravlin::fake_service
