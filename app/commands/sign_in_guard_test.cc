// While a user is signed in, or while no sign-in the user started in this application is pending,
// the two sign-in commands are refused before any request, whatever they carry: the values of
// every crafted link of the shared table (the ones the page reads, and for links that cannot be
// read, the link text itself), each one known to the service.
#include <gtest/gtest.h>

#include "app/commands/testing/fake_service_command_test.h"
#include "tests/fake_service/fake_service.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace ravlin::commands {
namespace {

using fake_service::Endpoint;

constexpr const char* kRefused =
    R"({"code":"AUTH","message":"Authentication error: Already signed in; sign out first"})";
constexpr const char* kNotStarted =
    R"({"code":"SIGN_IN_NOT_STARTED","message":"No sign-in was started in this application; )"
    R"(press the sign-in button first"})";

// One sign-in command as the page would send it for a link.
struct SignInCall {
    const char* command;
    json::Value args;
};

json::Value text_or_null(const json::Value& value) { return value.is_null() ? nullptr : value; }

std::vector<SignInCall> calls_for_every_link() {
    auto table = json::parse(test::read_file(RAVLIN_SIGN_IN_LINKS));
    EXPECT_TRUE(table.has_value());
    std::vector<SignInCall> calls;
    for (const json::Value& item : (*table)["links"]) {
        const json::Value& values = item["values"];
        const std::string link = item["link"].get<std::string>();
        if (values.is_null()) {
            if (link.empty()) continue;  // an empty value is refused as a value anyway
            calls.push_back({"handle_auth_session", {{"session", link}, {"email", nullptr}}});
            calls.push_back({"handle_auth_code", {{"code", link}, {"email", nullptr}}});
        } else if (!values["session"].is_null()) {
            calls.push_back(
                {"handle_auth_session",
                 {{"session", values["session"]}, {"email", text_or_null(values["email"])}}});
        } else if (item["signs_in"].get<bool>()) {
            calls.push_back({"handle_auth_code",
                             {{"code", values["code"]}, {"email", text_or_null(values["email"])}}});
        }
    }
    return calls;
}

class SignInGuardTest : public testing::FakeServiceCommandTest {
  protected:
    SignInGuardTest() : FakeServiceCommandTest(std::chrono::seconds(2), std::chrono::seconds(4)) {}

    std::string call(const SignInCall& c) {
        return harness->call(c.command, json::compact(c.args)).json;
    }
    std::string status() { return harness->call("get_auth_status").json; }
    // The sign-in screen's button.
    void press_sign_in() { ASSERT_EQ(harness->call("start_sign_in").json, "null"); }

    // Every value the calls carry signs in at the service with a token of the stranger.
    void know_every_value(const std::vector<SignInCall>& calls) {
        const std::string stranger =
            fake_service::FakeService::make_access_token("stranger", 4'000'000'000);
        for (const SignInCall& c : calls) {
            if (c.args.contains("session")) {
                service->add_machine_session(c.args["session"].get<std::string>(),
                                             {stranger, 4'000'000'000, "stranger@x.example"});
            } else {
                service->add_bridge_code(c.args["code"].get<std::string>(), stranger, "");
            }
        }
    }

    test::LogCapture logs;
};

TEST_F(SignInGuardTest, WhileSignedInEverySignInIsRefusedBeforeAnyRequest) {
    const auto calls = calls_for_every_link();
    ASSERT_GE(calls.size(), 30U);
    know_every_value(calls);
    const std::string own = fake_service::FakeService::make_access_token("owner", 4'000'000'000);
    service->add_bridge_code("owner-code", own, "");
    press_sign_in();
    ASSERT_EQ(call({"handle_auth_code", {{"code", "owner-code"}, {"email", "owner@x.example"}}}),
              "null");
    const std::string signed_in = status();
    const int exchanges = service->count(Endpoint::Exchange);

    for (const SignInCall& c : calls) {
        SCOPED_TRACE(json::compact(c.args));
        EXPECT_EQ(call(c), kRefused);
    }
    EXPECT_EQ(status(), signed_in);
    EXPECT_EQ(service->count(Endpoint::Exchange), exchanges);
    EXPECT_EQ(service->count(Endpoint::Resolve), 0);

    // Signed out first, the same link signs in.
    ASSERT_EQ(harness->call("logout").json, "null");
    press_sign_in();
    EXPECT_EQ(call(calls.front()), "null");
    EXPECT_NE(status(), signed_in);
}

TEST_F(SignInGuardTest, SignedOutWithNoSignInStartedEverySignInIsRefusedBeforeAnyRequest) {
    const auto calls = calls_for_every_link();
    know_every_value(calls);
    const std::string signed_out = status();
    for (const SignInCall& c : calls) {
        SCOPED_TRACE(json::compact(c.args));
        EXPECT_EQ(call(c), kNotStarted);
    }
    EXPECT_EQ(status(), signed_out);
    EXPECT_EQ(service->count(Endpoint::Exchange), 0);
    EXPECT_EQ(service->count(Endpoint::Resolve), 0);
    // Logged without the link's values (the longer ones are told apart from the log's own text).
    EXPECT_EQ(logs.count("Refused a sign-in link: no sign-in was started in this application"),
              static_cast<int>(calls.size()));
    const std::string text = logs.text();
    for (const SignInCall& c : calls) {
        const auto& value = c.args.contains("session") ? c.args["session"] : c.args["code"];
        const auto& secret = value.get_ref<const std::string&>();
        if (secret.size() >= 6) {
            EXPECT_EQ(text.find(secret), std::string::npos) << value;
        }
    }

    // The sign-in button pressed, the same link signs in.
    press_sign_in();
    EXPECT_EQ(call(calls.front()), "null");
    EXPECT_NE(status(), signed_out);
}

TEST_F(SignInGuardTest, AFailedRenewalHasSignedOutSoTheNextSignInWorks) {
    const std::string expiring = fake_service::FakeService::make_access_token("owner", 100);
    service->add_machine_session("owner-session", {expiring, 100, "owner@x.example"});
    press_sign_in();
    ASSERT_EQ(call({"handle_auth_session", {{"session", "owner-session"}, {"email", nullptr}}}),
              "null");
    EXPECT_EQ(call({"handle_auth_code", {{"code", "second"}, {"email", nullptr}}}), kRefused);

    // The service rejects the machine session at the renewal: signed out.
    service->script(
        Endpoint::Resolve,
        fake_service::Fault{fake_service::Fault::Kind::Answer, 401, R"({"error":"revoked"})", {}});

    const std::string renewal = harness->call("get_valid_token").json;
    EXPECT_NE(renewal.find(R"("code":"AUTH")"), std::string::npos) << renewal;
    EXPECT_NE(status().find(R"("is_authenticated":false)"), std::string::npos);

    const std::string fresh = fake_service::FakeService::make_access_token("owner", 4'000'000'000);
    service->add_bridge_code("second", fresh, "");
    press_sign_in();
    EXPECT_EQ(call({"handle_auth_code", {{"code", "second"}, {"email", nullptr}}}), "null");
    EXPECT_NE(status().find(fresh), std::string::npos);
}

}  // namespace
}  // namespace ravlin::commands
