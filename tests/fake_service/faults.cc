// Fault helpers: scripted faults, holding a request (stalls and gates) while watching whether its
// client hangs up, and dropping connections. httplib gives handlers no socket, so the socket of a
// request is found through /proc/self/fd.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "tests/fake_service/fake_service_impl.h"

namespace ravlin::fake_service {

// The connection socket of a request: the one whose local port is ours and whose peer is the
// request's remote port. httplib gives handlers no socket, and faults need one.
int find_connection(int local_port, int remote_port) {
    // Scans every open descriptor of this process. Entries such as "." and ".." give 0 from atoi
    // and are skipped with the standard streams.
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) {
        return -1;
    }
    int found = -1;
    while (dirent* entry = readdir(dir)) {
        const int fd = std::atoi(entry->d_name);
        if (fd <= 2) {
            continue;
        }
        sockaddr_storage local{};
        sockaddr_storage peer{};
        socklen_t local_len = sizeof local;
        socklen_t peer_len = sizeof peer;
        // Descriptors that are not connected IPv4 sockets fail one of these calls or checks and
        // are skipped; the listening socket has no peer, so it is skipped too.
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0 ||
            getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0 ||
            local.ss_family != AF_INET || peer.ss_family != AF_INET) {
            continue;
        }
        const auto* l = reinterpret_cast<sockaddr_in*>(&local);
        const auto* p = reinterpret_cast<sockaddr_in*>(&peer);
        // Both the local and the peer port must match; the first match ends the scan.
        if (ntohs(l->sin_port) == local_port && ntohs(p->sin_port) == remote_port) {
            found = fd;
            break;
        }
    }
    closedir(dir);
    return found;
}

// When no matching socket is found, nothing is done to the connection.
void drop_connection(const httplib::Request& req, int port, bool reset) {
    const int fd = find_connection(port, req.remote_port);
    if (fd < 0) {
        return;
    }
    if (reset) {
        // Abortive close once httplib closes its descriptor: the peer gets a reset.
        linger option{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &option, sizeof option);
    }
    // shutdown ends the connection both ways without closing the descriptor, which httplib still
    // owns and closes itself.
    shutdown(fd, SHUT_RDWR);
}

// Queued faults are used first, one per request. The always-fault is only copied and never used
// up, so it applies to every request once the queue is empty.
std::optional<Fault> FakeService::Impl::next_fault(Endpoint endpoint) {
    std::lock_guard lock(mutex);
    auto& queue = queued[endpoint];
    if (!queue.empty()) {
        Fault fault = queue.front();
        queue.pop_front();
        return fault;
    }
    if (auto it = always.find(endpoint); it != always.end()) {
        return it->second;
    }
    return std::nullopt;
}

namespace {

// The peer closed its side or the connection broke.
bool peer_gone(int fd, bool drain) {
    // In drain mode, everything pending is read without blocking: a read of 0 bytes means the peer
    // closed, EAGAIN means it is still open with nothing left, and any other error means the
    // connection broke.
    if (drain) {
        char scratch[64 * 1024];
        for (;;) {
            const ssize_t got = ::recv(fd, scratch, sizeof scratch, MSG_DONTWAIT);
            if (got == 0) return true;
            if (got < 0) {
                if (errno == EINTR) continue;
                return errno != EAGAIN && errno != EWOULDBLOCK;
            }
        }
    }
    // Without draining, a zero-timeout poll reports only a hang-up or an error; unread data alone
    // does not count as gone.
    pollfd watch{fd, POLLRDHUP, 0};
    return ::poll(&watch, 1, 0) > 0 && (watch.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// How often a hold re-checks the socket, since nothing signals the condition variable when a
// client closes.
constexpr std::chrono::milliseconds kHangUpCheck{5};

}  // namespace

bool FakeService::Impl::hold(const httplib::Request& req, std::chrono::milliseconds duration,
                             std::optional<Endpoint> gate, bool drain) {
    const int fd = find_connection(port, req.remote_port);
    // The deadline is capped at max_stall: with the default 10 s cap, a 6 s hang lasts 6 s and a
    // 60 s one lasts 10 s.
    const auto until = std::chrono::steady_clock::now() + std::min(duration, options.max_stall);
    std::unique_lock lock(mutex);
    for (;;) {
        // Stopping and an open gate are checked on every pass, so a wake-up ends the hold as not
        // hung up.
        if (stopping || (gate && open_gates.contains(*gate))) {
            return false;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= until) {
            return false;
        }
        // When the socket was not found, it is never checked, and the hold then ends only at its
        // deadline, on stop or at the gate.
        if (fd >= 0 && peer_gone(fd, drain)) {
            return true;
        }
        // The mutex is released while waiting, and the 5 ms cap bounds how late a hang-up is
        // noticed.
        wake.wait_for(lock,
                      std::min<std::chrono::steady_clock::duration>(until - now, kHangUpCheck));
    }
}

bool FakeService::Impl::wait_at_gate(Endpoint endpoint, const httplib::Request& req) {
    {
        std::lock_guard lock(mutex);
        // This is the count that wait_for_gate watches; notify_all after each change lets it
        // re-check.
        ++held_at_gate[endpoint];
    }
    wake.notify_all();
    // The gate hold is bounded only by max_stall; when that passes, the request goes on as if the
    // gate had opened.
    const bool hung_up = hold(req, options.max_stall, endpoint);
    {
        std::lock_guard lock(mutex);
        --held_at_gate[endpoint];
    }
    wake.notify_all();
    return hung_up;
}

void FakeService::Impl::answer(Endpoint endpoint, const httplib::Request& req,
                               httplib::Response& res, const std::function<void()>& normal) {
    // Each request is recorded before its fault is taken, so it appears in the log even when it is
    // dropped or held.
    const size_t index = push(record_of(endpoint, req));
    const auto fault = next_fault(endpoint);
    if (fault && fault->kind == Fault::Kind::Close) {
        drop_connection(req, port, false);
        return;
    }
    // A Hang never answers: the connection is dropped whether the client gave up or the deadline
    // passed.
    if (fault && fault->kind == Fault::Kind::Hang) {
        if (hold(req, fault->delay)) {
            mark_hung_up(index);
        }
        drop_connection(req, port, false);
        return;
    }
    if (fault && fault->kind == Fault::Kind::Gate && wait_at_gate(endpoint, req)) {
        mark_hung_up(index);
    }
    // The delay applies to Answer, Gate and ResetMidBody faults alike, after any gate wait, since
    // Close and Hang have already returned.
    if (fault && fault->delay.count() > 0 && hold(req, fault->delay)) {
        mark_hung_up(index);
    }
    // A status or a body makes a scripted answer: status 0 with a body answers 200, and a status
    // without a body gets the generic error body. With neither, the normal answer runs.
    if (fault && fault->kind != Fault::Kind::ResetMidBody && (fault->status != 0 || fault->body)) {
        const int status = fault->status != 0 ? fault->status : 200;
        res.status = status;
        res.set_content(fault->body.value_or(R"({"error":"scripted failure"})"),
                        fault->content_type.value_or("application/json"));
        return;
    }
    normal();
    // After the normal answer, the body moves into a provider that declares its full length but
    // sends only the first half and then fails, so the client gets a cut reply. An empty body
    // becomes 64 spaces, of which 32 are sent.
    if (fault && fault->kind == Fault::Kind::ResetMidBody) {
        auto body =
            std::make_shared<std::string>(res.body.empty() ? std::string(64, ' ') : res.body);
        const int status = res.status;
        res.body.clear();
        res.status = status;
        res.set_content_provider(body->size(), "application/json",
                                 [body](size_t offset, size_t, httplib::DataSink& sink) {
                                     if (offset == 0) {
                                         sink.write(body->data(), body->size() / 2);
                                         return true;
                                     }
                                     return false;
                                 });
    }
}

}  // namespace ravlin::fake_service
