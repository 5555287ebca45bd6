// A small blocking HTTP client over libcurl, shared by the sign-in and upload clients.
//
// Every call makes its own easy handle (no connection is kept between calls), is bounded by a
// connect and a total time-out, speaks only http and https, follows no redirect unless asked to
// (and then only to https), and goes direct (no proxy) to a loopback host. SIGPIPE is ignored
// process-wide on first use.
//
// Error texts are one line and never carry the request URL's path or query (they can hold a
// bridge code, a machine-session id or a storage signature).
//
// Thread: any; calls block the calling thread until the reply is read or a time-out ends them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ravlin::app::http {

enum class Method { Get, Post, Put, Delete };

struct Timeouts {
    std::chrono::milliseconds connect{10'000};
    std::chrono::milliseconds total{60'000};
};

// Defaults for the small JSON calls of the web service.
inline constexpr Timeouts kApiTimeouts{std::chrono::seconds(10), std::chrono::seconds(60)};
// Storage uploads carry whole session files (hundreds of MB on a slow line).
inline constexpr Timeouts kStorageTimeouts{std::chrono::seconds(15), std::chrono::minutes(60)};

inline constexpr std::size_t kDefaultMaxReplyBytes = 4u << 20;

struct Request {
    Method method = Method::Get;
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    // Sent as the request body without a copy; must stay alive during the call. Empty with a
    // Post/Put: an empty body with Content-Length 0.
    std::string_view body;
    // Put only, instead of `body`: `size` bytes read from `fd` (from its current offset) while
    // they are sent, so a file of any length goes out at disk speed in constant memory. The
    // caller keeps `fd` open during the call; a file shorter than `size` fails the call.
    struct FileBody {
        int fd = -1;
        std::uint64_t size = 0;
    };
    std::optional<FileBody> file_body = std::nullopt;
    Timeouts timeouts = kApiTimeouts;
    // Reply bodies beyond this size are cut off and reported as an unreadable body.
    std::size_t max_reply_bytes = kDefaultMaxReplyBytes;
    // Skip the reply body altogether (the storage upload and the revoke do not read it).
    bool discard_body = false;
    // Follow up to 5 redirects, each only to an https URL (the updater's downloads).
    bool follow_https_redirects = false;
    // A reply other than 200 ends the transfer at its first body byte: its status is reported,
    // with the body unread (Cut::NotOk), so an endless error body cannot hold the call.
    bool only_ok_body = false;
    // Instead of into memory, the reply body is written to `fd` (at its current offset) as it
    // arrives; `max_reply_bytes` still caps it. The caller keeps `fd` open during the call.
    struct FileSink {
        int fd = -1;
        // Once, with the announced length (nullopt when unknown): before the first block is
        // written, or when a body ends empty.
        std::function<void(std::optional<std::uint64_t> content_length)> started;
        // After each block written, with its size.
        std::function<void(std::uint64_t bytes)> written;
    };
    std::optional<FileSink> file_sink = std::nullopt;
    // Set by another thread to abort the transfer; the call then ends within about a second.
    const std::atomic<bool>* cancel = nullptr;
};

struct Response {
    long status = 0;
    std::string body;
    // Set when the reply head arrived but the body could not be read whole (connection lost
    // mid-body, time-out, oversized); `body` is then empty.
    std::optional<std::string> body_error;
    // The reply's Content-Type as sent; empty when it had none.
    std::string content_type;
    // What cut the body short, when body_error is set.
    enum class Cut : std::uint8_t {
        Transfer,   // connection, time-out or cancel
        Oversized,  // beyond max_reply_bytes
        NotOk,      // only_ok_body and the status is not 200
        FileWrite,  // the file sink could not be written
    };
    Cut cut = Cut::Transfer;
    // Body bytes received: the size of `body`, or the bytes written to the file sink.
    std::uint64_t body_bytes = 0;

    // "404 Not Found"; a number without a standard phrase gives "<unknown status code>".
    [[nodiscard]] std::string status_line() const;
    [[nodiscard]] bool is_success() const { return status >= 200 && status <= 299; }
};

struct Error {
    std::string message;  // one line, no URL path or query
};

// Sends one request and reads the reply. An error means no usable reply head arrived (bad URL,
// refused protocol, connect/send/receive failure, time-out before the head).
std::expected<Response, Error> send(const Request& request);

// The reply body as UTF-8 text, decoded from the character set its content type names (UTF-8 when
// it names none, or one this system does not know); bytes that do not decode become U+FFFD. An
// unreadable body is the empty text.
std::string body_text(const Response& reply);

// The standard reason phrase of a status, or "<unknown status code>".
std::string_view reason_phrase(long status);

// Every byte outside the RFC 3986 unreserved set written as %XX (upper-case hex).
std::string percent_encode(std::string_view value);

// The URL with everything from its first '?' to the end (or to a '#') removed.
std::string without_query(std::string_view url);

// Replaces every URL ("scheme://" up to the next whitespace or quote) in `text` by its
// form without query. For log lines that quote a service reply holding a signed URL.
std::string strip_url_queries(std::string_view text);

// Parsed with libcurl's URL API.
struct UrlParts {
    std::string scheme;         // lower case
    std::string host;           // IPv6 without brackets
    std::string zone;           // IPv6 zone id, usually empty
    std::string port;           // as written; empty when absent
    std::string path;           // "/" when absent
    bool has_user = false;      // a user or password part
    bool has_query = false;     // a '?' part
    bool has_fragment = false;  // a '#' part
};
std::optional<UrlParts> parse_url(std::string_view url);

// True for "localhost" (any letter case), 127.0.0.0/8 and ::1. Strict: no trailing dot, no
// zone id, no unusual spellings of an address.
bool is_loopback_host(const UrlParts& url);

}  // namespace ravlin::app::http
