// Client of the upload protocol: presigned storage URL (with the transcription request and the
// recording's context), the upload of the session file to object storage, and "complete".
//
// No bearer token, signed URL or its query reaches a log line or an error text.
// Thread: one worker run owns a client and calls it from its one thread, one call at a time;
// every call blocks until the reply is read or its time-out ends it.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/app_error.h"
#include "app/net/http_client.h"
#include "common/json.h"

namespace ravlin::app {

// The built-in upload-service origin.
inline constexpr std::string_view kDefaultUploadUrl = "https://upload.ravlin.app";
inline constexpr const char* kUploadUrlVariable = "RAVLIN_RECORDER_UPLOAD_URL";

struct ProcessingConfig {
    std::string type = "audio";
    std::string behavior = "transcription";
    json::Value options = json::Value::object();  // written with keys sorted at every depth
};

struct PresignedRequest {
    std::string filename;
    std::string content_type;
    std::uint64_t file_size = 0;
    std::string campaign_id;
    std::optional<ProcessingConfig> processing_config;
};

struct PresignedResponse {
    std::string upload_id;
    std::string presigned_url;
    std::uint64_t expires_in = 0;
};

struct SessionNote {
    std::string id;
    std::optional<std::string> name;
};

struct CompleteResponse {
    std::optional<bool> success;
    std::optional<std::string> file_id;
    std::optional<std::string> status;
    std::optional<std::string> r2_key;
    std::optional<std::string> processing_status;
    std::optional<SessionNote> session_note;
};

struct CompleteErrorBody {
    std::optional<SessionNote> session_note;
    std::optional<bool> retryable;
};

// Compact JSON of the request, keys in the record's order.
std::string presigned_request_json(const PresignedRequest& request);

std::expected<PresignedResponse, json::Error> parse_presigned_response(std::string_view text);
std::expected<CompleteResponse, json::Error> parse_complete_response(std::string_view text);
std::expected<CompleteErrorBody, json::Error> parse_complete_error_body(std::string_view text);

// The base URL for a value of RAVLIN_RECORDER_UPLOAD_URL: the value itself without trailing '/'
// when it is an http URL on this machine (localhost, 127.0.0.0/8, ::1), else the built-in one.
std::string upload_base_url(std::optional<std::string_view> variable);

// A session file opened for its upload: the descriptor and the length it had when opened (the
// length the presigned request declares). Move-only; closes the file.
class UploadFile {
  public:
    // Error: the system's text of why the file cannot be opened or its length read.
    static std::expected<UploadFile, std::string> open(const std::filesystem::path& path);

    UploadFile(UploadFile&& other) noexcept;
    UploadFile& operator=(UploadFile&& other) noexcept;
    UploadFile(const UploadFile&) = delete;
    UploadFile& operator=(const UploadFile&) = delete;
    ~UploadFile();

    [[nodiscard]] int fd() const { return m_fd; }
    [[nodiscard]] std::uint64_t size() const { return m_size; }

  private:
    UploadFile(int fd, std::uint64_t size) : m_fd(fd), m_size(size) {}
    int m_fd = -1;
    std::uint64_t m_size = 0;
};

class UploadClient {
  public:
    explicit UploadClient(std::string base_url) : m_base_url(std::move(base_url)) {}

    [[nodiscard]] const std::string& base_url() const { return m_base_url; }
    [[nodiscard]] const std::optional<std::string>& access_token() const { return m_access_token; }
    void set_access_token(std::optional<std::string> token) { m_access_token = std::move(token); }
    // Tests shorten these.
    void set_timeouts(http::Timeouts api, http::Timeouts storage) {
        m_api_timeouts = api;
        m_storage_timeouts = storage;
    }
    void set_max_reply_bytes(std::size_t bytes) { m_max_reply_bytes = bytes; }

    // Errors: Auth "Not authenticated" (no token; nothing sent), Http (no reply), Api {status,
    // body} (status outside 2xx), Api {0, "Deserialize presigned response: ..."} (unreadable
    // reply, or a presigned URL that is not http/https).
    std::expected<PresignedResponse, AppError> get_presigned_url(const PresignedRequest& request);

    // PUT of `bytes` to the URL exactly as received, without an Authorization header.
    // Errors: Http (no reply), Api {status, "R2 upload failed: <status line>"}.
    std::expected<void, AppError> upload_to_storage(std::string_view presigned_url,
                                                    std::string_view content_type,
                                                    std::span<const std::uint8_t> bytes);

    // The same PUT with the body streamed from `file`, from its start: the same bytes and
    // headers, in constant memory. Errors as above; a file that cannot be read is Http.
    std::expected<void, AppError> upload_file_to_storage(std::string_view presigned_url,
                                                         std::string_view content_type,
                                                         const UploadFile& file);

    // Errors: Auth "Not authenticated", Http, Api {status, body}, Api {0, "Deserialize complete
    // response: ..."}, Api {0, body} for a reply with "success": false.
    std::expected<CompleteResponse, AppError> complete_upload(std::string_view upload_id);

  private:
    // A reply with a success status and its body as it may be logged (URL queries cut).
    struct ServiceReply {
        http::Response response;
        std::string loggable_body;
    };
    // POSTs a JSON body to the service with the bearer token. Errors: Auth "Not authenticated"
    // (nothing sent), Http (no reply), Api {status, body} (status outside 2xx). `step` names the
    // call in log lines.
    // The storage PUT of `call` (its body already set).
    std::expected<void, AppError> put_to_storage(http::Request call, std::string_view presigned_url,
                                                 std::string_view content_type);
    std::expected<ServiceReply, AppError> post_to_service(std::string_view path,
                                                          const std::string& body,
                                                          std::string_view step);

    std::string m_base_url;
    std::optional<std::string> m_access_token;
    http::Timeouts m_api_timeouts = http::kApiTimeouts;
    http::Timeouts m_storage_timeouts = http::kStorageTimeouts;
    std::size_t m_max_reply_bytes = http::kDefaultMaxReplyBytes;
};

// Reads RAVLIN_RECORDER_UPLOAD_URL each time; the token is absent.
UploadClient new_upload_client();

}  // namespace ravlin::app
