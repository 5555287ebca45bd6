/*
 * Builds and reads the JSON bodies of the upload protocol and runs its three HTTP steps: a POST
 * for a presigned storage URL, a PUT of bytes or an open file to that URL, and a POST that
 * completes the upload. Both service POSTs go through post_to_service, which adds the bearer
 * token, requires a 2xx status and returns a copy of the body with URL queries cut for logging;
 * the parsers read the raw body. Both storage PUTs share put_to_storage, which sends no token and
 * keeps no reply body. UploadFile owns a read-only descriptor whose length, fixed at open, is the
 * length of the streamed body.
 */
#include "app/upload/api.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <utility>

#include "common/log.h"
#include "common/log_targets.h"
#include "common/utf8.h"

namespace ravlin::app {
namespace {

constexpr std::string_view kTarget = log::target::kUploadApi;

spdlog::logger& log() { return ravlin::log::logger(kTarget); }

// Absent or null yields an empty optional, not an error. A present value must be an object with a
// string "id", and "name" may be missing, so {"sessionNote":{"name":"x"}} fails on the missing id.
std::expected<std::optional<SessionNote>, json::Error> read_session_note(
    const json::Value& object) {
    const auto it = object.find("sessionNote");
    if (it == object.end() || it->is_null()) {
        return std::optional<SessionNote>{};
    }
    if (auto ok = json::expect_object(*it, "sessionNote"); !ok) {
        return std::unexpected(ok.error());
    }
    auto id = json::field<std::string>(*it, "id");
    if (!id) {
        return std::unexpected(id.error());
    }
    auto name = json::optional_field<std::string>(*it, "name");
    if (!name) {
        return std::unexpected(name.error());
    }
    return SessionNote{std::move(*id), std::move(*name)};
}

// Every reply reader starts here: non-JSON and any non-object value are rejected, with `what`
// naming the value in the error.
std::expected<json::Value, json::Error> parse_object(std::string_view text, std::string_view what) {
    auto value = json::parse(text);
    if (!value) {
        return std::unexpected(value.error());
    }
    if (auto ok = json::expect_object(*value, what); !ok) {
        return std::unexpected(ok.error());
    }
    return std::move(*value);
}

std::string bearer(const std::string& token) { return "Bearer " + token; }

}  // namespace

std::string presigned_request_json(const PresignedRequest& request) {
    json::Value body = json::Value::object();
    body["filename"] = request.filename;
    body["contentType"] = request.content_type;
    body["fileSize"] = request.file_size;
    body["campaignId"] = request.campaign_id;
    // processingConfig is written in both cases, as an object when a config is present and as an
    // explicit JSON null otherwise, so the key never disappears.
    if (request.processing_config) {
        json::Value config = json::Value::object();
        config["type"] = request.processing_config->type;
        config["behavior"] = request.processing_config->behavior;
        // json::sorted reorders only the options' keys, so {"y":1,"x":2} inside an array becomes
        // {"x":2,"y":1}, while type and behavior keep their insertion order.
        config["options"] = json::sorted(request.processing_config->options);
        body["processingConfig"] = std::move(config);
    } else {
        body["processingConfig"] = nullptr;
    }
    return json::compact(body);
}

// All three members are required, and a missing key or a wrong type fails on that field; a
// negative expiresIn does not fit the unsigned field. The URL's scheme is not checked here but in
// get_presigned_url.
std::expected<PresignedResponse, json::Error> parse_presigned_response(std::string_view text) {
    auto object = parse_object(text, "presigned response");
    if (!object) {
        return std::unexpected(object.error());
    }
    auto id = json::field<std::string>(*object, "uploadId");
    if (!id) {
        return std::unexpected(id.error());
    }
    auto url = json::field<std::string>(*object, "presignedUrl");
    if (!url) {
        return std::unexpected(url.error());
    }
    auto expires = json::field<std::uint64_t>(*object, "expiresIn");
    if (!expires) {
        return std::unexpected(expires.error());
    }
    return PresignedResponse{std::move(*id), std::move(*url), *expires};
}

std::expected<CompleteResponse, json::Error> parse_complete_response(std::string_view text) {
    auto object = parse_object(text, "complete response");
    if (!object) {
        return std::unexpected(object.error());
    }
    CompleteResponse out;
    // Every member is optional, and a null success reads as absent, so "{}" gives a response with
    // nothing set.
    auto success = json::optional_field<bool>(*object, "success");
    if (!success) return std::unexpected(success.error());
    out.success = *success;
    // Each pair binds a key to the member it fills, so the four optional strings share one
    // read-and-check; the first one with a wrong type ends the parse.
    for (auto [key, slot] :
         {std::pair{"fileId", &out.file_id}, std::pair{"status", &out.status},
          std::pair{"r2Key", &out.r2_key}, std::pair{"processingStatus", &out.processing_status}}) {
        auto value = json::optional_field<std::string>(*object, key);
        if (!value) return std::unexpected(value.error());
        *slot = std::move(*value);
    }
    auto note = read_session_note(*object);
    if (!note) return std::unexpected(note.error());
    out.session_note = std::move(*note);
    return out;
}

// Reads the body of a failed complete call. It fails only on invalid JSON, a non-object, or a
// member of the wrong type.
std::expected<CompleteErrorBody, json::Error> parse_complete_error_body(std::string_view text) {
    auto object = parse_object(text, "complete error body");
    if (!object) {
        return std::unexpected(object.error());
    }
    CompleteErrorBody out;
    auto note = read_session_note(*object);
    if (!note) return std::unexpected(note.error());
    out.session_note = std::move(*note);
    auto retryable = json::optional_field<bool>(*object, "retryable");
    if (!retryable) return std::unexpected(retryable.error());
    out.retryable = *retryable;
    return out;
}

std::string upload_base_url(std::optional<std::string_view> variable) {
    // The override is used only when it is valid UTF-8, parses as a URL, and has the http scheme
    // and a loopback host. Anything else, https or unset included, falls back to the built-in
    // origin.
    if (variable && is_valid_utf8(*variable)) {
        const auto parts = http::parse_url(*variable);
        if (parts && parts->scheme == "http" && http::is_loopback_host(*parts)) {
            std::string base(*variable);
            while (!base.empty() && base.back() == '/') {
                base.pop_back();
            }
            return base;
        }
    }
    return std::string(kDefaultUploadUrl);
}

UploadClient new_upload_client() {
    const char* value = std::getenv(kUploadUrlVariable);
    return UploadClient(
        upload_base_url(value != nullptr ? std::optional<std::string_view>(value) : std::nullopt));
}

std::expected<PresignedResponse, AppError> UploadClient::get_presigned_url(
    const PresignedRequest& request) {
    // This check comes before the body is built, so nothing is serialized or logged without a
    // token.
    if (!m_access_token) {
        return std::unexpected(AppError::auth("Not authenticated"));
    }
    std::string body;
    try {
        body = presigned_request_json(request);
    } catch (...) {
        body.clear();
    }
    log().debug("POST {}/upload/presigned body={}", m_base_url, body);

    auto reply = post_to_service("/upload/presigned", body, "presigned");
    if (!reply) return std::unexpected(std::move(reply.error()));
    const std::string& text = reply->loggable_body;
    // The raw body is parsed because the presigned URL needs its query intact; `text`, with its
    // queries cut, serves only the log line.
    auto parsed = parse_presigned_response(reply->response.body);
    if (parsed) {
        // Storage is reached only over http or https (libcurl would refuse others, but the
        // failure belongs to the reply, not to the upload).
        const auto url = http::parse_url(parsed->presigned_url);
        if (!url || (url->scheme != "http" && url->scheme != "https")) {
            // Turning the success into an error sends a bad scheme through the same log line and
            // Api {0, ...} error as an unreadable reply.
            parsed = std::unexpected(json::Error{"`presignedUrl` is not an http or https URL"});
        }
    }
    if (!parsed) {
        log().error("[presigned] deserialize failed: {} — raw: {}", parsed.error().message, text);
        return std::unexpected(
            AppError::api(0, "Deserialize presigned response: " + parsed.error().message));
    }
    return parsed;
}

std::expected<UploadClient::ServiceReply, AppError> UploadClient::post_to_service(
    std::string_view path, const std::string& body, std::string_view step) {
    if (!m_access_token) {
        return std::unexpected(AppError::auth("Not authenticated"));
    }
    http::Request call;
    call.method = http::Method::Post;
    // With a base from upload_base_url, which has no trailing slash, the path's leading '/' joins
    // it without doubling.
    call.url = m_base_url + std::string(path);
    call.headers = {{"Authorization", bearer(*m_access_token)},
                    {"Content-Type", "application/json"}};
    call.body = body;  // a view: `body` outlives the call
    call.timeouts = m_api_timeouts;
    // The tests show a 200 reply larger than this cap surfacing as a deserialize error, not a
    // network one.
    call.max_reply_bytes = m_max_reply_bytes;
    auto reply = http::send(call);
    if (!reply) {
        log().error("[{}] network error: {}", step, reply.error().message);
        return std::unexpected(AppError::http(reply.error().message));
    }
    // Reply bodies go into logs and stored errors only with the queries of their URLs cut.
    std::string text = http::strip_url_queries(reply->body);  // unreadable body: empty text
    log().debug("[{}] status={} body={}", step, reply->status_line(), text);
    if (!reply->is_success()) {
        // A non-2xx status becomes Api with that status and the query-stripped body, so a 500 with
        // body "boom" gives Api {500, "boom"}.
        return std::unexpected(AppError::api(static_cast<std::uint16_t>(reply->status), text));
    }
    return ServiceReply{std::move(*reply), std::move(text)};
}

std::expected<UploadFile, std::string> UploadFile::open(const std::filesystem::path& path) {
    // O_CLOEXEC keeps the descriptor out of any child process started later.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return std::unexpected(std::generic_category().message(errno));
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        // errno is saved first because close may overwrite it.
        const int error = errno;
        ::close(fd);
        return std::unexpected(std::generic_category().message(error));
    }
    // Directories, pipes and devices are refused, so st_size is a real file length.
    if (!S_ISREG(info.st_mode)) {
        ::close(fd);
        return std::unexpected(std::string("not a regular file"));
    }
    (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    return UploadFile(fd, static_cast<std::uint64_t>(info.st_size));
}

// The source's descriptor becomes -1, so its destructor closes nothing and the file keeps a single
// owner.
UploadFile::UploadFile(UploadFile&& other) noexcept
    : m_fd(std::exchange(other.m_fd, -1)), m_size(other.m_size) {}

UploadFile& UploadFile::operator=(UploadFile&& other) noexcept {
    // The guard stops a self-move from closing the descriptor it would then adopt; the held file
    // is closed before the other's is taken.
    if (this != &other) {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = std::exchange(other.m_fd, -1);
        m_size = other.m_size;
    }
    return *this;
}

UploadFile::~UploadFile() {
    if (m_fd >= 0) ::close(m_fd);
}

std::expected<void, AppError> UploadClient::upload_to_storage(std::string_view presigned_url,
                                                              std::string_view content_type,
                                                              std::span<const std::uint8_t> bytes) {
    http::Request call;
    // The body is a view on `bytes` with no copy, so the span's data must stay alive until
    // put_to_storage returns.
    call.body = std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return put_to_storage(std::move(call), presigned_url, content_type);
}

std::expected<void, AppError> UploadClient::upload_file_to_storage(std::string_view presigned_url,
                                                                   std::string_view content_type,
                                                                   const UploadFile& file) {
    // From the start even when the descriptor was read before (a second attempt).
    if (::lseek(file.fd(), 0, SEEK_SET) != 0) {
        const std::string message =
            "the session file cannot be read: " + std::generic_category().message(errno);
        log().error("[r2_upload] {}", message);
        return std::unexpected(AppError::http(message));
    }
    http::Request call;
    call.file_body = http::Request::FileBody{file.fd(), file.size()};
    return put_to_storage(std::move(call), presigned_url, content_type);
}

std::expected<void, AppError> UploadClient::put_to_storage(http::Request call,
                                                           std::string_view presigned_url,
                                                           std::string_view content_type) {
    call.method = http::Method::Put;
    call.url = std::string(presigned_url);
    // These are the only headers, so the bearer token never goes to storage.
    call.headers = {{"Content-Type", std::string(content_type)},
                    {"Cache-Control", "public, max-age=31536000, immutable"}};
    call.timeouts = m_storage_timeouts;
    // The reply body is discarded, so failure texts hold only the status line, never a body or the
    // signed URL.
    call.discard_body = true;
    auto reply = http::send(call);
    if (!reply) {
        log().error("[r2_upload] network error: {}", reply.error().message);
        return std::unexpected(AppError::http(reply.error().message));
    }
    if (!reply->is_success()) {
        return std::unexpected(AppError::api(static_cast<std::uint16_t>(reply->status),
                                             "R2 upload failed: " + reply->status_line()));
    }
    return {};
}

std::expected<CompleteResponse, AppError> UploadClient::complete_upload(
    std::string_view upload_id) {
    json::Value request = json::Value::object();
    request["uploadId"] = std::string(upload_id);

    auto reply = post_to_service("/upload/complete", json::compact(request), "complete");
    if (!reply) return std::unexpected(std::move(reply.error()));
    const std::string& text = reply->loggable_body;
    auto parsed = parse_complete_response(reply->response.body);
    if (!parsed) {
        log().error("[complete] deserialize failed: {} — raw: {}", parsed.error().message, text);
        return std::unexpected(
            AppError::api(0, "Deserialize complete response: " + parsed.error().message));
    }
    // success is an optional<bool>, so this holds only for an explicit false; a missing or null
    // success passes, as "{}" does.
    if (parsed->success == false) {
        // The query-stripped body becomes the error text, with status 0 because the reply itself
        // was 2xx.
        return std::unexpected(AppError::api(0, text));
    }
    return parsed;
}

}  // namespace ravlin::app
