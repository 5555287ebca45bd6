// Benchmarks: chunk joining against cat of the same files, and the upload of a 200 MB session file
// to the loopback fake storage against curl -T of the same file: throughput, the ratio to curl and
// the peak memory growth of the uploading process. The read-into-memory upload and a discarding
// server beside the fake storage show where time goes.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "app/upload/api.h"
#include "app/upload/concat.h"
#include "app/upload/testing/upload_test_support.h"
#include "audio-capture/encoding/testing/mp3_test_tools.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace ravlin;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// On Linux ru_maxrss is the process's lifetime peak in kilobytes, so it only grows. The difference
// around the concat is its rise above any earlier peak, and 0 when it stays below.
long max_rss_kb() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

constexpr int kRuns = 3;

// This is copied raw through a pipe from the measuring child to the parent. A default value, with
// ok false, stands for a failed run.
struct Measured {
    double seconds = 0;
    long peak_growth_kib = -1;  // -1: not measured
    bool ok = false;
};

// A "/proc/self/status" field in KiB.
long status_kib(const char* field) {
    // Returns the first line starting with `field`. atol skips the spaces after the field name and
    // stops at the " kB" unit; -1 means the field was not found.
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.starts_with(field)) return std::atol(line.c_str() + std::strlen(field));
    }
    return -1;
}

// Runs `work` in a child process: its time and how far its peak RSS rose above the RSS it
// started with (the peak is reset first, so the parent's history does not count).
template <typename Work>
Measured in_child(Work&& work) {
    // The child writes its Measured as raw bytes into the pipe. Writing 5 to clear_refs resets the
    // peak RSS (VmHWM) to the current RSS, so VmHWM minus the starting VmRSS is the work's own
    // rise. _exit skips destructors, atexit handlers and stdio flushes of the state copied from
    // the parent.
    int fds[2];
    if (::pipe(fds) != 0) return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        std::ofstream("/proc/self/clear_refs") << "5";
        const long base = status_kib("VmRSS:");
        const auto start = Clock::now();
        Measured m;
        m.ok = std::forward<Work>(work)();
        m.seconds = seconds_since(start);
        m.peak_growth_kib = status_kib("VmHWM:") - base;
        (void)!::write(fds[1], &m, sizeof m);
        ::_exit(0);
    }
    ::close(fds[1]);
    Measured m;
    // A failed fork or a short read leaves a default Measured, which best_of counts as a failure.
    if (pid < 0 || ::read(fds[0], &m, sizeof m) != static_cast<ssize_t>(sizeof m)) m = {};
    ::close(fds[0]);
    if (pid > 0) ::waitpid(pid, nullptr, 0);
    return m;
}

// Keeps the fastest run, including that run's peak growth. The first failed run is returned at
// once, so one failure marks the whole measurement as failed.
template <typename Work>
Measured best_of(const Work& work) {
    Measured best;
    for (int i = 0; i < kRuns; ++i) {
        const Measured m = in_child(work);
        if (!m.ok) return m;
        if (!best.ok || m.seconds < best.seconds) best = m;
    }
    return best;
}

// The command text is built anew for each run, so a presigned URL is fetched per run and that
// request falls outside the timing. The peak stays -1, since a shell child's memory is not
// measured.
template <typename Command>
Measured best_of_shell(const Command& command) {
    Measured best;
    for (int i = 0; i < kRuns; ++i) {
        const std::string text = command();
        const auto start = Clock::now();
        Measured m;
        // system returns 0 only when the shell exits 0. With curl -f, an HTTP error status also
        // counts as a failure.
        m.ok = std::system(text.c_str()) == 0;
        m.seconds = seconds_since(start);
        if (!m.ok) return m;
        if (!best.ok || m.seconds < best.seconds) best = m;
    }
    return best;
}

// A storage stand-in that costs nothing: reads each request's head and Content-Length bytes,
// drops them, answers 200. Runs in a child process; returns its port.
int start_discard_server() {
    // The zeroed address has port 0, so the kernel picks a free loopback port, and getsockname
    // reads the chosen port back.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener, 8) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return -1;
    }
    // The child serves forever and dies with its parent through PR_SET_PDEATHSIG. The parent
    // closes its copy of the listener, while the child keeps its own.
    if (::fork() == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        std::vector<char> buffer(1 << 20);
        for (;;) {
            const int peer = ::accept(listener, nullptr, nullptr);
            if (peer < 0) continue;
            std::string head;
            std::size_t body_left = 0;
            for (;;) {
                const ssize_t got = ::recv(peer, buffer.data(), buffer.size(), 0);
                if (got <= 0) break;
                // The head is accumulated until the blank line that ends it; later reads only
                // count body bytes.
                if (body_left == 0 && head.find("\r\n\r\n") == std::string::npos) {
                    head.append(buffer.data(), static_cast<std::size_t>(got));
                    const auto end = head.find("\r\n\r\n");
                    if (end == std::string::npos) continue;
                    // The pattern omits the first letter, so "Content-Length" and "content-Length"
                    // both match. The 15 skipped characters are the pattern's length, and a
                    // missing header means a body of 0.
                    const auto at = head.find("ontent-Length: ");
                    const std::size_t total =
                        at == std::string::npos
                            ? 0
                            : std::strtoull(head.c_str() + at + 15, nullptr, 10);
                    // These are the body bytes that arrived with the head. For example, 1000 bytes
                    // read with the blank line at index 200 gives 1000 - 200 - 4 = 796; with a
                    // total of 5000, 4204 bytes are still to come.
                    const std::size_t have = head.size() - end - 4;
                    body_left = total > have ? total - have : 0;
                    // A client that sent Expect: 100-continue waits for this before sending its
                    // body.
                    if (head.find("100-continue") != std::string::npos) {
                        const char go_on[] = "HTTP/1.1 100 Continue\r\n\r\n";
                        (void)!::send(peer, go_on, sizeof go_on - 1, MSG_NOSIGNAL);
                    }
                } else {
                    // The min keeps body_left from wrapping below zero when more bytes arrive than
                    // were announced.
                    body_left -= std::min<std::size_t>(body_left, static_cast<std::size_t>(got));
                }
                // The body is complete, or there was none. Each connection carries one request and
                // is closed after the reply.
                if (body_left == 0) {
                    const char reply[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
                    (void)!::send(peer, reply, sizeof reply - 1, MSG_NOSIGNAL);
                    break;
                }
            }
            ::close(peer);
        }
    }
    ::close(listener);
    return ntohs(address.sin_port);
}

// The fake service program, in its own process so that it shares no CPU time or memory
// accounting with the measured client.
struct FakeProgram {
    // FAKE_SERVICE_PROGRAM is a build-time macro naming the program to run. The stdin and stdout
    // pipes are O_CLOEXEC so no other child inherits them; dup2 clears that flag on the duplicated
    // descriptors, so they survive exec.
    pid_t pid = -1;
    int port = -1;
    FakeProgram() {
        int out[2];
        int in[2];
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(in, O_CLOEXEC) != 0) return;
        pid = ::fork();
        if (pid == 0) {
            ::dup2(in[0], STDIN_FILENO);
            ::dup2(out[1], STDOUT_FILENO);
            ::execl(FAKE_SERVICE_PROGRAM, FAKE_SERVICE_PROGRAM, "--exit-on-stdin-close",
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(out[1]);
        ::close(in[0]);
        // The write end of the child's stdin is kept open; closing it in the destructor is the
        // signal tied to --exit-on-stdin-close, after which the destructor waits for the child.
        m_stdin = in[1];
        char line[64] = {};
        // The port is taken from the first read of the child's output. It stays -1 when nothing is
        // read or the text does not match "port N", which main treats as a start failure.
        const ssize_t got = ::read(out[0], line, sizeof line - 1);
        ::close(out[0]);
        if (got > 0) std::sscanf(line, "port %d", &port);
    }
    FakeProgram(const FakeProgram&) = delete;
    FakeProgram& operator=(const FakeProgram&) = delete;
    ~FakeProgram() {
        if (m_stdin >= 0) ::close(m_stdin);
        if (pid > 0) ::waitpid(pid, nullptr, 0);
    }
    // Sends a plain GET to the fake and returns its body, or "unreachable" when the request fails.
    [[nodiscard]] std::string get(const std::string& path) const {
        app::http::Request request;
        request.url = "http://127.0.0.1:" + std::to_string(port) + path;
        auto reply = app::http::send(request);
        return reply ? reply->body : "unreachable";
    }

  private:
    int m_stdin = -1;
};

// A failing command is reported but still timed, and its time is returned.
double run_shell(const std::string& command) {
    const auto start = Clock::now();
    if (std::system(command.c_str()) != 0) {
        std::fprintf(stderr, "command failed: %s\n", command.c_str());
    }
    return seconds_since(start);
}

}  // namespace

int main() {
    ravlin::test::TempDir dir;
    // 40 chunks of about 2.4 MB (150 s at 128 kbit/s), each a valid MP3 stream.
    const auto second = app::testing::mp3_chunk(1.0);
    std::string chunk;
    for (int i = 0; i < 150; ++i) {
        chunk.append(reinterpret_cast<const char*>(second.data()), second.size());
    }
    fs::create_directories(dir / "chunks");
    for (int i = 0; i < 40; ++i) {
        char name[32];
        // The zero padding makes the shell glob chunk_*.mp3 list the files in index order, 0000
        // through 0039, matching the order of our join.
        std::snprintf(name, sizeof name, "chunk_%04d.mp3", i);
        std::ofstream(dir / "chunks" / name, std::ios::binary) << chunk;
    }
    const long rss_before = max_rss_kb();
    auto start = Clock::now();
    const auto joined = app::concat_chunk_files(dir / "chunks", dir / "session.mp3");
    const double ours = seconds_since(start);
    const long rss_concat = max_rss_kb();
    // The cat output is synced, so both timings include writing the data to disk.
    const double cat =
        run_shell("cat " + (dir / "chunks").string() + "/chunk_*.mp3 > " +
                  (dir / "cat.mp3").string() + " && sync " + (dir / "cat.mp3").string());
    // MB counts 40 chunks of the built size, divided by 1e6. The chunk count comes from the join
    // result, and is 0 when the join failed.
    std::printf(
        "concat: %zu chunks, %.1f MB: ours %.3f s (with fsync), cat+sync %.3f s, ratio %.2f; "
        "peak RSS growth %ld KB\n",
        joined ? joined->included.size() : 0, 40.0 * static_cast<double>(chunk.size()) / 1e6, ours,
        cat, ours / cat, rss_concat - rss_before);

    // 200 MB session file to the loopback fake (its own process), ours against curl -T.
    const fs::path big = dir / "session_big.mp3";
    {
        std::ofstream out(big, std::ios::binary);
        // 200 blocks of 1 MiB make 209,715,200 bytes, printed as about 209.7 MB because
        // `megabytes` divides by 1e6.
        std::string block(1 << 20, 'x');
        for (int i = 0; i < 200; ++i) out << block;
    }
    const std::uint64_t size = fs::file_size(big);
    const double megabytes = static_cast<double>(size) / 1e6;
    const int discard_port = start_discard_server();
    FakeProgram fake;
    if (discard_port <= 0 || fake.port <= 0) {
        std::fprintf(stderr, "cannot start the servers\n");
        return 1;
    }
    app::UploadClient client("http://127.0.0.1:" + std::to_string(fake.port));
    client.set_access_token("bench-token");
    // Asks the fake for a presigned storage URL for the big file. An empty string on failure makes
    // the following upload fail instead of being skipped.
    auto presign = [&]() -> std::string {
        auto presigned = client.get_presigned_url(
            {"session_big.mp3", "audio/mpeg", size, "c", app::ProcessingConfig{}});
        return presigned ? presigned->presigned_url : std::string();
    };
    const std::string discard_url =
        "http://127.0.0.1:" + std::to_string(discard_port) + "/storage/x";
    // MB/s is megabytes over seconds. The ratio is curl's time over ours, so above 1 means ours
    // was faster: curl 2.0 s against ours 1.6 s prints 1.25 x curl.
    auto report = [&](const char* what, const Measured& m, double curl_seconds) {
        std::printf("  %-44s %6.3f s %7.1f MB/s  %-6s", what, m.seconds, megabytes / m.seconds,
                    m.ok ? "ok" : "FAILED");
        if (m.peak_growth_kib >= 0) std::printf(" peak RSS growth %7ld KiB", m.peak_growth_kib);
        if (curl_seconds > 0) std::printf("  %.2f x curl", curl_seconds / m.seconds);
        std::printf("\n");
    };

    std::printf("upload: %.1f MB session file, best of %d runs each\n", megabytes, kRuns);
    // This is the baseline: only reading the file into memory, with a peak growth near the file
    // size.
    const Measured read_only = best_of([&] {
        std::vector<std::uint8_t> bytes(size);
        std::ifstream in(big, std::ios::binary);
        in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size));
        return static_cast<std::uint64_t>(in.gcount()) == size;
    });
    const Measured curl_fake = best_of_shell(
        [&] { return "curl -s -f -o /dev/null -T " + big.string() + " '" + presign() + "'"; });
    const Measured curl_discard = best_of_shell(
        [&] { return "curl -s -f -o /dev/null -T " + big.string() + " '" + discard_url + "'"; });
    // The presign request runs inside the timed child, as does reading the whole file, so both
    // count toward the time and the peak memory.
    const Measured memory_fake = best_of([&] {
        const std::string url = presign();
        std::vector<std::uint8_t> bytes(size);
        std::ifstream(big, std::ios::binary)
            .read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size));
        return client.upload_to_storage(url, "audio/mpeg", bytes).has_value();
    });
    const Measured streamed_fake = best_of([&] {
        const std::string url = presign();
        auto file = app::UploadFile::open(big);
        return file && client.upload_file_to_storage(url, "audio/mpeg", *file).has_value();
    });
    // This needs no presigned URL, so the fake is not involved and only the client's streaming
    // cost remains.
    const Measured streamed_discard = best_of([&] {
        auto file = app::UploadFile::open(big);
        return file && client.upload_file_to_storage(discard_url, "audio/mpeg", *file).has_value();
    });
    report("read whole file into memory", read_only, 0);
    report("curl -T -> fake storage", curl_fake, 0);
    report("curl -T -> discarding server", curl_discard, 0);
    // Each of our runs is compared with the curl run to the same destination.
    report("ours, read into memory + PUT -> fake", memory_fake, curl_fake.seconds);
    report("ours, streamed from disk -> fake", streamed_fake, curl_fake.seconds);
    report("ours, streamed from disk -> discarding server", streamed_discard, curl_discard.seconds);
    // Prints what the fake reports at /_fake/violations about the bytes it received.
    std::printf("  fake storage's bytes: %s\n", fake.get("/_fake/violations").c_str());
    return 0;
}
