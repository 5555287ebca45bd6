// The sign-in commands against the fake web service, with its failures; no test secret reaches a
// log line or an answer other than the sign-in state itself.
#include <gtest/gtest.h>

#include "app/commands/testing/fake_service_command_test.h"
#include "tests/fake_service/fake_service.h"
#include "tests/support/log_capture.h"

namespace ravlin::commands {
namespace {

using fake_service::Endpoint;
using fake_service::Fault;

// Checked later as the revoke request's path argument and searched for in the captured log text.
constexpr const char* kSessionId = "ms-secret-7f3a";
// Holds a space and characters that are reserved in a query string; the exchange request's query
// must still carry it unchanged.
constexpr const char* kCode = "bc-secret &+=# 1";

class AuthCommandsTest : public testing::FakeServiceCommandTest {
  protected:
    AuthCommandsTest() : FakeServiceCommandTest(std::chrono::seconds(2), std::chrono::seconds(4)) {}

    // The base SetUp runs first; the token's expiry, 4'000'000'000, is the expires_at the status
    // later shows.
    void SetUp() override {
        FakeServiceCommandTest::SetUp();
        access = fake_service::FakeService::make_access_token("user-1", 4'000'000'000);
    }

    // Assumes get_auth_status always answers parseable JSON; the dereference is unchecked.
    json::Value status() { return *json::parse(harness->call("get_auth_status").json); }
    // The sign-in screen's button.
    void press_sign_in() { ASSERT_EQ(harness->call("start_sign_in").json, "null"); }

    test::LogCapture logs;
    std::string access;
};

// A fault to script on the exchange endpoint, with the error code and message prefix it must
// produce.
struct FailureCase {
    const char* what{};
    Fault fault;
    const char* code{};
    const char* message_prefix{};
};

TEST_F(AuthCommandsTest, BridgeCodeSignInAndItsFailures) {
    press_sign_in();
    // The unknown code is left unscripted, so the service answers 401 itself; a closed connection
    // fails the request; a 200 body holding only an access token fails to parse.
    const FailureCase cases[] = {
        {"unknown code", Fault{}, "AUTH_EXCHANGE", "Exchange failed (401 Unauthorized): "},
        {"closed", Fault{Fault::Kind::Close, 0, std::nullopt, {}}, "AUTH_EXCHANGE",
         "HTTP request failed: "},
        {"bad body", Fault{Fault::Kind::Answer, 200, R"({"accessToken":"x"})", {}}, "AUTH_EXCHANGE",
         "Failed to parse response: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fault of kind Answer with status 0 is not scripted, leaving the service's own handling
        // of the code.
        if (c.fault.kind != Fault::Kind::Answer || c.fault.status != 0) {
            service->script(Endpoint::Exchange, c.fault);
        }
        const Reply reply = harness->call(
            "handle_auth_code", json::compact(json::Value{{"code", "nope"}, {"email", nullptr}}));
        EXPECT_FALSE(reply.ok);
        auto error = json::parse(reply.json);
        ASSERT_TRUE(error && error->is_object()) << reply.json;
        EXPECT_EQ((*error)["code"], c.code);
        EXPECT_TRUE((*error)["message"].get<std::string>().starts_with(c.message_prefix))
            << reply.json;
        // Each failed exchange leaves the state signed out.
        EXPECT_EQ(status()["is_authenticated"], false);
    }

    service->add_bridge_code(kCode, access, "");
    EXPECT_EQ(harness->call("handle_auth_code", json::compact(json::Value{{"code", kCode}})).json,
              "null");
    EXPECT_EQ(service->requests(Endpoint::Exchange).back().query.at("code"), kCode);
    const auto state = status();
    EXPECT_EQ(state["is_authenticated"], true);
    EXPECT_EQ(state["access_token"], access);
    EXPECT_TRUE(state["refresh_token"].is_null());
    EXPECT_TRUE(state["email"].is_null());
    EXPECT_EQ(state["expires_at"], 4'000'000'000);

    // Logout after a bridge-code sign-in makes no request.
    EXPECT_EQ(harness->call("logout").json, "null");
    // No revoke request follows a bridge-code sign-in.
    EXPECT_EQ(service->count(Endpoint::Revoke), 0);
    EXPECT_EQ(status()["is_authenticated"], false);
}

TEST_F(AuthCommandsTest, MachineSessionSignInRenewalAndLogout) {
    press_sign_in();
    // A session id the service does not know ends in an AUTH error.
    const Reply unknown =
        harness->call("handle_auth_session", json::compact(json::Value{{"session", "other"}}));
    auto error = json::parse(unknown.json);
    ASSERT_TRUE(error && error->is_object()) << unknown.json;
    EXPECT_EQ((*error)["code"], "AUTH");
    EXPECT_TRUE((*error)["message"].get<std::string>().starts_with("Authentication error: "));

    service->add_machine_session(kSessionId, {access, 4'000'000'000, "svc@b.c"});
    EXPECT_EQ(harness
                  ->call("handle_auth_session",
                         json::compact(json::Value{{"session", kSessionId}, {"email", nullptr}}))
                  .json,
              "null");
    auto state = status();
    EXPECT_EQ(state["email"], "svc@b.c");
    EXPECT_TRUE(state["machine_session_id"].is_null());  // never given to the page
    // A token far from expiry needs no renewal, so get_valid_token answers the same state as
    // get_auth_status.
    EXPECT_EQ(json::compact(*json::parse(harness->call("get_valid_token").json)),
              json::compact(state));

    // The revoke connection is closed, yet logout still answers null and the state signs out; the
    // failure is logged once as non-fatal.
    service->script(Endpoint::Revoke, Fault{Fault::Kind::Close, 0, std::nullopt, {}});
    EXPECT_EQ(harness->call("logout").json, "null");
    EXPECT_EQ(status()["is_authenticated"], false);
    EXPECT_EQ(logs.count("Failed to revoke machine session (non-fatal): "), 1);
    EXPECT_EQ(service->requests(Endpoint::Revoke).at(0).path_arg, kSessionId);

    // No secret in any log line.
    auto secrets = service->issued_secrets();
    // Everything the service issued, plus the session id and access token, must be absent from
    // every log line.
    secrets.emplace_back(kSessionId);
    secrets.push_back(access);
    const std::string text = logs.text();
    for (const auto& secret : secrets) EXPECT_EQ(text.find(secret), std::string::npos) << secret;
}

// An expiry of 100 is long past, so get_valid_token must renew; with neither a refresh token nor a
// machine session it fails with AUTH and leaves the state signed in.
TEST_F(AuthCommandsTest, AnExpiringTokenWithoutRenewalMeansFailsWithAuth) {
    const std::string soon = fake_service::FakeService::make_access_token("user-1", 100);
    service->add_bridge_code("c2", soon, "");
    press_sign_in();
    ASSERT_EQ(harness->call("handle_auth_code", R"({"code":"c2","email":"a@b.c"})").json, "null");
    EXPECT_EQ(harness->call("get_valid_token").json,
              R"({"code":"AUTH","message":"Authentication error: No refresh token or machine )"
              R"(session available"})");
    EXPECT_EQ(status()["is_authenticated"], true);  // unchanged
    EXPECT_EQ(logs.text().find(soon), std::string::npos);
}

}  // namespace
}  // namespace ravlin::commands
