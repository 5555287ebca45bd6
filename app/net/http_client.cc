/*
 * Sends blocking HTTP requests through libcurl and provides the URL, status and text helpers
 * around them. send makes one easy handle per call and points its write, read, header and progress
 * callbacks at a Transfer on its own stack. It runs curl_easy_perform, then turns the libcurl
 * result and the flags the callbacks left in the Transfer into a Response or an Error. describe
 * builds error texts from libcurl's messages with the request URL scrubbed out, and body_text
 * decodes a reply body into UTF-8 through iconv. global_init runs once per process, from the first
 * parse_url or send.
 */
#include "app/net/http_client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <iconv.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>

#include "common/utf8.h"

namespace ravlin::app::http {
namespace {

// Deleters that let unique_ptr own easy handles, header lists, URL handles and libcurl-allocated
// strings, so each early return in send and parse_url releases them.
struct EasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct CurlFree {
    void operator()(char* text) const { curl_free(text); }
};

// std::call_once makes the process-wide setup run exactly once even when several threads make
// their first call together.
void global_init() {
    static std::once_flag once;
    std::call_once(once, [] {
        // A peer that closes mid-write must give EPIPE, not end the process (TLS writes can
        // bypass libcurl's own guard).
        std::signal(SIGPIPE, SIG_IGN);
        curl_global_init(CURL_GLOBAL_DEFAULT);
    });
}

// libcurl's largest upload buffer: fewer, larger writes to the socket.
constexpr long kUploadBufferBytes = 2L * 1024L * 1024L;

// Shared state between send and the libcurl callbacks: the callbacks get its address through the
// *DATA options, write their findings into the flags, and send reads the flags after
// curl_easy_perform to classify the outcome.
struct Transfer {
    CURL* handle = nullptr;
    std::string body;
    // Body bytes accepted so far, whether kept in `body` or written to the sink; it is reported as
    // body_bytes and drives the size cap.
    std::uint64_t received = 0;
    std::size_t max_bytes = 0;
    bool discard = false;
    bool only_ok = false;
    bool oversized = false;
    bool not_ok = false;
    // True only once the final (non-1xx) reply head has ended, so send knows a reply with a status
    // arrived even when the body later failed.
    bool head_done = false;
    const Request::FileSink* sink = nullptr;
    bool sink_started = false;
    bool sink_failed = false;
    const std::atomic<bool>* cancel = nullptr;
    std::string_view upload;
    // Position in `upload` of the next byte read_body hands to libcurl.
    std::size_t upload_offset = 0;
    int upload_fd = -1;
    // Bytes of the file body still to send; read_file_body counts it down and never reads past
    // zero.
    std::uint64_t upload_file_left = 0;
    std::optional<std::string> read_error;  // the file body could not be read
};

// Calls the sink's `started` at most once, guarded by sink_started. It is called from the first
// write and again after a successful transfer, so a body that ends empty is still announced.
void announce(Transfer& transfer) {
    if (transfer.sink == nullptr || transfer.sink_started) {
        return;
    }
    transfer.sink_started = true;
    if (transfer.sink->started) {
        curl_off_t length = -1;
        // libcurl reports -1 when the reply gave no Content-Length, which becomes nullopt.
        curl_easy_getinfo(transfer.handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
        transfer.sink->started(length >= 0 ? std::optional<std::uint64_t>(length) : std::nullopt);
    }
}

// Loops because write may accept fewer bytes than asked; an EINTR interruption is retried instead
// of failing the sink.
bool write_all(int fd, const char* data, std::size_t bytes) {
    std::size_t written = 0;
    while (written < bytes) {
        const ssize_t n = ::write(fd, data + written, bytes - written);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // A zero return is treated as failure as well, so a descriptor that takes no bytes cannot
        // loop forever.
        if (n <= 0) {
            return false;
        }
        written += static_cast<std::size_t>(n);
    }
    return true;
}

// Write callback for the reply body. Returning CURL_WRITEFUNC_ERROR makes curl_easy_perform fail,
// and the flag set just before tells send why.
size_t write_body(char* data, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const size_t bytes = size * count;
    if (transfer->discard) {
        return bytes;
    }
    // The status is known by the first body byte, so a non-200 reply ends here before any of its
    // body is kept.
    if (transfer->only_ok) {
        long status = 0;
        curl_easy_getinfo(transfer->handle, CURLINFO_RESPONSE_CODE, &status);
        if (status != 200) {
            transfer->not_ok = true;
            return CURL_WRITEFUNC_ERROR;
        }
    }
    // The cap is checked before the block is stored. With the default 4 MiB (4194304) cap, 4194000
    // bytes received and a 16384-byte block, the sum is over, so the block is refused and
    // oversized is set.
    if (transfer->received + bytes > transfer->max_bytes) {
        transfer->oversized = true;
        return CURL_WRITEFUNC_ERROR;
    }
    if (transfer->sink != nullptr) {
        announce(*transfer);
        if (!write_all(transfer->sink->fd, data, bytes)) {
            transfer->sink_failed = true;
            return CURL_WRITEFUNC_ERROR;
        }
        if (transfer->sink->written) {
            transfer->sink->written(bytes);
        }
    } else {
        transfer->body.append(data, bytes);
    }
    transfer->received += bytes;
    return bytes;
}

// A nonzero return aborts the transfer; libcurl calls this regularly even while no data moves,
// which bounds how long a cancel takes to act. It is only installed when a cancel flag exists, so
// `cancel` is not null here.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    const auto* transfer = static_cast<const Transfer*>(user);
    return transfer->cancel->load() ? 1 : 0;
}

// Hands out the in-memory body in pieces as large as libcurl's buffer allows; once upload_offset
// reaches the end it returns 0, which libcurl takes as the end of the body.
size_t read_body(char* buffer, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const size_t room = size * count;
    const size_t left = transfer->upload.size() - transfer->upload_offset;
    const size_t bytes = std::min(room, left);
    std::memcpy(buffer, transfer->upload.data() + transfer->upload_offset, bytes);
    transfer->upload_offset += bytes;
    return bytes;
}

// Read callback for a file body. With 10 bytes declared and a 65536-byte buffer, one read asks for
// at most 10, and the next call returns 0 to end the body.
size_t read_file_body(char* buffer, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    // Never more than the declared length, even when the file has grown since.
    const std::uint64_t left = transfer->upload_file_left;
    const size_t room = static_cast<size_t>(std::min<std::uint64_t>(size * count, left));
    if (room == 0) {
        return 0;
    }
    for (;;) {
        const ssize_t got = ::read(transfer->upload_fd, buffer, room);
        if (got > 0) {
            transfer->upload_file_left -= static_cast<std::uint64_t>(got);
            return static_cast<size_t>(got);
        }
        // End of file before the declared length was sent: abort instead of sending a body shorter
        // than its Content-Length.
        if (got == 0) {
            transfer->read_error = "the file ended before its declared length";
            return CURL_READFUNC_ABORT;
        }
        if (errno != EINTR) {
            transfer->read_error = std::generic_category().message(errno);
            return CURL_READFUNC_ABORT;
        }
    }
}

// Header callback that tracks only where reply heads begin and end; the header lines themselves
// are not kept.
size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const size_t bytes = size * count;
    std::string_view line(data, bytes);
    // The blank line ends a head; an interim 1xx head is followed by another one.
    if (line == "\r\n" || line == "\n") {
        transfer->head_done = true;
    } else if (line.starts_with("HTTP/")) {
        transfer->head_done = false;
    }
    return bytes;
}

// Removes every occurrence of `needle` from `text`.
void erase_all(std::string& text, std::string_view needle) {
    // An empty needle would be found at every position and the loop would never end.
    if (needle.empty()) {
        return;
    }
    // The search resumes at the same index because the erase shifted the following text into that
    // place.
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at)) {
        text.erase(at, needle.size());
    }
}

// One-line error text: libcurl's message for the code, plus the error buffer's detail when it adds
// anything, with every form of the request URL removed.
std::string describe(CURLcode code, const char* detail, std::string_view url) {
    std::string message = curl_easy_strerror(code);
    if (detail != nullptr && detail[0] != '\0') {
        std::string extra = detail;
        while (!extra.empty() && (extra.back() == '\n' || extra.back() == '\r')) {
            extra.pop_back();
        }
        // The detail is often the same text as the generic message; it is appended only when it
        // differs.
        if (extra != message) {
            message += ": " + extra;
        }
    }
    // libcurl's texts name hosts and ports, not paths; scrub anyway in case one ever does.
    const std::string bare = without_query(url);
    const auto scheme_end = bare.find("://");
    const auto path_at =
        scheme_end == std::string::npos ? std::string::npos : bare.find('/', scheme_end + 3);
    erase_all(message, url);
    erase_all(message, bare);
    if (const auto q = url.find('?'); q != std::string_view::npos) {
        erase_all(message, url.substr(q));
    }
    if (path_at != std::string::npos && bare.size() - path_at > 1) {
        erase_all(message, std::string_view(bare).substr(path_at));
    }
    // Keeps the text on one line for log output.
    std::ranges::replace(message, '\n', ' ');
    return message;
}

}  // namespace

// For example 404 gives "404 Not Found", and 299 gives "299 <unknown status code>".
std::string Response::status_line() const {
    return std::to_string(status) + " " + std::string(reason_phrase(status));
}

std::string_view reason_phrase(long status) {
    switch (status) {
        case 100:
            return "Continue";
        case 101:
            return "Switching Protocols";
        case 102:
            return "Processing";
        case 103:
            return "Early Hints";
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 202:
            return "Accepted";
        case 203:
            return "Non-Authoritative Information";
        case 204:
            return "No Content";
        case 205:
            return "Reset Content";
        case 206:
            return "Partial Content";
        case 207:
            return "Multi-Status";
        case 208:
            return "Already Reported";
        case 226:
            return "IM Used";
        case 300:
            return "Multiple Choices";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 303:
            return "See Other";
        case 304:
            return "Not Modified";
        case 305:
            return "Use Proxy";
        case 307:
            return "Temporary Redirect";
        case 308:
            return "Permanent Redirect";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 402:
            return "Payment Required";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 406:
            return "Not Acceptable";
        case 407:
            return "Proxy Authentication Required";
        case 408:
            return "Request Timeout";
        case 409:
            return "Conflict";
        case 410:
            return "Gone";
        case 411:
            return "Length Required";
        case 412:
            return "Precondition Failed";
        case 413:
            return "Payload Too Large";
        case 414:
            return "URI Too Long";
        case 415:
            return "Unsupported Media Type";
        case 416:
            return "Range Not Satisfiable";
        case 417:
            return "Expectation Failed";
        case 418:
            return "I'm a teapot";
        case 421:
            return "Misdirected Request";
        case 422:
            return "Unprocessable Entity";
        case 423:
            return "Locked";
        case 424:
            return "Failed Dependency";
        case 425:
            return "Too Early";
        case 426:
            return "Upgrade Required";
        case 428:
            return "Precondition Required";
        case 429:
            return "Too Many Requests";
        case 431:
            return "Request Header Fields Too Large";
        case 451:
            return "Unavailable For Legal Reasons";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Timeout";
        case 505:
            return "HTTP Version Not Supported";
        case 506:
            return "Variant Also Negotiates";
        case 507:
            return "Insufficient Storage";
        case 508:
            return "Loop Detected";
        case 510:
            return "Not Extended";
        case 511:
            return "Network Authentication Required";
        default:
            return "<unknown status code>";
    }
}

// For example "a b/é" becomes "a%20b%2F%C3%A9": each byte of a multi-byte UTF-8 character is
// encoded on its own.
std::string percent_encode(std::string_view value) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    // Every input byte becomes at most three output bytes, so one reservation covers the worst
    // case.
    out.reserve(value.size() * 3);
    for (const char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        const bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                                (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' ||
                                byte == '_' || byte == '~';
        if (unreserved) {
            out.push_back(c);
        } else {
            out.push_back('%');
            out.push_back(kHex[byte >> 4]);
            out.push_back(kHex[byte & 0x0f]);
        }
    }
    return out;
}

std::string without_query(std::string_view url) {
    const auto cut = url.find_first_of("?#");
    return std::string(url.substr(0, cut));
}

std::string strip_url_queries(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    size_t at = 0;
    while (at < text.size()) {
        // Any "scheme://" starts a URL; it runs to the next blank or quote.
        const auto start = text.find("://", at);
        if (start == std::string_view::npos) {
            out.append(text.substr(at));
            break;
        }
        auto end = text.find_first_of(" \t\r\n\"'<>", start);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        const auto url = text.substr(at, end - at);
        // The search starts at "://", so a '?' in the prose before the URL is kept.
        const auto q = url.find('?', start - at);
        out.append(q == std::string_view::npos ? url : url.substr(0, q));
        at = end;
    }
    return out;
}

// Parses with libcurl's URL API and returns nullopt when libcurl rejects the URL or it has no
// host.
std::optional<UrlParts> parse_url(std::string_view url) {
    global_init();
    std::unique_ptr<CURLU, UrlDeleter> handle(curl_url());
    if (!handle) {
        return std::nullopt;
    }
    const std::string text(url);
    if (curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) {
        return std::nullopt;
    }
    auto part = [&](CURLUPart which) -> std::optional<std::string> {
        char* value = nullptr;
        // A part that is absent comes back as an error code and yields nullopt; the returned text
        // is copied and then freed with curl_free.
        if (curl_url_get(handle.get(), which, &value, 0) != CURLUE_OK || value == nullptr) {
            return std::nullopt;
        }
        std::unique_ptr<char, CurlFree> owned(value);
        return std::string(value);
    };
    UrlParts parts;
    auto scheme = part(CURLUPART_SCHEME);
    auto host = part(CURLUPART_HOST);
    if (!scheme || !host || host->empty()) {
        return std::nullopt;
    }
    parts.scheme = *scheme;
    std::ranges::transform(parts.scheme, parts.scheme.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    parts.host = *host;
    // libcurl returns an IPv6 host in brackets; they are removed so inet_pton can read it.
    if (parts.host.size() >= 2 && parts.host.front() == '[' && parts.host.back() == ']') {
        parts.host = parts.host.substr(1, parts.host.size() - 2);
    }
    parts.zone = part(CURLUPART_ZONEID).value_or("");
    // Flags of 0 mean no default port is filled in, so the port stays empty unless the URL names
    // one.
    parts.port = part(CURLUPART_PORT).value_or("");
    parts.path = part(CURLUPART_PATH).value_or("/");
    parts.has_user = part(CURLUPART_USER).has_value() || part(CURLUPART_PASSWORD).has_value();
    parts.has_query = part(CURLUPART_QUERY).has_value();
    parts.has_fragment = part(CURLUPART_FRAGMENT).has_value();
    return parts;
}

// Decides whether send bypasses any proxy. Only exact spellings match: inet_pton accepts only full
// dotted quads and standard IPv6 text, and any zone id rules a host out.
bool is_loopback_host(const UrlParts& url) {
    if (!url.zone.empty()) {
        return false;
    }
    std::string lower = url.host;
    std::ranges::transform(lower, lower.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (lower == "localhost") {
        return true;
    }
    in_addr v4{};
    if (inet_pton(AF_INET, url.host.c_str(), &v4) == 1) {
        return (ntohl(v4.s_addr) >> 24) == 127;
    }
    in6_addr v6{};
    if (inet_pton(AF_INET6, url.host.c_str(), &v6) == 1) {
        return std::memcmp(&v6, &in6addr_loopback, sizeof v6) == 0;
    }
    return false;
}

// Checks the URL, sets up a fresh easy handle, and performs one request. A failed perform still
// yields a Response when a final head with a status of 200 or more had arrived, with body_error
// and cut set; otherwise the result is an Error.
std::expected<Response, Error> send(const Request& request) {
    global_init();
    const auto parts = parse_url(request.url);
    if (!parts) {
        return std::unexpected(Error{"URL could not be parsed"});
    }
    if (parts->scheme != "http" && parts->scheme != "https") {
        return std::unexpected(Error{"URL scheme is not http or https"});
    }

    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    if (!easy) {
        return std::unexpected(Error{"HTTP client could not be created"});
    }
    CURL* h = easy.get();
    char detail[CURL_ERROR_SIZE] = {};
    Transfer transfer;
    transfer.handle = h;
    transfer.max_bytes = request.max_reply_bytes;
    transfer.discard = request.discard_body;
    transfer.only_ok = request.only_ok_body;
    transfer.upload = request.body;
    // Points into the request, which outlives the call, so the sink's descriptor and callbacks
    // stay valid for the whole transfer.
    if (request.file_sink) {
        transfer.sink = &*request.file_sink;
    }

    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // When redirects are followed, they are limited to https and to five hops; otherwise a 3xx
    // reply is returned as it is.
    if (request.follow_https_redirects) {
        curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
    } else {
        curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    }
    // The progress callback is only enabled when there is a flag to read.
    if (request.cancel != nullptr) {
        transfer.cancel = request.cancel;
        curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
        curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
        curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    }
    // Keeps libcurl from using signals for its time-outs, which could disturb other threads of the
    // process.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, detail);
    // Both time-outs are at least 1 ms, because 0 would mean no time-out at all for libcurl.
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(std::max<long long>(1, request.timeouts.connect.count())));
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS,
                     static_cast<long>(std::max<long long>(1, request.timeouts.total.count())));
    // An empty proxy string turns off any proxy, including one set in the environment, for
    // loopback hosts.
    if (is_loopback_host(*parts)) {
        curl_easy_setopt(h, CURLOPT_PROXY, "");
    }
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, write_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);

    std::unique_ptr<curl_slist, SlistDeleter> headers;
    // curl_slist_append returns the list head, or null on failure while leaving the old list
    // intact. Releasing and then resetting keeps a single owner whether the head is new or
    // unchanged.
    auto add_header = [&](const std::string& line) {
        curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
        if (grown != nullptr) {
            (void)headers.release();
            headers.reset(grown);
        }
    };
    for (const auto& [name, value] : request.headers) {
        add_header(std::string(name).append(": ").append(value));
    }
    // No "Expect: 100-continue" round trip before a large PUT.
    add_header("Expect:");

    switch (request.method) {
        case Method::Get:
            curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
            break;
        case Method::Delete:
            curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "DELETE");
            break;
        case Method::Post:
            curl_easy_setopt(h, CURLOPT_POST, 1L);
            // libcurl reads the body from the request's memory without copying it, and the
            // explicit size lets the body hold zero bytes and need no terminator.
            curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
            curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                             static_cast<curl_off_t>(request.body.size()));
            break;
        case Method::Put:
            curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
            curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, kUploadBufferBytes);
            curl_easy_setopt(h, CURLOPT_READDATA, &transfer);
            // A file body replaces `body`, and its declared size becomes the Content-Length.
            if (request.file_body) {
                transfer.upload_fd = request.file_body->fd;
                transfer.upload_file_left = request.file_body->size;
                curl_easy_setopt(h, CURLOPT_READFUNCTION, read_file_body);
                curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE,
                                 static_cast<curl_off_t>(request.file_body->size));
            } else {
                curl_easy_setopt(h, CURLOPT_READFUNCTION, read_body);
                curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE,
                                 static_cast<curl_off_t>(request.body.size()));
            }
            break;
    }
    // Installed after the method switch so the "Expect:" line added above is part of the list.
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

    const CURLcode code = curl_easy_perform(h);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    if (code == CURLE_OK) {
        // Covers a successful reply with an empty body, where write_body was never called.
        announce(transfer);
        const char* type = nullptr;
        // The content type text belongs to the handle, so it is copied into the Response before
        // the handle is freed.
        curl_easy_getinfo(h, CURLINFO_CONTENT_TYPE, &type);
        Response reply{status, std::move(transfer.body), std::nullopt, type ? type : ""};
        reply.body_bytes = transfer.received;
        return reply;
    }
    // A failed file read is reported before any reply status, because the request itself was not
    // sent whole.
    if (transfer.read_error) {
        return std::unexpected(
            Error{"the request body could not be read: " + *transfer.read_error});
    }
    // A status of 200 or more with head_done means the final head arrived and only the body
    // failed, so the status is still returned.
    if (status > 0 && transfer.head_done && status >= 200) {
        Response reply{status, std::string(), std::nullopt, {}};
        reply.body_bytes = transfer.received;
        // The causes are checked in this order; when none of the flags is set, cut stays Transfer
        // and the libcurl message is used.
        if (transfer.not_ok || (transfer.only_ok && status != 200)) {
            reply.cut = Response::Cut::NotOk;
            reply.body_error = "reply body of status " + std::to_string(status) + " not read";
        } else if (transfer.oversized) {
            reply.cut = Response::Cut::Oversized;
            reply.body_error =
                "reply body larger than " + std::to_string(transfer.max_bytes) + " bytes";
        } else if (transfer.sink_failed) {
            reply.cut = Response::Cut::FileWrite;
            reply.body_error = "reply body could not be written to its file";
        } else {
            reply.body_error = describe(code, detail, request.url);
        }
        return reply;
    }
    // Reached when no final reply head came: connect, send or head failure, time-out, or cancel.
    return std::unexpected(Error{describe(code, detail, request.url)});
}

namespace {

// ASCII-only lower-casing, independent of the locale.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The charset parameter of a media type ("text/plain; charset=\"ISO-8859-1\"" → "ISO-8859-1").
std::string charset_of(std::string_view type) {
    // `at` marks the ';' before each parameter in turn. For "text/plain; charset=\"ISO-8859-1\"":
    // at=10, the parameter is trimmed to charset="ISO-8859-1", the name matches, and the quotes
    // are removed. The first charset wins; none gives the empty text.
    std::size_t at = type.find(';');
    while (at != std::string_view::npos) {
        std::string_view rest = type.substr(at + 1);
        const std::size_t end = rest.find(';');
        std::string_view param = rest.substr(0, end);
        at = end == std::string_view::npos ? end : at + 1 + end;
        while (!param.empty() && (param.front() == ' ' || param.front() == '\t')) {
            param.remove_prefix(1);
        }
        const std::size_t equals = param.find('=');
        // A parameter without '=' cannot name a charset and is skipped.
        if (equals == std::string_view::npos) continue;
        std::string name(param.substr(0, equals));
        while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.pop_back();
        std::ranges::transform(name, name.begin(), lower);
        if (name != "charset") continue;
        std::string_view value = param.substr(equals + 1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) {
            value.remove_suffix(1);
        }
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
            value = value.substr(1, value.size() - 2);
        }
        return std::string(value);
    }
    return {};
}

// Holds iconv_t through a heap pointer so unique_ptr can own it whatever type iconv_t is.
struct IconvCloser {
    void operator()(iconv_t* cd) const {
        iconv_close(*cd);
        delete cd;
    }
};

// `bytes` from `charset` into UTF-8; nothing when the system cannot convert from it.
std::optional<std::string> convert_to_utf8(std::string_view bytes, const std::string& charset) {
    // iconv_open takes the target set first; it fails for a charset this system cannot convert
    // from.
    iconv_t opened = iconv_open("UTF-8", charset.c_str());
    // NOLINTNEXTLINE(performance-no-int-to-ptr): iconv_open's documented failure value
    if (opened == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
    std::unique_ptr<iconv_t, IconvCloser> cd(new iconv_t(opened));
    std::string out;
    // iconv advances a non-const input pointer, so the bytes are copied into a string it may walk
    // through.
    std::string in(bytes);
    char* from = in.data();
    std::size_t from_left = in.size();
    char buffer[4096];
    while (true) {
        char* to = buffer;
        std::size_t to_left = sizeof buffer;
        // Once all input is used, a call with null input flushes any pending shift state into the
        // buffer.
        const std::size_t done = from_left == 0 ? iconv(*cd, nullptr, nullptr, &to, &to_left)
                                                : iconv(*cd, &from, &from_left, &to, &to_left);
        out.append(buffer, static_cast<std::size_t>(to - buffer));
        if (done != static_cast<std::size_t>(-1)) {
            if (from_left == 0) break;
            continue;
        }
        // The buffer filled up; its contents were already appended above, so the loop just
        // converts more.
        if (errno == E2BIG) continue;
        // A byte that does not decode (EILSEQ) or a cut sequence at the end (EINVAL).
        out.append(kUtf8Replacement);
        // Skipping the bad byte lets conversion continue, giving one replacement character for
        // each byte that does not decode.
        ++from;
        --from_left;
    }
    return out;
}

}  // namespace

// Empty when the body was cut off. Otherwise it passes through lossy_utf8, after an iconv
// conversion when a charset other than UTF-8 is named.
std::string body_text(const Response& reply) {
    if (reply.body_error) return {};
    std::string charset = charset_of(reply.content_type);
    std::string name = charset;
    std::ranges::transform(name, name.begin(), lower);
    if (!charset.empty() && name != "utf-8" && name != "utf8") {
        // When the charset cannot be opened, the raw bytes fall through to the UTF-8 path below.
        if (auto converted = convert_to_utf8(reply.body, charset)) return lossy_utf8(*converted);
    }
    return lossy_utf8(reply.body);
}

}  // namespace ravlin::app::http
