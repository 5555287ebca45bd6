/*
 * Serves files from an AssetScope over HTTP/1.1 on an IPv4 loopback port, but only for targets
 * that begin with a random per-server secret. A GSocketService accepts connections on its own
 * thread and GMainContext and queues them. A fixed pool of worker threads takes them off the queue
 * and runs each connection's request loop, reading with LineReader and writing with AnswerWriter.
 * The waiting queue, the list of served connections and the stopping flag share one mutex, which
 * also lets the accept side cancel an idle or slow connection when every worker is busy. The
 * destructor stops accepting before it stops the workers.
 */
#include "shell/media/media_server.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <pthread.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "common/log.h"
#include "common/log_targets.h"
#include "common/unique_fd.h"
#include "shell/assets/mime.h"
#include "shell/gtk/gobject.h"
#include "shell/media/http_range.h"

namespace ravlin::fw {
namespace {

// Each request line and header line, CR included, must fit in this many bytes; a longer one
// refuses the request.
constexpr std::size_t kMaxLine = 8192;  // with its CR, without the LF
// Budget for the whole request head, shared by all its lines, with two bytes counted for each line
// ending.
constexpr std::size_t kMaxHeaderBlock = std::size_t{32} * 1024;
constexpr int kMaxHeaders = 100;
constexpr std::size_t kWorkers = 16;
// Past kWorkers in total, admit cancels a served connection. Once this many are queued, new ones
// are not admitted at all.
constexpr std::size_t kMaxWaiting = 64;  // accepted connections waiting for a worker
// The answer to this request carries Connection: close.
constexpr int kMaxRequestsPerConnection = 100;
// One second; linger turns it into milliseconds and uses the shorter of it and the header timeout.
constexpr gint64 kLingerUs = G_USEC_PER_SEC;  // reading what follows a refused request

struct Request {
    std::string method;
    std::string target;
    std::string range;
    bool keep_alive = true;
    // Set by any Content-Length other than "0" or any Transfer-Encoding. Bodies are never read, so
    // such a request ends keep-alive.
    bool has_body = false;
};

// A request, or the status that refuses it (the connection is then closed).
struct ReadResult {
    std::optional<Request> request;
    // Zero with no request means the peer closed, timed out or sent an unusable request line, and
    // the connection closes without an answer.
    int refusal = 0;
    std::string_view reason;
};

// Sixteen bytes from getrandom, retried until all have arrived, written as 32 lowercase hex
// digits.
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
    // Every byte pair is visited whatever the differences, so for equal sizes the time taken does
    // not depend on where the first mismatch lies.
    for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

// ASCII-only, case-insensitive equality, used for header names and the close token.
bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return g_ascii_tolower(x) == g_ascii_tolower(y);
           });
}

// Lines from a socket, read against a deadline; never holds more than one capped line and one
// read beyond it.
class LineReader {
  public:
    // Closed also covers a passed deadline, cancellation and errors; both TooLong and Closed end
    // the request.
    enum class Status { Line, TooLong, Closed };

    LineReader(GSocket* socket, GCancellable* cancel) : m_socket(socket), m_cancel(cancel) {}

    // Lets serve skip the idle wait when pipelined bytes are already held.
    [[nodiscard]] bool buffered() const { return !m_buffer.empty(); }

    // Reads what the peer has sent, waiting until `deadline` (monotonic µs) at most; false at the
    // deadline, at the end of the stream, on an error or when cancelled.
    bool fill(gint64 deadline) {
        for (;;) {
            // Recomputed each round, so retrying after a socket time-out never extends the
            // deadline.
            const gint64 left = deadline - g_get_monotonic_time();
            if (left <= 0) return false;
            g_autoptr(GError) error = nullptr;
            if (!g_socket_condition_timed_wait(m_socket, G_IO_IN, left, m_cancel, &error)) {
                // The socket's own time-out may be the shorter one.
                if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) continue;
                return false;
            }
            char chunk[4096];
            const gssize got = g_socket_receive(m_socket, chunk, sizeof chunk, m_cancel, &error);
            if (got < 0) {
                // A wakeup that finds nothing to read waits again rather than failing.
                if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK)) continue;
                return false;
            }
            // Zero bytes means the peer has closed its side.
            if (got == 0) return false;
            // At most one 4096-byte chunk is added per successful call.
            m_buffer.append(chunk, static_cast<std::size_t>(got));
            return true;
        }
    }

    // One line without its CRLF, at most `cap` bytes with its CR.
    Status read_line(std::string& line, std::size_t cap, gint64 deadline) {
        // Each pass resumes the search where the last one stopped, so every byte is scanned for LF
        // once.
        std::size_t scanned = 0;
        for (;;) {
            const auto end = m_buffer.find('\n', scanned);
            if (end != std::string::npos) {
                // `end` counts the bytes before the LF, CR included. With cap 8192, a 8192-byte
                // line plus LF passes and a 8193-byte one is TooLong.
                if (end > cap) return Status::TooLong;
                line.assign(m_buffer, 0, end);
                m_buffer.erase(0, end + 1);
                // A bare LF also ends a line; a CR is dropped only when it directly precedes the
                // LF.
                if (!line.empty() && line.back() == '\r') line.pop_back();
                return Status::Line;
            }
            // No LF yet but more than cap bytes buffered: the line can only be too long, so
            // nothing more is read.
            if (m_buffer.size() > cap) return Status::TooLong;
            scanned = m_buffer.size();
            if (!fill(deadline)) return Status::Closed;
        }
    }

    // Used by linger to drop input without parsing it.
    void discard() { m_buffer.clear(); }

  private:
    GSocket* m_socket;
    GCancellable* m_cancel;
    std::string m_buffer;
};

// Reads one request head line by line under a single deadline, refusing with 400 or 431 when a
// line or the block goes over its cap.
ReadResult read_request(LineReader& in, gint64 deadline) {
    std::size_t budget = kMaxHeaderBlock;
    std::string line;
    // Reads one line of the block into `line`; a line over its cap refuses the request.
    auto next = [&](int too_long, std::string_view reason) -> std::optional<ReadResult> {
        // The cap shrinks with the budget: once lines totalling 30000 bytes with their endings are
        // read, the next line may hold at most 2768 bytes.
        const auto status = in.read_line(line, std::min(kMaxLine, budget), deadline);
        if (status == LineReader::Status::Closed) return ReadResult{};
        if (status == LineReader::Status::TooLong) return ReadResult{{}, too_long, reason};
        // std::min stops the budget from wrapping below zero. Two bytes stand for the line ending
        // whether or not it had a CR.
        budget -= std::min(budget, line.size() + 2);
        return std::nullopt;
    };
    // Empty lines before the request line are skipped, and they still use up budget.
    do {  // stray CRLF between requests
        if (auto done = next(400, "Bad Request")) return *done;
    } while (line.empty());
    Request request;
    const auto first = line.find(' ');
    const auto second = line.rfind(' ');
    // Needs at least two spaces. A request line with only one returns an empty result, which
    // closes the connection without an answer.
    if (first == std::string::npos || second == first) return {};
    request.method = line.substr(0, first);
    // Everything between the first and the last space, so a target that contains spaces stays
    // whole.
    request.target = line.substr(first + 1, second - first - 1);
    const auto version = std::string_view(line).substr(second + 1);
    if (!version.starts_with("HTTP/1.")) return {};
    // Only HTTP/1.0 defaults to close; any other HTTP/1.x version keeps the connection open.
    request.keep_alive = version != "HTTP/1.0";
    for (int count = 0;; ++count) {
        // Tested before each read, so at most kMaxHeaders header lines can come before the blank
        // line; one more is refused.
        if (count > kMaxHeaders) return {{}, 431, "Request Header Fields Too Large"};
        if (auto done = next(431, "Request Header Fields Too Large")) return *done;
        if (line.empty()) break;
        const auto colon = line.find(':');
        // Lines without a colon are ignored, not refused.
        if (colon == std::string::npos) continue;
        const std::string_view name = std::string_view(line).substr(0, colon);
        std::string_view value = std::string_view(line).substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        // If Range is repeated, the last value wins.
        if (iequals(name, "range")) request.range = value;
        if (iequals(name, "connection") && iequals(value, "close")) request.keep_alive = false;
        if ((iequals(name, "content-length") && value != "0") ||
            iequals(name, "transfer-encoding")) {
            request.has_body = true;
        }
    }
    return {std::move(request), 0, {}};
}

// Writes the answers of one connection. A write gives up when cancelled, when the client has
// taken no byte for `idle`, or for `stall` while `crowded()` says a connection waits for a worker:
// a client that pipelines requests and reads no answer must not hold a worker for long.
class AnswerWriter {
  public:
    AnswerWriter(GSocket* socket, GCancellable* cancel, const MediaTimeouts& timeouts,
                 std::function<bool()> crowded)
        : m_socket(socket),
          m_cancel(cancel),
          m_idle_us(std::chrono::duration_cast<std::chrono::microseconds>(timeouts.idle).count()),
          m_stall_us(
              std::chrono::duration_cast<std::chrono::microseconds>(timeouts.write_stall).count()),
          m_crowded(std::move(crowded)) {}

    // Returns false on any send error other than would-block, on cancellation, or once the idle
    // limit or the crowded stall limit has passed.
    bool write(std::string_view bytes) {
        gint64 progress = g_get_monotonic_time();  // when the client last took a byte
        while (!bytes.empty()) {
            g_autoptr(GError) error = nullptr;
            const gssize sent = g_socket_send_with_blocking(m_socket, bytes.data(), bytes.size(),
                                                            FALSE, m_cancel, &error);
            if (sent > 0) {
                bytes.remove_prefix(static_cast<std::size_t>(sent));
                // Any byte the client takes restarts both limits.
                progress = g_get_monotonic_time();
                continue;
            }
            if (!g_error_matches(error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK)) return false;
            const gint64 blocked = g_get_monotonic_time() - progress;
            // crowded() takes the server mutex, so thanks to short-circuiting it is called only
            // after the stall limit has passed.
            if (blocked >= m_idle_us || (blocked >= m_stall_us && m_crowded())) return false;
            // Woken now and then to look for a waiting connection.
            const gint64 slice = std::min<gint64>(kStallCheckUs, m_idle_us - blocked);
            g_autoptr(GError) wait_error = nullptr;
            // A timed-out wait just loops back to try sending again and recheck the limits.
            if (!g_socket_condition_timed_wait(m_socket, G_IO_OUT, slice, m_cancel, &wait_error) &&
                !g_error_matches(wait_error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) {
                return false;
            }
        }
        return true;
    }

  private:
    static constexpr gint64 kStallCheckUs = 100'000;

    GSocket* m_socket;
    GCancellable* m_cancel;
    gint64 m_idle_us;
    gint64 m_stall_us;
    std::function<bool()> m_crowded;
};

// Every head ends with an explicit Connection header and Cache-Control: no-store after the
// caller's headers, then the blank line.
std::string head_block(int status, std::string_view reason,
                       const std::vector<std::pair<std::string, std::string>>& headers,
                       bool keep_alive) {
    std::string text = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
    for (const auto& [name, value] : headers) {
        text.append(name).append(": ").append(value).append("\r\n");
    }
    text += keep_alive ? "Connection: keep-alive\r\n" : "Connection: close\r\n";
    text += "Cache-Control: no-store\r\n\r\n";
    return text;
}

// Plain-text status answer whose body is the reason phrase. Content-Length is the phrase length
// even for HEAD, where the body itself is left out.
bool answer_status(AnswerWriter& out, int status, std::string_view reason, bool head_only,
                   bool keep_alive, std::vector<std::pair<std::string, std::string>> headers = {}) {
    const std::string body = head_only ? "" : std::string(reason);
    headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
    headers.emplace_back("Content-Length", std::to_string(reason.size()));
    return out.write(head_block(status, reason, headers, keep_alive) + body);
}

// One accepted connection and where it stands, for choosing which to drop.
struct Connection {
    // Waiting until a worker takes it, Headers while a head is read, Idle between kept-alive
    // requests, and Answering while a response is written. drop_one_locked picks only Idle or
    // Headers connections.
    enum class Phase { Waiting, Headers, Idle, Answering };

    // Takes its own reference, so the stream outlives the accept callback that handed it in.
    explicit Connection(GSocketConnection* s) : stream(G_SOCKET_CONNECTION(g_object_ref(s))) {}
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    // Closing the stream here ends the connection both when a worker finishes with it and when the
    // queue is cleared.
    ~Connection() { g_io_stream_close(G_IO_STREAM(stream.get()), nullptr, nullptr); }

    GObjectPtr<GSocketConnection> stream;
    GObjectPtr<GCancellable> cancel{g_cancellable_new()};
    Phase phase = Phase::Waiting;
    gint64 since = g_get_monotonic_time();  // when the phase began
};

}  // namespace

struct MediaServer::Impl {
    AssetScope scope;
    Timeouts timeouts;
    // Made once per server; every served target must start with it.
    std::string secret = random_secret();
    // Released in reverse: the service, then its loop and context.
    std::unique_ptr<GMainContext, MainContextUnref> context{g_main_context_new()};
    std::unique_ptr<GMainLoop, MainLoopUnref> loop{g_main_loop_new(context.get(), FALSE)};
    GObjectPtr<GSocketService> service;
    std::uint16_t port = 0;
    std::thread thread;
    std::vector<std::thread> workers;
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<std::unique_ptr<Connection>> waiting;  // under mutex
    // Raw pointers to connections owned by the workers serving them. Each worker removes its entry
    // before its connection is destroyed.
    std::vector<Connection*> serving;                 // under mutex
    bool stopping = false;                            // under mutex

    Impl(AssetScope s, Timeouts t) : scope(std::move(s)), timeouts(t) {}

    // Deadline in monotonic microseconds, `span` from now.
    [[nodiscard]] static gint64 after(std::chrono::milliseconds span) {
        return g_get_monotonic_time() +
               std::chrono::duration_cast<std::chrono::microseconds>(span).count();
    }

    // Taken under the mutex because drop_one_locked reads phase and since on the server's thread.
    void set_phase(Connection& connection, Connection::Phase phase) {
        std::lock_guard lock(mutex);
        connection.phase = phase;
        connection.since = g_get_monotonic_time();
    }

    // On the server's thread: queues an accepted connection for a worker.
    void admit(GSocketConnection* stream) {
        std::lock_guard lock(mutex);
        if (stopping || waiting.size() >= kMaxWaiting) return;  // closed when GIO drops it
        waiting.push_back(std::make_unique<Connection>(stream));
        // The new connection counts toward the total, so 16 served plus this one waiting cancels
        // one served connection so that a worker is freed for it.
        if (serving.size() + waiting.size() > kWorkers) drop_one_locked();
        ready.notify_one();
    }

    // Every worker is busy: frees one, the longest-idle kept-alive connection first, else the
    // one that has been reading its headers longest.
    void drop_one_locked() {
        Connection* victim = nullptr;
        // All of serving is searched for Idle connections before any Headers connection is
        // considered. Answering connections are never chosen.
        for (const auto phase : {Connection::Phase::Idle, Connection::Phase::Headers}) {
            for (Connection* c : serving) {
                // Connections that are already cancelled are skipped, so two quick admits cancel
                // two connections rather than the same one twice.
                if (c->phase == phase && !g_cancellable_is_cancelled(c->cancel.get()) &&
                    (!victim || c->since < victim->since)) {
                    victim = c;
                }
            }
            if (victim) break;
        }
        // Cancelling only signals. The worker sees it in its next read, write or loop test and
        // then ends that connection.
        if (victim) g_cancellable_cancel(victim->cancel.get());
    }

    void work() {
        for (;;) {
            std::unique_ptr<Connection> connection;
            {
                std::unique_lock lock(mutex);
                // Wakes on a queued connection or on stopping; stopping wins even while
                // connections still wait.
                ready.wait(lock, [&] { return stopping || !waiting.empty(); });
                if (stopping) return;
                connection = std::move(waiting.front());
                waiting.pop_front();
                // The pop, the phase change and the entry in serving happen in one locked step, so
                // drop_one_locked never sees a connection half moved.
                connection->phase = Connection::Phase::Headers;
                connection->since = g_get_monotonic_time();
                serving.push_back(connection.get());
            }
            // An exception ends only this connection; the worker goes on to the next one.
            try {
                serve(*connection);
            } catch (const std::exception& e) {
                log::logger(log::target::kApp)
                    .error("media server connection failed: {}", e.what());
            } catch (...) {
                log::logger(log::target::kApp).error("media server connection failed");
            }
            // The lock is released before `connection` is destroyed, so the stream closes outside
            // the mutex after its entry is gone.
            std::lock_guard lock(mutex);
            std::erase(serving, connection.get());
        }
    }

    // A connection waits with no worker free for it.
    bool crowded() {
        std::lock_guard lock(mutex);
        // Same sum that admit uses to decide whether to drop one.
        return serving.size() + waiting.size() > kWorkers;
    }

    // One connection, on a worker thread.
    void serve(Connection& connection) {
        GSocket* socket = g_socket_connection_get_socket(connection.stream.get());
        // Bounds each blocking read besides the deadlines.
        const auto idle_seconds = std::chrono::ceil<std::chrono::seconds>(timeouts.idle).count();
        // Rounded up to whole seconds and at least 1, so 1500 ms gives 2 s and 200 ms gives 1 s;
        // GIO takes 0 to mean no time-out.
        g_socket_set_timeout(socket, static_cast<guint>(std::max<std::int64_t>(1, idle_seconds)));
        GCancellable* cancel = connection.cancel.get();
        AnswerWriter out(socket, cancel, timeouts, [this] { return crowded(); });
        LineReader in(socket, cancel);
        // The loop also stops once cancelled between requests.
        for (int count = 1; !g_cancellable_is_cancelled(cancel); ++count) {
            if (count > 1) {
                // Marked Idle while it waits, so drop_one_locked picks it before connections that
                // are reading headers.
                set_phase(connection, Connection::Phase::Idle);
                // Bytes already buffered skip the wait. Otherwise, nothing arriving within the
                // idle timeout ends the connection.
                if (!in.buffered() && !in.fill(after(timeouts.idle))) break;
                set_phase(connection, Connection::Phase::Headers);
            }
            // Each request gets a fresh header deadline, counted from when its first bytes are
            // available.
            auto read = read_request(in, after(timeouts.headers));
            if (read.refusal != 0) {
                // A refusal always closes the connection, so the head says Connection: close.
                answer_status(out, read.refusal, read.reason, false, false);
                linger(socket, in);
                break;
            }
            if (!read.request) break;
            set_phase(connection, Connection::Phase::Answering);
            const bool last = count == kMaxRequestsPerConnection;
            // A body is never read, so a request with one cannot be followed by another on this
            // connection.
            const bool keep_alive = read.request->keep_alive && !read.request->has_body && !last;
            if (!answer(*read.request, out, keep_alive)) break;
            if (last) linger(socket, in);  // what it pipelined beyond the cap
            if (!keep_alive) break;
        }
    }

    // After a refusal: ends our side, then reads and drops what the client still sends for a
    // moment, so that closing with unread bytes does not reset the connection before the client
    // has read the answer.
    void linger(GSocket* socket, LineReader& in) {
        // Shuts only the sending side; reads go on until the deadline, the end of the stream or an
        // error.
        g_socket_shutdown(socket, FALSE, TRUE, nullptr);
        // With the one-second cap, a 5 s header timeout lingers for 1 s and a 300 ms one for 300
        // ms.
        const gint64 deadline = after(std::min<std::chrono::milliseconds>(
            timeouts.headers, std::chrono::milliseconds(kLingerUs / 1000)));
        do {
            in.discard();
        } while (in.fill(deadline));
    }

    // Returns false when a write fails, which ends the connection.
    bool answer(const Request& request, AnswerWriter& out, bool keep_alive) {
        const bool head = request.method == "HEAD";
        if (request.method != "GET" && !head) {
            return answer_status(out, 405, "Method Not Allowed", false, keep_alive,
                                 {{"Allow", "GET, HEAD"}});
        }
        // "/<secret>/<percent-encoded absolute path>", nothing else.
        const std::string_view target = request.target;
        // The size test comes first because it guards the index at secret.size() + 1; the
        // 32-character secret needs a target of at least 34 characters.
        if (target.size() < secret.size() + 2 || target[0] != '/' ||
            !equal_constant_time(target.substr(1, secret.size()), secret) ||
            target[secret.size() + 1] != '/' || target.find('?') != std::string_view::npos) {
            return answer_status(out, 404, "Not Found", head, keep_alive);
        }
        // Everything after the second slash goes to scope.resolve. Every failure from here to
        // fstat answers 404 with nothing else said.
        const auto file = scope.resolve(target.substr(secret.size() + 2));
        if (!file) return answer_status(out, 404, "Not Found", head, keep_alive);
        const auto opened = AssetScope::open(*file);
        if (!opened) return answer_status(out, 404, "Not Found", head, keep_alive);
        // The descriptor closes when answer returns, on every path.
        const UniqueFd owned(*opened);
        const int fd = owned.get();
        struct stat info {};
        if (::fstat(fd, &info) != 0) {
            return answer_status(out, 404, "Not Found", head, keep_alive);
        }
        const auto size = static_cast<std::uint64_t>(info.st_size);
        // With no Range header the value is empty, which parse_range reads as Whole.
        const auto range = parse_range(request.range, size);
        std::vector<std::pair<std::string, std::string>> headers{
            {"Content-Type", std::string(content_type(file->path.string()))},
            {"Accept-Ranges", "bytes"}};
        if (range.kind == ByteRange::Kind::Unsatisfiable) {
            headers.clear();
            headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
            return answer_status(out, 416, "Range Not Satisfiable", head, keep_alive, headers);
        }
        std::uint64_t first = 0;
        std::uint64_t length = size;
        int status = 200;
        if (range.kind == ByteRange::Kind::Partial) {
            status = 206;
            first = range.first;
            // `last` is inclusive, so [990, 999] gives length 10.
            length = range.last - range.first + 1;
            headers.emplace_back("Content-Range", "bytes " + std::to_string(range.first) + "-" +
                                                      std::to_string(range.last) + "/" +
                                                      std::to_string(size));
        }
        headers.emplace_back("Content-Length", std::to_string(length));
        bool ok = out.write(
            head_block(status, status == 200 ? "OK" : "Partial Content", headers, keep_alive));
        // Sent in 64 KiB pieces read at absolute offsets, so the descriptor's own position is
        // never used.
        std::vector<char> buffer(std::size_t{64} * 1024);
        std::uint64_t offset = first;
        while (ok && !head && length > 0) {
            const auto want =
                static_cast<std::size_t>(std::min<std::uint64_t>(length, buffer.size()));
            const auto got = ::pread(fd, buffer.data(), want, static_cast<off_t>(offset));
            if (got <= 0) {
                ok = false;  // the file shrank: the client sees a short body and retries
                break;
            }
            // A failed write stops the loop; the loop also ends once `length` reaches zero.
            ok = out.write({buffer.data(), static_cast<std::size_t>(got)});
            offset += static_cast<std::uint64_t>(got);
            length -= static_cast<std::uint64_t>(got);
        }
        return ok;
    }
};

namespace {

// Returning TRUE tells GIO the connection is handled; admit takes its own reference if it queues
// the connection.
gboolean on_incoming(GSocketService*, GSocketConnection* connection, GObject*, gpointer data) {
    static_cast<MediaServer::Impl*>(data)->admit(connection);
    return TRUE;
}

// Creates and binds the service; on the server's thread, whose thread-default context the
// service's accepts are bound to.
std::expected<void, std::string> bind_service(MediaServer::Impl& impl) {
    impl.service.reset(g_socket_service_new());
    g_autoptr(GInetAddress) loopback = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
    // Port 0 lets the system choose; the chosen port is read back from `bound`.
    g_autoptr(GSocketAddress) address = g_inet_socket_address_new(loopback, 0);
    g_autoptr(GSocketAddress) bound = nullptr;
    g_autoptr(GError) error = nullptr;
    if (!g_socket_listener_add_address(G_SOCKET_LISTENER(impl.service.get()), address,
                                       G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_TCP, nullptr, &bound,
                                       &error)) {
        return std::unexpected(std::string("media server: ") + error->message);
    }
    impl.port = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(bound));
    // &impl stays valid because the destructor disconnects handlers by this pointer before Impl is
    // freed.
    g_signal_connect(impl.service.get(), "incoming", G_CALLBACK(on_incoming), &impl);
    g_socket_service_start(impl.service.get());
    return {};
}

}  // namespace

// Blocks until the server thread reports whether binding worked, and starts kWorkers workers only
// if it did.
std::expected<std::unique_ptr<MediaServer>, std::string> MediaServer::start(AssetScope scope,
                                                                            Timeouts timeouts) {
    auto impl = std::make_unique<Impl>(std::move(scope), timeouts);
    // A loop of its own (made with Impl), so serving never waits for (or on) the GTK main loop.
    std::promise<std::expected<void, std::string>> started;
    auto ready = started.get_future();
    // `started` lives on start's stack. The thread uses it only for set_value, and start waits on
    // the future before returning.
    impl->thread = std::thread([raw = impl.get(), &started] {
        pthread_setname_np(pthread_self(), "media-server");
        g_main_context_push_thread_default(raw->context.get());
        auto bound = bind_service(*raw);
        const bool ok = bound.has_value();
        started.set_value(std::move(bound));
        if (ok) {
            g_main_loop_run(raw->loop.get());
            // After the loop quits, accepting stops on this thread, inside the context the service
            // was started in.
            g_socket_service_stop(raw->service.get());
            g_socket_listener_close(G_SOCKET_LISTENER(raw->service.get()));
        }
        g_main_context_pop_thread_default(raw->context.get());
    });
    auto bound = ready.get();
    if (!bound) {
        // On failure the thread skips the loop, so join returns promptly, and no worker exists
        // yet.
        impl->thread.join();
        return std::unexpected(bound.error());
    }
    for (std::size_t i = 0; i < kWorkers; ++i) {
        impl->workers.emplace_back([raw = impl.get()] {
            pthread_setname_np(pthread_self(), "media-worker");
            raw->work();
        });
    }
    return std::unique_ptr<MediaServer>(new MediaServer(std::move(impl)));
}

MediaServer::MediaServer(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}

MediaServer::~MediaServer() {
    // Quit from inside the loop: a quit before the loop runs would be lost.
    g_main_context_invoke(
        m_impl->context.get(),
        [](gpointer loop) {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
        },
        m_impl->loop.get());
    // Joined first, so no admit can run once stopping is set and the queue is cleared.
    m_impl->thread.join();
    {
        std::lock_guard lock(m_impl->mutex);
        m_impl->stopping = true;
        // Cancelling wakes workers blocked in reads or writes; queued connections are destroyed
        // unserved.
        for (Connection* c : m_impl->serving) g_cancellable_cancel(c->cancel.get());
        m_impl->waiting.clear();
    }
    m_impl->ready.notify_all();
    // Each worker finishes its current connection, sees stopping and returns.
    for (auto& worker : m_impl->workers) worker.join();
    // Runs after the accept thread has ended, so the handler cannot be called with an Impl that is
    // being freed.
    g_signal_handlers_disconnect_by_data(m_impl->service.get(), m_impl.get());
}

std::uint16_t MediaServer::port() const { return m_impl->port; }
const std::string& MediaServer::secret() const { return m_impl->secret; }

}  // namespace ravlin::fw
