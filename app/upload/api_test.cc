/*
 * Tests the upload helpers directly and the client's HTTP calls against a fake service from the
 * FakeServiceTest fixture. Table tests cover the URL override, request serialization and the reply
 * readers. The fixture tests script one fault per endpoint (a status answer, a reset, a close or a
 * hang). They check the error kind, API status and text each fault maps to, the headers and bodies
 * the service saw, and that signature values never reach logs or error text. Each fixture test
 * calls rebase() first so that the client targets the service.
 */
#include "app/upload/api.h"

#include <gtest/gtest.h>

#include <cstddef>

#include "app/upload/testing/upload_test_support.h"
#include "tests/fake_service/fake_service.h"
#include "tests/support/fake_service_test.h"
#include "tests/support/scoped_env.h"

namespace ravlin::app {
namespace {

using fake_service::Endpoint;
using fake_service::FakeService;
using fake_service::Fault;
using test::answer;
using namespace std::chrono_literals;

TEST(UploadBaseUrl, OnlyLoopbackHttpIsHonoured) {
    const std::string builtin(kDefaultUploadUrl);
    struct Case {
        std::optional<std::string> value;
        std::string base;
    } cases[] = {
        {"http://localhost:8787/", "http://localhost:8787"},
        {"http://localhost:8787//", "http://localhost:8787"},
        {"http://LOCALHOST:8787", "http://LOCALHOST:8787"},
        {"http://127.0.0.2:9000", "http://127.0.0.2:9000"},
        {"http://[::1]:9000", "http://[::1]:9000"},
        {"HTTP://localhost:1", "HTTP://localhost:1"},
        {"https://localhost:8787", builtin},
        {"http://example.com", builtin},
        {"http://10.1.2.3:8787", builtin},
        {"http://localhost.example.com", builtin},
        {"http://localhost@example.com", builtin},
        {"http://[::2]:1", builtin},
        {"localhost:8787", builtin},
        {"ftp://localhost/", builtin},
        {"", builtin},
        {"http://\xff\xfe", builtin},
        {std::nullopt, builtin},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(upload_base_url(c.value), c.base) << c.value.value_or("<unset>");
    }
    // new_upload_client reads the variable at each call, so changing it between calls changes the
    // base; a client it builds has no token.
    test::ScopedEnv env;
    env.set(kUploadUrlVariable, "http://127.0.0.1:4321/");
    EXPECT_EQ(new_upload_client().base_url(), "http://127.0.0.1:4321");
    EXPECT_FALSE(new_upload_client().access_token().has_value());
    env.set(kUploadUrlVariable, std::nullopt);
    EXPECT_EQ(new_upload_client().base_url(), builtin);
}

TEST(UploadRecords, PresignedRequestIsCompactWithSortedOptions) {
    PresignedRequest request{"session_s.mp3", "audio/mpeg", 12, "camp", ProcessingConfig{}};
    // The options are nested so the expected text shows sorting at every depth, inside arrays too,
    // with nulls kept, while the record keys stay in declaration order.
    request.processing_config->options =
        json::parse(
            R"({"sessionName":"S","recorder":{"z":1,"captureId":"c","ledger":{"b":[{"y":1,"x":2}],"a":null}}})")
            .value();
    EXPECT_EQ(
        presigned_request_json(request),
        R"({"filename":"session_s.mp3","contentType":"audio/mpeg","fileSize":12,"campaignId":"camp",)"
        R"("processingConfig":{"type":"audio","behavior":"transcription","options":{"recorder":)"
        R"({"captureId":"c","ledger":{"a":null,"b":[{"x":2,"y":1}]},"z":1},"sessionName":"S"}}})");
    // Without a config the key stays, as an explicit null at the end.
    request.processing_config.reset();
    EXPECT_TRUE(presigned_request_json(request).ends_with(R"("processingConfig":null})"));
}

TEST(UploadRecords, ReplyReaders) {
    // Extra members are ignored, and a missing expiresIn fails.
    EXPECT_TRUE(parse_presigned_response(
        R"({"uploadId":"u","presignedUrl":"http://x","expiresIn":1,"extra":2})"));
    EXPECT_FALSE(parse_presigned_response(R"({"uploadId":"u","presignedUrl":"http://x"})"));
    // Duplicate keys are rejected. The non-URL "x" here and below would pass this reader, so each
    // failure comes from another member, such as the negative expiresIn next.
    EXPECT_FALSE(parse_presigned_response(
        R"({"uploadId":"u","uploadId":"v","presignedUrl":"x","expiresIn":1})"));
    EXPECT_FALSE(parse_presigned_response(R"({"uploadId":"u","presignedUrl":"x","expiresIn":-1})"));

    // An empty object reads as a response with nothing set.
    auto complete = parse_complete_response("{}");
    ASSERT_TRUE(complete);
    EXPECT_FALSE(complete->success || complete->file_id || complete->session_note);
    // A null success counts as absent, not as a type error.
    complete = parse_complete_response(R"({"success":null,"fileId":"f","sessionNote":{"id":"n"}})");
    ASSERT_TRUE(complete);
    EXPECT_EQ(complete->file_id, "f");
    EXPECT_EQ(complete->session_note->id, "n");
    // A note without its id, a non-boolean success and text after the object are all rejected.
    EXPECT_FALSE(parse_complete_response(R"({"sessionNote":{"name":"x"}})"));
    EXPECT_FALSE(parse_complete_response(R"({"success":"yes"})"));
    EXPECT_FALSE(parse_complete_response("{} x"));

    auto error = parse_complete_error_body(R"({"retryable":true,"sessionNote":{"id":"n1"}})");
    ASSERT_TRUE(error);
    EXPECT_EQ(error->retryable, true);
    EXPECT_EQ(error->session_note->id, "n1");
    EXPECT_FALSE(parse_complete_error_body("not json"));
}

class UploadClientTest : public test::FakeServiceTest {
  protected:
    void SetUp() override {
        FakeServiceTest::SetUp();
        if (HasFatalFailure()) return;
        service().accept_access_token(m_token);
        m_client.set_access_token(m_token);
        time_out_fast(false);
    }
    [[nodiscard]] std::vector<std::string> secrets() const override { return {m_token}; }
    [[nodiscard]] static PresignedRequest request(std::uint64_t size) {
        ProcessingConfig config;
        config.options = json::parse(R"({"sessionName":"S"})").value();
        return PresignedRequest{"session_s.mp3", "audio/mpeg", size, "camp", config};
    }

    // The token comes from the fake service's own maker, and SetUp tells the service to accept it.
    const std::string m_token = FakeService::make_access_token("user-1", 4102444800);
    UploadClient m_client{""};

    // Short time-outs only for the rows that must run into them; the rest run at the defaults.
    void time_out_fast(bool fast) {
        // 200 ms against the 6 s that a hanging row holds, so time-out rows end long before the
        // hang does.
        const http::Timeouts quick{200ms, 200ms};
        m_client.set_timeouts(fast ? quick : http::kApiTimeouts,
                              fast ? quick : http::kStorageTimeouts);
    }

    // A new client replaces the old one, so the time-outs return to their defaults. The 64 KiB
    // reply cap is what the oversized presigned row exceeds by one byte.
    void rebase() {
        m_client = [&] {
            UploadClient c(base_url());
            c.set_access_token(m_token);
            c.set_max_reply_bytes(std::size_t{64} * 1024);
            return c;
        }();
    }
};

TEST_F(UploadClientTest, WholeProtocol) {
    rebase();
    const std::vector<std::uint8_t> bytes(100'000, 0x5a);
    const auto presigned = m_client.get_presigned_url(request(bytes.size()));
    ASSERT_TRUE(presigned) << presigned.error().display();
    // Storage URLs handed out by the fake service sit under its own origin, so the PUT below
    // reaches it too.
    EXPECT_TRUE(presigned->presigned_url.starts_with(base_url() + "/storage/"));
    auto seen = service().requests(Endpoint::Presigned);
    ASSERT_EQ(seen.size(), 1u);
    // Header names are looked up in lower case, and the body must equal the serializer's output
    // byte for byte.
    EXPECT_EQ(seen[0].headers["authorization"], "Bearer " + m_token);
    EXPECT_EQ(seen[0].headers["content-type"], "application/json");
    EXPECT_EQ(seen[0].body, presigned_request_json(request(bytes.size())));

    ASSERT_TRUE(m_client.upload_to_storage(presigned->presigned_url, "audio/mpeg", bytes));
    seen = service().requests(Endpoint::Storage);
    ASSERT_EQ(seen.size(), 1u);
    // The storage PUT carries no bearer token, only the content type and the cache header set by
    // put_to_storage.
    EXPECT_FALSE(seen[0].headers.contains("authorization"));
    EXPECT_EQ(seen[0].headers["content-type"], "audio/mpeg");
    EXPECT_EQ(seen[0].headers["cache-control"], "public, max-age=31536000, immutable");
    EXPECT_EQ(seen[0].body_size, bytes.size());

    const auto done = m_client.complete_upload(presigned->upload_id);
    ASSERT_TRUE(done) << done.error().display();
    ASSERT_TRUE(done->session_note.has_value());
    // The note's name is the sessionName option sent in the presigned request.
    EXPECT_EQ(done->session_note->name, "S");
    EXPECT_EQ(service().requests(Endpoint::Complete)[0].body,
              R"({"uploadId":")" + presigned->upload_id + R"("})");
    EXPECT_TRUE(service().violations().empty());
    EXPECT_TRUE(logs().contains("DEBUG quillbox_lib::upload::api: POST " + base_url() +
                                "/upload/presigned body={"));
    EXPECT_TRUE(logs().contains("[presigned] status=200 OK body="));
    EXPECT_TRUE(logs().contains("[complete] status=200 OK body="));
}

// Without a token both calls return Auth and the service records no request at all.
TEST_F(UploadClientTest, NoTokenSendsNothing) {
    rebase();
    m_client.set_access_token(std::nullopt);
    const auto presigned = m_client.get_presigned_url(request(1));
    ASSERT_FALSE(presigned);
    EXPECT_EQ(presigned.error().display(), "Authentication error: Not authenticated");
    const auto done = m_client.complete_upload("u");
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().kind(), AppError::Kind::Auth);
    EXPECT_TRUE(service().requests().empty());
}

// A scripted fault and the error it must produce. A nullopt status means no Api status is
// expected, and message_prefix is checked only when a status is given.
struct FailureCase {
    const char* name;
    Fault fault;
    AppError::Kind kind;
    std::optional<std::uint16_t> status;
    std::string message_prefix;  // Api message
};

TEST_F(UploadClientTest, PresignedFailures) {
    rebase();
    // Non-2xx replies keep their status and body. 2xx replies that lack expiresIn, carry an ftp or
    // file URL, are malformed, exceed the cap or are reset mid-body give Api 0 deserialize errors.
    // A close or a hang gives Http.
    const FailureCase cases[] = {
        {"500", answer(500, "boom"), AppError::Kind::Api, 500, "boom"},
        {"401", answer(401, "{}"), AppError::Kind::Api, 401, "{}"},
        {"no expiresIn", answer(200, R"({"uploadId":"u","presignedUrl":"http://127.0.0.1/x"})"),
         AppError::Kind::Api, 0, "Deserialize presigned response: "},
        {"ftp URL",
         answer(
             200,
             R"({"uploadId":"u","presignedUrl":"ftp://127.0.0.1/x?sig=SECRETSIG","expiresIn":1})"),
         AppError::Kind::Api, 0, "Deserialize presigned response: "},
        {"file URL",
         answer(200, R"({"uploadId":"u","presignedUrl":"file:///etc/passwd","expiresIn":1})"),
         AppError::Kind::Api, 0, "Deserialize presigned response: "},
        {"malformed", answer(200, "{"), AppError::Kind::Api, 0, "Deserialize presigned response: "},
        {"oversized", answer(200, std::string(64 * 1024 + 1, ' ')), AppError::Kind::Api, 0,
         "Deserialize presigned response: "},
        {"reset mid-body", Fault{Fault::Kind::ResetMidBody, 0, {}, 0ms}, AppError::Kind::Api, 0,
         "Deserialize presigned response: "},
        {"closed", Fault{Fault::Kind::Close, 0, {}, 0ms}, AppError::Kind::Http, std::nullopt, ""},
        {"time-out", Fault{Fault::Kind::Hang, 0, {}, 6s}, AppError::Kind::Http, std::nullopt, ""},
    };
    for (const auto& c : cases) {
        const bool times_out = c.fault.kind == Fault::Kind::Hang;
        time_out_fast(times_out);
        service().script(Endpoint::Presigned, c.fault);
        const auto reply = m_client.get_presigned_url(request(1));
        ASSERT_FALSE(reply) << c.name;
        if (times_out) {
            // Confirms that the client dropped the connection before the service's 6 s hang ended.
            EXPECT_TRUE(service().wait_for_hang_up(Endpoint::Presigned, 5s)) << c.name;
        }
        EXPECT_EQ(reply.error().kind(), c.kind) << c.name << ": " << reply.error().display();
        EXPECT_EQ(reply.error().api_status(), c.status) << c.name;
        if (c.status) {
            EXPECT_TRUE(reply.error().text()->starts_with(c.message_prefix))
                << c.name << ": " << *reply.error().text();
        }
    }
    EXPECT_TRUE(logs().contains("[presigned] network error: "));
    EXPECT_TRUE(logs().contains("[presigned] deserialize failed: "));
    // The ftp row's raw reply went into the deserialize log line, yet its signature must not
    // appear, because logged bodies have URL queries cut.
    EXPECT_FALSE(logs().contains("SECRETSIG"));
}

TEST_F(UploadClientTest, StorageFailures) {
    rebase();
    const std::vector<std::uint8_t> bytes(2'000'000, 1);
    // Unlike the presigned table, a reset here is an Http error, not a deserialize one.
    const FailureCase cases[] = {
        {"403", answer(403, "<Error/>"), AppError::Kind::Api, 403,
         "R2 upload failed: 403 Forbidden"},
        {"503", answer(503, ""), AppError::Kind::Api, 503,
         "R2 upload failed: 503 Service Unavailable"},
        {"reset during upload", Fault{Fault::Kind::ResetMidBody, 0, {}, 0ms}, AppError::Kind::Http,
         std::nullopt, ""},
        {"closed", Fault{Fault::Kind::Close, 0, {}, 0ms}, AppError::Kind::Http, std::nullopt, ""},
        {"time-out", Fault{Fault::Kind::Hang, 0, {}, 6s}, AppError::Kind::Http, std::nullopt, ""},
    };
    for (const auto& c : cases) {
        // Each row first gets a fresh presigned URL, since the fault is scripted on the storage
        // endpoint only.
        const auto presigned = m_client.get_presigned_url(request(bytes.size()));
        ASSERT_TRUE(presigned);
        const bool times_out = c.fault.kind == Fault::Kind::Hang;
        time_out_fast(times_out);
        service().script(Endpoint::Storage, c.fault);
        const auto put = m_client.upload_to_storage(presigned->presigned_url, "audio/mpeg", bytes);
        ASSERT_FALSE(put) << c.name;
        if (times_out) {
            EXPECT_TRUE(service().wait_for_hang_up(Endpoint::Storage, 5s)) << c.name;
        }
        EXPECT_EQ(put.error().kind(), c.kind) << c.name << ": " << put.error().display();
        EXPECT_EQ(put.error().api_status(), c.status) << c.name;
        if (c.status) {
            // The text is exactly the prefix and the status line, so the 403's body never reaches
            // the error.
            EXPECT_EQ(*put.error().text(), c.message_prefix);
        }
        EXPECT_EQ(put.error().display().find("X-Amz-Signature"), std::string::npos);
    }
    // With the service stopped, a PUT to a signed URL fails as Http, and the signature value must
    // stay out of the displayed error.
    service().stop();
    const auto put = m_client.upload_to_storage(base_url() + "/storage/k?X-Amz-Signature=SECRETSIG",
                                                "audio/mpeg", bytes);
    ASSERT_FALSE(put);
    EXPECT_EQ(put.error().kind(), AppError::Kind::Http);
    EXPECT_EQ(put.error().display().find("SECRETSIG"), std::string::npos);
    EXPECT_TRUE(logs().contains("[r2_upload] network error: "));
}

TEST_F(UploadClientTest, CompleteOutcomes) {
    rebase();
    // An empty object succeeds. An explicit false success and a 404 return the body as text, a
    // numeric fileId fails to deserialize, and a close is Http.
    const FailureCase cases[] = {
        {"empty object accepted", answer(200, "{}"), AppError::Kind::Api, std::nullopt, ""},
        {"success false", answer(200, R"({"success": false})"), AppError::Kind::Api, 0,
         R"({"success": false})"},
        {"404", answer(404, R"({"error":"gone"})"), AppError::Kind::Api, 404,
         R"({"error":"gone"})"},
        {"unreadable", answer(200, R"({"fileId":5})"), AppError::Kind::Api, 0,
         "Deserialize complete response: "},
        {"closed", Fault{Fault::Kind::Close, 0, {}, 0ms}, AppError::Kind::Http, std::nullopt,
         "network"},
    };
    for (const auto& c : cases) {
        service().script(Endpoint::Complete, c.fault);
        const auto reply = m_client.complete_upload("u-1");
        // An empty prefix marks a row that must succeed. The closed row's "network" prefix only
        // marks it as a failure; with no status, it is never compared.
        if (c.message_prefix.empty()) {
            ASSERT_TRUE(reply) << c.name;
            EXPECT_FALSE(reply->file_id.has_value());
            continue;
        }
        ASSERT_FALSE(reply) << c.name;
        EXPECT_EQ(reply.error().kind(), c.kind) << c.name;
        EXPECT_EQ(reply.error().api_status(), c.status) << c.name;
        if (c.status) {
            EXPECT_TRUE(reply.error().text()->starts_with(c.message_prefix)) << c.name;
        }
    }
    EXPECT_TRUE(logs().contains("[complete] deserialize failed: "));
    EXPECT_TRUE(logs().contains("[complete] network error: "));
}

}  // namespace
}  // namespace ravlin::app
