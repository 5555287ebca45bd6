#include "app/net/http_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <string>

#include "tests/fake_service/fake_service.h"
#include "tests/support/fake_service_test.h"

namespace ravlin::app::http {
namespace {

using fake_service::Endpoint;
using fake_service::Fault;
using namespace std::chrono_literals;

class HttpClientTest : public test::FakeServiceTest {
  protected:
    [[nodiscard]] std::string url(std::string_view path) const {
        return base_url() + std::string(path);
    }
};

TEST(HttpHelpers, ReasonPhrases) {
    struct Case {
        long status;
        std::string_view text;
    } cases[] = {{200, "OK"},
                 {203, "Non-Authoritative Information"},
                 {401, "Unauthorized"},
                 {404, "Not Found"},
                 {410, "Gone"},
                 {503, "Service Unavailable"},
                 {599, "<unknown status code>"},
                 {0, "<unknown status code>"}};
    for (const auto& c : cases) {
        EXPECT_EQ(reason_phrase(c.status), c.text) << c.status;
    }
    EXPECT_EQ((Response{403, "", std::nullopt, ""}.status_line()), "403 Forbidden");
}

TEST(HttpHelpers, ABodyIsReadInTheCharsetItsContentTypeNames) {
    struct Case {
        const char* type;
        std::string body;
        std::string text;
    } cases[] = {
        {"", "caf\xC3\xA9", "caf\xC3\xA9"},
        {"text/plain", "caf\xC3\xA9", "caf\xC3\xA9"},
        {"text/plain; charset=utf-8", "caf\xC3\xA9", "caf\xC3\xA9"},
        {"text/plain; charset=ISO-8859-1", "caf\xE9", "caf\xC3\xA9"},
        {"text/html;charset=\"iso-8859-1\"", "caf\xE9", "caf\xC3\xA9"},
        {"text/plain; format=flowed; Charset = latin1", "\xFC", "\xC3\xBC"},
        {"text/plain; charset=windows-1252", "\x80 5", "\xE2\x82\xAC 5"},
        {"application/json; charset=UTF-16LE", std::string("o\0k\0", 4), "ok"},
        {"text/plain; charset=us-ascii",
         "a\xFF"
         "b",
         "a\xEF\xBF\xBD"
         "b"},
        // Bytes that do not decode, and an unknown charset, read as UTF-8.
        {"text/plain",
         "a\xFF"
         "b\xC3",
         "a\xEF\xBF\xBD"
         "b\xEF\xBF\xBD"},
        {"text/plain; charset=x-no-such-charset", "caf\xC3\xA9", "caf\xC3\xA9"},
        {"text/plain; charset=", "caf\xE9", "caf\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) {
        Response reply{401, c.body, std::nullopt, c.type};
        EXPECT_EQ(body_text(reply), c.text) << c.type;
    }
    EXPECT_EQ(body_text(Response{401, "", std::string("reset"), "text/plain"}), "");
}

TEST(HttpHelpers, PercentEncodingKeepsOnlyUnreserved) {
    EXPECT_EQ(percent_encode("aZ09-._~"), "aZ09-._~");
    EXPECT_EQ(percent_encode("a/b?c&d#e%f g+h=i"), "a%2Fb%3Fc%26d%23e%25f%20g%2Bh%3Di");
    EXPECT_EQ(percent_encode("é"), "%C3%A9");
    EXPECT_EQ(percent_encode(""), "");
}

TEST(HttpHelpers, QueriesAreCutFromUrlsAndTexts) {
    EXPECT_EQ(without_query("http://h/p/k?sig=abc#x"), "http://h/p/k");
    EXPECT_EQ(without_query("http://h/p"), "http://h/p");
    EXPECT_EQ(
        strip_url_queries(R"({"presignedUrl":"http://h:1/s/k?X-Amz-Signature=SECRET","n":1})"),
        R"({"presignedUrl":"http://h:1/s/k","n":1})");
    EXPECT_EQ(strip_url_queries("see https://a/b?c=d and http://e/f"),
              "see https://a/b and http://e/f");
}

TEST(HttpHelpers, LoopbackHostsAreStrict) {
    struct Case {
        std::string_view url;
        bool loopback;
    } cases[] = {
        {"http://localhost:8787", true},
        {"http://LOCALHOST:8787", true},
        {"http://127.0.0.1:1", true},
        {"http://127.0.0.2:9000", true},
        {"http://127.255.255.254", true},
        {"http://[::1]:9000", true},
        {"http://128.0.0.1", false},
        {"http://10.0.0.1", false},
        {"http://localhost.evil.com", false},
        {"http://evil.com", false},
        {"http://[::2]", false},
        {"http://[::ffff:127.0.0.1]", false},
        {"http://localhost@evil.com", false},
        {"http://0.0.0.0", false},
    };
    for (const auto& c : cases) {
        const auto parts = parse_url(c.url);
        ASSERT_TRUE(parts.has_value()) << c.url;
        EXPECT_EQ(is_loopback_host(*parts), c.loopback) << c.url;
    }
    EXPECT_FALSE(parse_url("localhost:8787").has_value());
    EXPECT_FALSE(parse_url("").has_value());
}

TEST_F(HttpClientTest, GetReadsStatusAndBody) {
    service().script(Endpoint::Exchange, Fault{Fault::Kind::Answer, 418, R"({"x":1})", 0ms});
    const auto reply = send(Request{Method::Get, url("/api/auth/exchange?code=abc"), {}, {}});
    ASSERT_TRUE(reply.has_value()) << reply.error().message;
    EXPECT_EQ(reply->status, 418);
    EXPECT_EQ(reply->status_line(), "418 I'm a teapot");
    EXPECT_EQ(reply->body, R"({"x":1})");
    EXPECT_FALSE(reply->body_error.has_value());
}

TEST_F(HttpClientTest, PostAndPutSendTheirBodiesWhole) {
    const std::string json = R"({"refreshToken":"rt"})";
    auto reply = send(Request{
        Method::Post, url("/api/auth/refresh"), {{"Content-Type", "application/json"}}, json});
    ASSERT_TRUE(reply.has_value());
    auto seen = service().requests(Endpoint::Refresh);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].body, json);
    EXPECT_EQ(seen[0].headers["content-type"], "application/json");
    EXPECT_FALSE(seen[0].headers.contains("expect"));

    const std::string payload(3 * 1024 * 1024 + 17, 'x');
    reply = send(Request{Method::Put, url("/storage/k?X-Amz-Signature=s"), {}, payload});
    ASSERT_TRUE(reply.has_value());
    seen = service().requests(Endpoint::Storage);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].body_size, payload.size());
    EXPECT_EQ(seen[0].body_hash, fake_service::fnv1a(payload));
}

TEST_F(HttpClientTest, TransportFaultsAreErrorsWithoutUrl) {
    struct Case {
        const char* name{};
        Fault fault;
        bool head_arrives{};
        bool client_gives_up{};  // the time-out, not the fake, ends the request
    } cases[] = {
        {"hang past the total time-out", Fault{Fault::Kind::Hang, 0, {}, 6s}, false, true},
        {"slow answer past the time-out", Fault{Fault::Kind::Answer, 200, "{}", 6s}, false, true},
        {"connection closed", Fault{Fault::Kind::Close, 0, {}, 0ms}, false, false},
        {"reset mid-body", Fault{Fault::Kind::ResetMidBody, 0, {}, 0ms}, true, false},
    };
    const std::string secret_url = url("/session/machine/SECRET-ID?code=SECRET-CODE");
    for (const auto& c : cases) {
        service().script(Endpoint::Resolve, c.fault);
        Request request{Method::Get, secret_url, {}, {}};
        request.timeouts = Timeouts{200ms, 200ms};
        const auto reply = send(request);
        if (c.client_gives_up) {
            EXPECT_TRUE(service().wait_for_hang_up(Endpoint::Resolve, 5s)) << c.name;
        }
        std::string text;
        if (c.head_arrives) {
            ASSERT_TRUE(reply.has_value()) << c.name;
            ASSERT_TRUE(reply->body_error.has_value()) << c.name;
            EXPECT_TRUE(reply->body.empty());
            text = *reply->body_error;
        } else {
            ASSERT_FALSE(reply.has_value()) << c.name;
            text = reply.error().message;
        }
        EXPECT_FALSE(text.empty()) << c.name;
        EXPECT_EQ(text.find("SECRET"), std::string::npos) << c.name << ": " << text;
        EXPECT_EQ(text.find('\n'), std::string::npos) << c.name;
    }
}

TEST_F(HttpClientTest, RefusedTargets) {
    const char* urls[] = {"file:///etc/passwd", "ftp://127.0.0.1/x", "gopher://127.0.0.1/",
                          "not a url", "http://"};
    for (const char* target : urls) {
        const auto reply = send(Request{Method::Get, target, {}, {}});
        EXPECT_FALSE(reply.has_value()) << target;
    }
    service().stop();
    const auto reply = send(Request{Method::Get, url("/api/campaigns?token=SECRET"), {}, {}});
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error().message.find("SECRET"), std::string::npos);
}

TEST_F(HttpClientTest, OversizedReplyIsAnUnreadableBody) {
    service().script(Endpoint::Campaigns, Fault{Fault::Kind::Answer, 200,
                                                std::string(std::size_t{64} * 1024, 'a'), 0ms});
    Request request{Method::Get, url("/api/campaigns"), {}, {}};
    request.max_reply_bytes = 1024;
    const auto reply = send(request);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, 200);
    ASSERT_TRUE(reply->body_error.has_value());
    EXPECT_TRUE(reply->body.empty());
}

TEST_F(HttpClientTest, LoopbackIgnoresProxySettings) {
    ::setenv("http_proxy", "http://127.0.0.1:9", 1);
    ::setenv("HTTP_PROXY", "http://127.0.0.1:9", 1);
    const auto reply =
        send(Request{Method::Get, url("/api/campaigns"), {{"Authorization", "Bearer t"}}, {}});
    ::unsetenv("http_proxy");
    ::unsetenv("HTTP_PROXY");
    ASSERT_TRUE(reply.has_value()) << reply.error().message;
    EXPECT_EQ(reply->status, 200);
}

}  // namespace
}  // namespace ravlin::app::http
