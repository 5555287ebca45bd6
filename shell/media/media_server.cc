#include "shell/media/media_server.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <pthread.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "common/log.h"
#include "shell/assets/mime.h"
#include "shell/media/http_range.h"

namespace ravlin::fw {
namespace {

constexpr std::size_t kMaxLine = 8192;
constexpr int kMaxHeaders = 100;
constexpr int kMaxConnections = 16;

struct Request {
    std::string method;
    std::string target;
    std::string range;
    bool keep_alive = true;
    bool has_body = false;
};

std::string random_secret() {
    unsigned char bytes[16];
    std::size_t got = 0;
    while (got < sizeof bytes) {
        const auto n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n > 0) got += static_cast<std::size_t>(n);
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        out += kHex[b >> 4];
        out += kHex[b & 15];
    }
    return out;
}

bool equal_constant_time(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return g_ascii_tolower(x) == g_ascii_tolower(y);
           });
}

// One line without its CRLF; nullopt at the end of the stream, on an error or a line too long.
std::optional<std::string> read_line(GDataInputStream* in, GCancellable* cancel) {
    gsize length = 0;
    GError* error = nullptr;
    char* line = g_data_input_stream_read_line(in, &length, cancel, &error);
    if (!line) {
        if (error) g_error_free(error);
        return std::nullopt;
    }
    std::string out(line, length);
    g_free(line);
    if (out.size() > kMaxLine) return std::nullopt;
    if (!out.empty() && out.back() == '\r') out.pop_back();
    return out;
}

std::optional<Request> read_request(GDataInputStream* in, GCancellable* cancel) {
    auto line = read_line(in, cancel);
    while (line && line->empty()) line = read_line(in, cancel);  // stray CRLF between requests
    if (!line) return std::nullopt;
    Request request;
    const auto first = line->find(' ');
    const auto second = line->rfind(' ');
    if (first == std::string::npos || second == first) return std::nullopt;
    request.method = line->substr(0, first);
    request.target = line->substr(first + 1, second - first - 1);
    const auto version = std::string_view(*line).substr(second + 1);
    if (!version.starts_with("HTTP/1.")) return std::nullopt;
    request.keep_alive = version != "HTTP/1.0";
    for (int count = 0;; ++count) {
        auto header = read_line(in, cancel);
        if (!header || count > kMaxHeaders) return std::nullopt;
        if (header->empty()) break;
        const auto colon = header->find(':');
        if (colon == std::string::npos) continue;
        const std::string_view name = std::string_view(*header).substr(0, colon);
        std::string_view value = std::string_view(*header).substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        if (iequals(name, "range")) request.range = value;
        if (iequals(name, "connection") && iequals(value, "close")) request.keep_alive = false;
        if ((iequals(name, "content-length") && value != "0") ||
            iequals(name, "transfer-encoding")) {
            request.has_body = true;
        }
    }
    return request;
}

bool write_all(GOutputStream* out, std::string_view bytes, GCancellable* cancel) {
    return g_output_stream_write_all(out, bytes.data(), bytes.size(), nullptr, cancel, nullptr);
}

std::string head_block(int status, std::string_view reason,
                       const std::vector<std::pair<std::string, std::string>>& headers,
                       bool keep_alive) {
    std::string text = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
    for (const auto& [name, value] : headers) text += name + ": " + value + "\r\n";
    text += keep_alive ? "Connection: keep-alive\r\n" : "Connection: close\r\n";
    text += "Cache-Control: no-store\r\n\r\n";
    return text;
}

bool answer_status(GOutputStream* out, int status, std::string_view reason, bool head_only,
                   bool keep_alive, GCancellable* cancel,
                   std::vector<std::pair<std::string, std::string>> headers = {}) {
    const std::string body = head_only ? "" : std::string(reason);
    headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
    headers.emplace_back("Content-Length", std::to_string(reason.size()));
    return write_all(out, head_block(status, reason, headers, keep_alive) + body, cancel);
}

}  // namespace

struct MediaServer::Impl {
    AssetScope scope;
    std::string secret = random_secret();
    GSocketService* service = nullptr;
    GCancellable* cancel = g_cancellable_new();
    std::uint16_t port = 0;
    GMainContext* context = nullptr;
    GMainLoop* loop = nullptr;
    std::thread thread;
    std::mutex mutex;
    std::condition_variable idle;
    int active = 0;

    explicit Impl(AssetScope s) : scope(std::move(s)) {}

    // One connection, on a worker thread of the service.
    void serve(GSocketConnection* connection) {
        GInputStream* raw_in = g_io_stream_get_input_stream(G_IO_STREAM(connection));
        GOutputStream* out = g_io_stream_get_output_stream(G_IO_STREAM(connection));
        GDataInputStream* in = g_data_input_stream_new(raw_in);
        g_data_input_stream_set_newline_type(in, G_DATA_STREAM_NEWLINE_TYPE_LF);
        g_filter_input_stream_set_close_base_stream(G_FILTER_INPUT_STREAM(in), FALSE);
        while (!g_cancellable_is_cancelled(cancel)) {
            auto request = read_request(in, cancel);
            if (!request) break;
            const bool keep_alive = request->keep_alive && !request->has_body;
            if (!answer(*request, out, keep_alive) || !keep_alive) break;
        }
        g_object_unref(in);
        g_io_stream_close(G_IO_STREAM(connection), nullptr, nullptr);
    }

    bool answer(const Request& request, GOutputStream* out, bool keep_alive) {
        const bool head = request.method == "HEAD";
        if (request.method != "GET" && !head) {
            return answer_status(out, 405, "Method Not Allowed", false, keep_alive, cancel,
                                 {{"Allow", "GET, HEAD"}});
        }
        // "/<secret>/<percent-encoded absolute path>", nothing else.
        const std::string_view target = request.target;
        if (target.size() < secret.size() + 2 || target[0] != '/' ||
            !equal_constant_time(target.substr(1, secret.size()), secret) ||
            target[secret.size() + 1] != '/' || target.find('?') != std::string_view::npos) {
            return answer_status(out, 404, "Not Found", head, keep_alive, cancel);
        }
        const auto file = scope.resolve(target.substr(secret.size() + 2));
        if (!file) return answer_status(out, 404, "Not Found", head, keep_alive, cancel);

        const int fd = ::open(file->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        struct stat info {};
        if (fd < 0 || ::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
            if (fd >= 0) ::close(fd);
            return answer_status(out, 404, "Not Found", head, keep_alive, cancel);
        }
        const auto size = static_cast<std::uint64_t>(info.st_size);
        const auto range = parse_range(request.range, size);
        std::vector<std::pair<std::string, std::string>> headers{
            {"Content-Type", std::string(content_type(file->string()))},
            {"Accept-Ranges", "bytes"}};
        if (range.kind == ByteRange::Kind::Unsatisfiable) {
            ::close(fd);
            headers.clear();
            headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
            return answer_status(out, 416, "Range Not Satisfiable", head, keep_alive, cancel,
                                 headers);
        }
        std::uint64_t first = 0;
        std::uint64_t length = size;
        int status = 200;
        if (range.kind == ByteRange::Kind::Partial) {
            status = 206;
            first = range.first;
            length = range.last - range.first + 1;
            headers.emplace_back("Content-Range", "bytes " + std::to_string(range.first) + "-" +
                                                      std::to_string(range.last) + "/" +
                                                      std::to_string(size));
        }
        headers.emplace_back("Content-Length", std::to_string(length));
        bool ok = write_all(
            out, head_block(status, status == 200 ? "OK" : "Partial Content", headers, keep_alive),
            cancel);
        std::vector<char> buffer(64 * 1024);
        std::uint64_t offset = first;
        while (ok && !head && length > 0) {
            const auto want =
                static_cast<std::size_t>(std::min<std::uint64_t>(length, buffer.size()));
            const auto got = ::pread(fd, buffer.data(), want, static_cast<off_t>(offset));
            if (got <= 0) {
                ok = false;  // the file shrank: the client sees a short body and retries
                break;
            }
            ok = write_all(out, {buffer.data(), static_cast<std::size_t>(got)}, cancel);
            offset += static_cast<std::uint64_t>(got);
            length -= static_cast<std::uint64_t>(got);
        }
        ::close(fd);
        return ok;
    }
};

namespace {

gboolean on_run(GThreadedSocketService*, GSocketConnection* connection, GObject*, gpointer data) {
    auto* impl = static_cast<MediaServer::Impl*>(data);
    {
        std::lock_guard lock(impl->mutex);
        ++impl->active;
    }
    try {
        impl->serve(connection);
    } catch (const std::exception& e) {
        log::logger("quillbox_lib").error("media server connection failed: {}", e.what());
    } catch (...) {
        log::logger("quillbox_lib").error("media server connection failed");
    }
    {
        std::lock_guard lock(impl->mutex);
        --impl->active;
    }
    impl->idle.notify_all();
    return TRUE;
}

}  // namespace

namespace {

// Creates and binds the service; on the server's thread, whose thread-default context the
// service's accepts are bound to.
std::expected<void, std::string> bind_service(MediaServer::Impl& impl) {
    impl.service = g_threaded_socket_service_new(kMaxConnections);
    GInetAddress* loopback = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
    GSocketAddress* address = g_inet_socket_address_new(loopback, 0);
    GSocketAddress* bound = nullptr;
    GError* error = nullptr;
    const bool ok = g_socket_listener_add_address(G_SOCKET_LISTENER(impl.service), address,
                                                  G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_TCP,
                                                  nullptr, &bound, &error);
    g_object_unref(address);
    g_object_unref(loopback);
    if (!ok) {
        std::string message = error->message;
        g_error_free(error);
        return std::unexpected("media server: " + message);
    }
    impl.port = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(bound));
    g_object_unref(bound);
    g_signal_connect(impl.service, "run", G_CALLBACK(on_run), &impl);
    g_socket_service_start(impl.service);
    return {};
}

}  // namespace

std::expected<std::unique_ptr<MediaServer>, std::string> MediaServer::start(AssetScope scope) {
    auto impl = std::make_unique<Impl>(std::move(scope));
    // A loop of its own, so serving never waits for (or on) the GTK main loop.
    impl->context = g_main_context_new();
    impl->loop = g_main_loop_new(impl->context, FALSE);
    std::promise<std::expected<void, std::string>> started;
    auto ready = started.get_future();
    impl->thread = std::thread([raw = impl.get(), &started] {
        pthread_setname_np(pthread_self(), "media-server");
        g_main_context_push_thread_default(raw->context);
        auto bound = bind_service(*raw);
        const bool ok = bound.has_value();
        started.set_value(std::move(bound));
        if (ok) {
            g_main_loop_run(raw->loop);
            g_socket_service_stop(raw->service);
            g_socket_listener_close(G_SOCKET_LISTENER(raw->service));
        }
        g_main_context_pop_thread_default(raw->context);
    });
    auto bound = ready.get();
    if (!bound) {
        impl->thread.join();
        if (impl->service) g_object_unref(impl->service);
        g_main_loop_unref(impl->loop);
        g_main_context_unref(impl->context);
        return std::unexpected(bound.error());
    }
    return std::unique_ptr<MediaServer>(new MediaServer(std::move(impl)));
}

MediaServer::MediaServer(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}

MediaServer::~MediaServer() {
    // Quit from inside the loop: a quit before the loop runs would be lost.
    g_main_context_invoke(
        m_impl->context,
        [](gpointer loop) {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
        },
        m_impl->loop);
    m_impl->thread.join();
    g_cancellable_cancel(m_impl->cancel);
    {
        std::unique_lock lock(m_impl->mutex);
        m_impl->idle.wait(lock, [&] { return m_impl->active == 0; });
    }
    g_signal_handlers_disconnect_by_data(m_impl->service, m_impl.get());
    g_object_unref(m_impl->service);
    g_main_loop_unref(m_impl->loop);
    g_main_context_unref(m_impl->context);
    g_object_unref(m_impl->cancel);
}

std::uint16_t MediaServer::port() const { return m_impl->port; }
const std::string& MediaServer::secret() const { return m_impl->secret; }

}  // namespace ravlin::fw
