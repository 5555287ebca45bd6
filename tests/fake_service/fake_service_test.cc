// The fake's own seams that client tests rely on: the gate, the record of a client that hung
// up while a fault held its request, and the program's read-back of the bytes storage received.
#include "tests/fake_service/fake_service.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <future>
#include <nlohmann/json.hpp>
#include <random>

#include "app/net/http_client.h"
#include "tests/fake_service/fake_service_process.h"
#include "tests/support/program.h"
#include "tests/support/temp_dir.h"

namespace ravlin::fake_service {
namespace {

using namespace std::chrono_literals;
namespace http = app::http;

// Sends one resolve request for the machine session "id-1" on its own thread, so the test can
// watch the fake while that request is held; the request is captured by copy into the task.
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
    // Two Gate faults are queued, one for each of the two requests sent next.
    service->script(Endpoint::Resolve, Fault{Fault::Kind::Gate, 0, {}, 0ms}, 2);

    auto first = resolve_async(*service, http::kApiTimeouts);
    auto second = resolve_async(*service, http::kApiTimeouts);
    // Nothing is checked until both requests are held at the gate.
    ASSERT_TRUE(service->wait_for_gate(Endpoint::Resolve, 2, 5s));
    EXPECT_EQ(service->count(Endpoint::Resolve), 2);  // recorded on arrival
    // While the gate is shut the first client still has no reply.
    EXPECT_EQ(first.wait_for(0ms), std::future_status::timeout);
    // With a zero timeout this checks the held count at once: only two requests were sent, so
    // three are never reached.
    EXPECT_FALSE(service->wait_for_gate(Endpoint::Resolve, 3, 0ms));

    service->open_gate(Endpoint::Resolve);
    // Once the gate opens, each held request goes on to the normal resolve answer for the seeded
    // session.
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
        const char* name{};
        Fault fault;
        http::Timeouts timeouts;
        bool client_hung_up{};
    };
    // The first three rows end with the client's 200 ms time-out while the fake still holds the
    // request, so a hang-up must be recorded; the 6 s answer row times out during the delay. In
    // the last row the fake ends a 100 ms hang itself by dropping the connection.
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
    // Each row queues exactly one fault, so its single request takes that fault and is the latest
    // resolve request that back() and wait_for_hang_up look at.
    for (const Row& row : rows) {
        service->script(Endpoint::Resolve, row.fault);
        const auto reply = resolve_async(*service, row.timeouts).get();
        // Every row ends with no reply, either through a time-out or a dropped connection.
        EXPECT_FALSE(reply.has_value()) << row.name;
        if (row.client_hung_up) {
            EXPECT_TRUE(service->wait_for_hang_up(Endpoint::Resolve, 5s)) << row.name;
        } else {
            // Marked before the fake drops the connection, so final once the client has returned.
            EXPECT_FALSE(service->requests(Endpoint::Resolve).back().client_hung_up) << row.name;
        }
    }
}

// The program: an upload through its presigned URL, then what its control routes say was stored,
// against sha256sum of the same bytes.
TEST(FakeServiceProgram, ServesBackTheBytesStorageReceived) {
    auto service = ServiceProcess::start(RAVLIN_FAKE_SERVICE);
    ASSERT_TRUE(service) << service.error();
    test::TempDir dir;
    // A fixed seed makes every run upload the same 300 000 bytes.
    std::string bytes(300'000, '\0');
    std::mt19937 random(11);
    for (auto& c : bytes) c = static_cast<char>(random() & 0xff);
    test::write_file(dir / "object.bin", bytes);
    // The reference digest comes from sha256sum, whose output starts with the 64 hex characters of
    // the digest.
    const auto sum = test::run_program({"sha256sum", (dir / "object.bin").string()}, 10s);
    ASSERT_EQ(sum.exit_code, 0) << sum.error_output;
    const std::string expected_sha = sum.output.substr(0, 64);

    struct Row {
        const char* name;
        const char* fault;  // a "/_fake/script" body for the storage, or nullptr
        bool stored;
    };
    const Row rows[] = {
        {"a whole upload", nullptr, true},
        {"an upload reset half way", R"({"endpoint":"storage","kind":"reset"})", false},
    };
    for (const Row& row : rows) {
        if (row.fault != nullptr) {
            // The storage fault is scripted just before this row's upload, so that it falls on
            // this row's PUT.
            ASSERT_EQ((*service)->post("/_fake/script", row.fault).status, 200) << row.name;
        }
        httplib::Client client("127.0.0.1", (*service)->port());
        client.set_read_timeout(10s);
        client.set_write_timeout(10s);
        const nlohmann::json presign{{"filename", "session_x.mp3"},
                                     {"fileSize", bytes.size()},
                                     {"campaignId", "c"},
                                     {"contentType", "audio/mpeg"}};
        // main adds no accepted access tokens, so any non-empty bearer such as "t" passes.
        const auto presigned = client.Post("/upload/presigned", {{"Authorization", "Bearer t"}},
                                           presign.dump(), "application/json");
        ASSERT_TRUE(presigned) << row.name;
        ASSERT_EQ(presigned->status, 200) << row.name;
        const auto answer = nlohmann::json::parse(presigned->body);
        const std::string id = answer["uploadId"];
        const std::string url = answer["presignedUrl"];
        // Nothing is stored before the PUT, so the read-back gives 404.
        EXPECT_EQ((*service)->get("/_fake/stored/" + id).status, 404) << row.name;

        // Only the part of the URL from "/storage/" on is kept, since the client is already bound
        // to the program's host and port.
        const auto put =
            client.Put(url.substr(url.find("/storage/")), bytes, "application/octet-stream");
        // The whole upload must get 200, and the reset one must not.
        EXPECT_EQ(put && put->status == 200, row.stored) << row.name;

        nlohmann::json entry;
        // The uploads list also holds earlier rows' uploads, so this row's entry is found by its
        // upload id.
        for (const auto& u : nlohmann::json::parse((*service)->get("/_fake/uploads").body)) {
            if (u["upload_id"] == id) entry = u;
        }
        ASSERT_TRUE(entry.is_object()) << row.name;
        EXPECT_EQ(entry["stored"], row.stored) << row.name;
        EXPECT_EQ(entry["declared_size"], bytes.size()) << row.name;
        const auto back = (*service)->get("/_fake/stored/" + id);
        if (row.stored) {
            EXPECT_EQ(entry["stored_size"], bytes.size()) << row.name;
            EXPECT_EQ(entry["stored_sha256"], expected_sha) << row.name;
            EXPECT_EQ(back.status, 200) << row.name;
            EXPECT_TRUE(back.body == bytes) << row.name;
        } else {
            // A cut upload leaves no digest and no stored bytes to read back.
            EXPECT_TRUE(entry["stored_sha256"].is_null()) << row.name;
            EXPECT_EQ(back.status, 404) << row.name;
        }
    }
    EXPECT_EQ((*service)->get("/_fake/stored/upload-none").status, 404);
    // Both rows together must leave no contract breach, such as a stored size that differs from
    // the declared one.
    EXPECT_EQ((*service)->get("/_fake/violations").body, "[]");
}

// In process the digest is kept and the bytes are not, unless asked for.
TEST(FakeServiceStorage, KeepsTheDigestAndOnlyOnRequestTheBytes) {
    // The known SHA-256 of "abc" checks the digest helper itself.
    EXPECT_EQ(sha256_hex("abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // A fresh service per pass, once without and once with keep_object_bytes, so objects() holds
    // only that pass's single upload.
    for (const bool keep : {false, true}) {
        Options options;
        options.keep_object_bytes = keep;
        auto service = FakeService::start(options);
        ASSERT_NE(service, nullptr);
        httplib::Client client("127.0.0.1", service->port());
        const auto presigned = client.Post(
            "/upload/presigned", {{"Authorization", "Bearer t"}},
            R"({"filename":"session_y.mp3","fileSize":5,"campaignId":"c","contentType":"audio/mpeg"})",
            "application/json");
        ASSERT_TRUE(presigned && presigned->status == 200);
        const std::string url = nlohmann::json::parse(presigned->body)["presignedUrl"];
        // Five bytes, matching the declared fileSize of 5.
        const auto put =
            client.Put(url.substr(url.find("/storage/")), "hello", "application/octet-stream");
        ASSERT_TRUE(put && put->status == 200);
        const auto objects = service->objects();
        ASSERT_EQ(objects.size(), 1u);
        EXPECT_EQ(objects.begin()->second.sha256, sha256_hex("hello"));
        EXPECT_EQ(objects.begin()->second.bytes, keep ? "hello" : "") << keep;
    }
}

}  // namespace
}  // namespace ravlin::fake_service
