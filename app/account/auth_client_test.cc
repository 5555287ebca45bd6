/*
 * Runs the auth client against a fake service that can answer each endpoint with a scripted Fault
 * or answer. The service records each request's method, raw target, decoded query and path
 * argument, headers and body. The tests check how each call looks on the wire, the exact error
 * texts, and that no text leaks a code or id marked "SECRET". They also check which failures set
 * the rejected flag, and they feed the pure token-claim readers a table of hand-built tokens. Most
 * tests loop over a case table and print the case name on failure.
 */
#include "app/account/auth_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "tests/support/fake_service_test.h"
#include "tests/support/tokens.h"

namespace ravlin::app {
namespace {

using fake_service::Endpoint;
using fake_service::Fault;
using namespace std::chrono_literals;

using test::answer;

class AuthClientTest : public test::FakeServiceTest {
  protected:
    void SetUp() override {
        FakeServiceTest::SetUp();
        // Both origins point at the same fake service, with the production time-outs.
        m_endpoints = AuthEndpoints{base_url(), base_url()};
        // The 200 ms time-outs let the hang case give up quickly instead of waiting out the
        // production time-out.
        m_short_endpoints = AuthEndpoints{base_url(), base_url(), http::Timeouts{200ms, 200ms}};
    }
    AuthEndpoints m_endpoints;        // the production time-outs
    AuthEndpoints m_short_endpoints;  // for the rows where the client must give up
};

TEST_F(AuthClientTest, ExchangeReadsTokensAndEncodesTheCode) {
    const std::string code = "a/b?c&d#e%f g+h=i";
    service().add_bridge_code(code, "AT-1", "RT-1");
    const auto reply = exchange_bridge_code(code, m_endpoints);
    ASSERT_TRUE(reply.has_value()) << reply.error().text;
    EXPECT_EQ(reply->access_token, "AT-1");
    EXPECT_EQ(reply->refresh_token, "RT-1");
    const auto seen = service().requests(Endpoint::Exchange);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].target, "/api/auth/exchange?code=a%2Fb%3Fc%26d%23e%25f%20g%2Bh%3Di");
    EXPECT_EQ(seen[0].query.at("code"), code);
    // The exchange carries no credential header.
    EXPECT_FALSE(seen[0].headers.contains("authorization"));
}

// An empty prefix means the call must succeed; otherwise the error text must start with the
// prefix.
TEST_F(AuthClientTest, ExchangeFailures) {
    struct Case {
        const char* name;
        Fault fault;
        std::string prefix;
    } cases[] = {
        {"status 401", answer(401, "no such code"),
         "Exchange failed (401 Unauthorized): no such code"},
        {"a body in the charset its type names",
         Fault{Fault::Kind::Answer, 403, "Code ung\xFCltig", 0ms, "text/plain; charset=ISO-8859-1"},
         "Exchange failed (403 Forbidden): Code ung\xC3\xBCltig"},
        {"extra members read", answer(200, R"({"accessToken":"a","refreshToken":"r","x":[1]})"),
         ""},
        {"missing refreshToken", answer(200, R"({"accessToken":"a"})"),
         "Failed to parse response: "},
        {"duplicate key",
         answer(200, R"({"accessToken":"a","accessToken":"b","refreshToken":"r"})"),
         "Failed to parse response: "},
        {"trailing text", answer(200, R"({"accessToken":"a","refreshToken":"r"} x)"),
         "Failed to parse response: "},
        {"not an object", answer(200, "[]"), "Failed to parse response: "},
        {"reset mid-body", Fault{Fault::Kind::ResetMidBody, 0, {}, 0ms},
         "Failed to parse response: "},
        {"connection closed", Fault{Fault::Kind::Close, 0, {}, 0ms}, "HTTP request failed: "},
        {"hang", Fault{Fault::Kind::Hang, 0, {}, 6s}, "HTTP request failed: "},
    };
    // The code contains "SECRET" so each case can check that it never appears in the error text.
    service().add_bridge_code("SECRET-CODE", "a", "r");
    for (const auto& c : cases) {
        // A hang uses the short time-outs, then waits until the fake service sees the client hang
        // up, so the next case starts on a quiet connection.
        const bool hangs = c.fault.kind == Fault::Kind::Hang;
        service().script(Endpoint::Exchange, c.fault);
        const auto reply =
            exchange_bridge_code("SECRET-CODE", hangs ? m_short_endpoints : m_endpoints);
        if (hangs) {
            EXPECT_TRUE(service().wait_for_hang_up(Endpoint::Exchange, 5s)) << c.name;
        }
        if (c.prefix.empty()) {
            EXPECT_TRUE(reply.has_value()) << c.name;
            continue;
        }
        ASSERT_FALSE(reply.has_value()) << c.name;
        EXPECT_TRUE(reply.error().text.starts_with(c.prefix))
            << c.name << ": " << reply.error().text;
        EXPECT_EQ(reply.error().text.find("SECRET"), std::string::npos) << c.name;
    }
}

// The three bodies cover expiresAt present, missing and null.
TEST_F(AuthClientTest, RefreshSendsCompactBodyAndReadsOptionalExpiry) {
    struct Case {
        std::string body;
        std::optional<std::int64_t> expires;
    } cases[] = {
        {R"({"session":{"accessToken":"a","refreshToken":"r","expiresAt":1700000000}})",
         1700000000},
        {R"({"session":{"accessToken":"a","refreshToken":"r"}})", std::nullopt},
        {R"({"session":{"accessToken":"a","refreshToken":"r","expiresAt":null}})", std::nullopt},
    };
    for (const auto& c : cases) {
        service().script(Endpoint::Refresh, answer(200, c.body));
        const auto reply = refresh_access_token("RT \"x\"", m_endpoints);
        ASSERT_TRUE(reply.has_value()) << reply.error().text;
        EXPECT_EQ(reply->access_token, "a");
        EXPECT_EQ(reply->expires_at, c.expires) << c.body;
    }
    // Only the first recorded request is checked, because every case sent the same body.
    const auto seen = service().requests(Endpoint::Refresh);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].body, R"({"refreshToken":"RT \"x\""})");
    EXPECT_EQ(seen[0].headers.at("content-type"), "application/json");
    EXPECT_FALSE(seen[0].headers.contains("authorization"));

    service().script(Endpoint::Refresh, answer(401, "expired"));
    auto reply = refresh_access_token("r", m_endpoints);
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error().text, "Refresh failed (401 Unauthorized): expired");
    // A fractional expiresAt cannot be read as an integer, so the whole reply fails to parse.
    service().script(
        Endpoint::Refresh,
        answer(200, R"({"session":{"accessToken":"a","refreshToken":"r","expiresAt":1.5}})"));
    reply = refresh_access_token("r", m_endpoints);
    ASSERT_FALSE(reply.has_value());
    EXPECT_TRUE(reply.error().text.starts_with("Failed to parse refresh response: "))
        << reply.error().text;
}

TEST_F(AuthClientTest, RefreshWithRotatingTokens) {
    fake_service::Options options;
    options.rotate_refresh_tokens = true;
    // Restarting the service can change its address, so workers_url is set again, and refresh only
    // uses that origin.
    restart_service(options);
    m_endpoints.workers_url = base_url();
    service().add_refresh_token("RT-0");
    const auto first = refresh_access_token("RT-0", m_endpoints);
    ASSERT_TRUE(first.has_value()) << first.error().text;
    EXPECT_NE(first->refresh_token, "RT-0");
    EXPECT_TRUE(token_expiry(first->access_token).has_value());
    EXPECT_FALSE(refresh_access_token("RT-0", m_endpoints).has_value());
    EXPECT_TRUE(refresh_access_token(first->refresh_token, m_endpoints).has_value());
}

// A nullopt error means success. An expected error ending in ": " is matched as a prefix, and any
// other is matched exactly.
TEST_F(AuthClientTest, ResolveEnvelopeRules) {
    const std::string data =
        R"("access_token":"AT","expires_at":1700000000,"user":{"email":"a@b.c"})";
    struct Case {
        const char* name;
        int status;
        std::string body;
        std::optional<std::string> error;  // nullopt: success
    } cases[] = {
        {"success with data", 200, "{\"success\":true," + data + "}", std::nullopt},
        {"error member ignored on success", 200, R"({"success":true,"error":"x",)" + data + "}",
         std::nullopt},
        {"fractional expiry", 200,
         R"({"success":true,"access_token":"AT","expires_at":1.5,"user":{"email":"a"}})",
         "Resolve response missing fields"},
        {"user without email", 200,
         R"({"success":true,"access_token":"AT","expires_at":1,"user":{}})",
         "Resolve response missing fields"},
        {"no data", 200, R"({"success":true})", "Resolve response missing fields"},
        {"false without error", 200, R"({"success":false})", "Unknown error"},
        {"false with null error", 200, R"({"success":false,"error":null})", "Unknown error"},
        {"false with empty error", 200, R"({"success":false,"error":""})", ""},
        {"false drops data", 200, R"({"success":false,"error":"revoked",)" + data + "}", "revoked"},
        {"no success", 200, "{" + data + "}", "Failed to parse resolve response: "},
        {"duplicate success", 200, R"({"success":true,"success":false})",
         "Failed to parse resolve response: "},
        {"status 404", 404, R"({"success":false})",
         "Resolve failed (404 Not Found): {\"success\":false}"},
        {"status 599", 599, "x", "Resolve failed (599 <unknown status code>): x"},
    };
    for (const auto& c : cases) {
        service().script(Endpoint::Resolve, answer(c.status, c.body));
        const auto reply = resolve_machine_session("ms-1", m_endpoints);
        if (!c.error) {
            ASSERT_TRUE(reply.has_value()) << c.name << ": " << reply.error().text;
            EXPECT_EQ(reply->access_token, "AT");
            EXPECT_EQ(reply->expires_at, 1700000000);
            EXPECT_EQ(reply->user.email, "a@b.c");
            continue;
        }
        ASSERT_FALSE(reply.has_value()) << c.name;
        if (c.error->ends_with(": ")) {
            EXPECT_TRUE(reply.error().text.starts_with(*c.error))
                << c.name << ": " << reply.error().text;
        } else {
            EXPECT_EQ(reply.error().text, *c.error) << c.name;
        }
    }
}

// Only a 4xx status other than 408 and 429, or a "success": false envelope, counts as rejected;
// server errors, unreadable replies and dropped connections do not.
TEST_F(AuthClientTest, OnlyAnAnswerAboutTheCredentialIsARejection) {
    struct Case {
        const char* name{};
        Fault fault;
        bool rejected{};
    } cases[] = {
        {"401", answer(401, "{}"), true},
        {"404", answer(404, "{}"), true},
        {"410", answer(410, "{}"), true},
        {"success false", answer(200, R"({"success":false})"), true},
        {"408", answer(408, "{}"), false},
        {"429", answer(429, "{}"), false},
        {"500", answer(500, "{}"), false},
        {"503", answer(503, "{}"), false},
        {"malformed", answer(200, "<html>portal</html>"), false},
        {"missing fields", answer(200, R"({"success":true})"), false},
        {"closed", Fault{Fault::Kind::Close, 0, {}, 0ms}, false},
    };
    for (const auto& c : cases) {
        service().script(Endpoint::Resolve, c.fault);
        const auto reply = resolve_machine_session("ms-1", m_endpoints);
        ASSERT_FALSE(reply.has_value()) << c.name;
        EXPECT_EQ(reply.error().rejected, c.rejected) << c.name;
    }
    // Refresh uses the same status rule: 400 is rejected and 502 is not.
    service().script(Endpoint::Refresh, answer(400, "{}"));
    EXPECT_TRUE(refresh_access_token("r", m_endpoints).error().rejected);
    service().script(Endpoint::Refresh, answer(502, "{}"));
    EXPECT_FALSE(refresh_access_token("r", m_endpoints).error().rejected);
}

// The error text of a call that failed; nothing when it succeeded.
template <typename Result>
std::optional<std::string> error_text(const Result& result) {
    if (result) return std::nullopt;
    return result.error().text;
}

// The id holds a slash, a dot segment and reserved characters; it must travel as one encoded path
// segment and be decoded back unchanged.
TEST_F(AuthClientTest, MachineSessionIdsArePathSegments) {
    const std::string id = "ms/../?&# %x";
    service().add_machine_session(id, {"AT", 1700000000, "a@b.c"});
    const auto reply = resolve_machine_session(id, m_endpoints);
    ASSERT_TRUE(reply.has_value()) << reply.error().text;
    auto seen = service().requests(Endpoint::Resolve);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].target, "/session/machine/ms%2F..%2F%3F%26%23%20%25x");
    EXPECT_EQ(seen[0].path_arg, id);

    ASSERT_TRUE(revoke_machine_session(id, m_endpoints).has_value());
    // The revoke must actually have removed the session on the service.
    EXPECT_FALSE(service().machine_session_exists(id));
    seen = service().requests(Endpoint::Revoke);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "DELETE");
    EXPECT_EQ(seen[0].path_arg, id);

    // Refused before any request, with a text that says what is wrong (nothing was sent).
    for (const char* bad : {"", ".", ".."}) {
        EXPECT_EQ(error_text(resolve_machine_session(bad, m_endpoints)),
                  "The sign-in link is not valid: its machine session id is empty or a dot "
                  "segment")
            << bad;
        EXPECT_EQ(error_text(exchange_bridge_code(bad, m_endpoints)),
                  "The sign-in link is not valid: its code is empty or a dot segment")
            << bad;
        EXPECT_EQ(error_text(revoke_machine_session(bad, m_endpoints)),
                  "Nothing sent: the stored machine session id is empty or a dot segment")
            << bad;
    }
    EXPECT_EQ(service().requests().size(), 2u);
}

// Success and error statuses alike count as done, because revoke never reads the status.
TEST_F(AuthClientTest, RevokeCountsEveryReplyAsDone) {
    for (int status : {200, 204, 404, 410, 500}) {
        service().script(Endpoint::Revoke, answer(status, "ignored"));
        EXPECT_TRUE(revoke_machine_session("ms-x", m_endpoints).has_value()) << status;
    }
    // Only a failed request is an error, and its text must not contain the id.
    service().script(Endpoint::Revoke, Fault{Fault::Kind::Close, 0, {}, 0ms});
    const auto closed = revoke_machine_session("SECRET-MS", m_endpoints);
    ASSERT_FALSE(closed.has_value());
    EXPECT_TRUE(closed.error().text.starts_with("HTTP request failed: "));
    EXPECT_EQ(closed.error().text.find("SECRET"), std::string::npos);
}

// With the service stopped, every call must fail at the request level without leaking its secret
// argument.
TEST_F(AuthClientTest, ServiceDownGivesRequestFailed) {
    service().stop();
    struct Call {
        const char* name;
        std::optional<std::string> (*run)(const AuthEndpoints&);
    } calls[] = {
        {"exchange",
         [](const AuthEndpoints& e) { return error_text(exchange_bridge_code("SECRET-CODE", e)); }},
        {"refresh",
         [](const AuthEndpoints& e) { return error_text(refresh_access_token("SECRET-RT", e)); }},
        {"resolve",
         [](const AuthEndpoints& e) {
             return error_text(resolve_machine_session("SECRET-MS", e));
         }},
        {"revoke",
         [](const AuthEndpoints& e) { return error_text(revoke_machine_session("SECRET-MS", e)); }},
    };
    for (const auto& call : calls) {
        const auto error = call.run(m_endpoints);
        ASSERT_TRUE(error.has_value()) << call.name;
        EXPECT_TRUE(error->starts_with("HTTP request failed: ")) << *error;
        EXPECT_EQ(error->find("SECRET"), std::string::npos) << call.name;
    }
}

// Padding in the third part is accepted because only the middle part is ever decoded; padding
// inside the middle part is not.
TEST(TokenClaims, PayloadReaders) {
    // header.payload.signature with payloads Base64url-encoded by hand.
    struct Case {
        const char* name;
        std::string token;
        std::optional<std::int64_t> exp;
        std::optional<std::string> sub;
    } cases[] = {
        // {"exp":1700000000,"sub":"u-1"}
        {"both claims", "h.eyJleHAiOjE3MDAwMDAwMDAsInN1YiI6InUtMSJ9.s", 1700000000, "u-1"},
        // {"exp":-5,"sub":""}
        {"negative exp, empty sub", "h.eyJleHAiOi01LCJzdWIiOiIifQ.s", -5, ""},
        // {"exp":1.5}
        {"fractional exp", "h.eyJleHAiOjEuNX0.s", std::nullopt, std::nullopt},
        // {"exp":"1"}
        {"text exp", "h.eyJleHAiOiIxIn0.s", std::nullopt, std::nullopt},
        // {"exp":99999999999999999999}
        {"exp beyond 64 bits", "h.eyJleHAiOjk5OTk5OTk5OTk5OTk5OTk5OTk5fQ.s", std::nullopt,
         std::nullopt},
        // [1]
        {"array payload", "h.WzFd.s", std::nullopt, std::nullopt},
        {"two parts", "h.eyJleHAiOjF9", std::nullopt, std::nullopt},
        {"four parts", "h.eyJleHAiOjF9.s.t", std::nullopt, std::nullopt},
        // {"exp":1} with padding
        {"padded", "h.eyJleHAiOjF9.s=", 1, std::nullopt},
        {"padding in the payload", "h.eyJleHAiOjF9==.s", std::nullopt, std::nullopt},
        {"standard alphabet", "h.eyJleHAiOjF9+/.s", std::nullopt, std::nullopt},
        // "eyJleHAiOjF9" with its last character changed to leave non-zero unused bits
        {"non-zero unused bits", "h.eyJleHAiOjF9a.s", std::nullopt, std::nullopt},
        {"empty", "", std::nullopt, std::nullopt},
        {"empty parts", "..", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(token_expiry(c.token), c.exp) << c.name;
        EXPECT_EQ(token_subject(c.token), c.sub) << c.name;
    }
    // A round trip through the shared token-making helper must give back its subject and expiry.
    const auto made = test::make_token("user-7", 42);
    EXPECT_EQ(token_expiry(made), 42);
    EXPECT_EQ(token_subject(made), "user-7");
}

}  // namespace
}  // namespace ravlin::app
