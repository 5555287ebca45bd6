// What a client may hold of the media server: line and header sizes, time-outs, and the workers
// when many connections stall. Raw sockets, since curl never sends what these clients send.
#include <arpa/inet.h>
#include <poll.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "shell/media/media_server.h"
#include "tests/support/temp_dir.h"

namespace ravlin::fw {
namespace {

using namespace std::chrono_literals;

// A client socket whose connect, sends and reads give up after 10 s, so a server that never
// accepts, answers or closes fails the test instead of hanging it.
class Client {
  public:
    // `receive_buffer`: a small one makes the server's writes block soon when nothing is read.
    explicit Client(std::uint16_t port, int receive_buffer = 0)
        : m_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        if (receive_buffer > 0) {
            ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
        }
        timeval limit{10, 0};
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        ::setsockopt(m_fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected = ::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~Client() { ::close(m_fd); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // False once the server has closed its side.
    bool send(std::string_view bytes) {
        while (!bytes.empty()) {
            const auto n = ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    // Pipelines `bytes` again and again, reading nothing, until the server takes no more for
    // 200 ms (its worker is stuck answering) or closes; false when neither happens within 10 s.
    bool pipeline_until_held(std::string_view bytes) {
        std::string many;
        while (many.size() < std::size_t{64} * 1024) many += bytes;
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < deadline) {
            const auto n = ::send(m_fd, many.data(), many.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) continue;
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return true;
            pollfd writable{m_fd, POLLOUT, 0};
            if (::poll(&writable, 1, 200) == 0 || (writable.revents & (POLLERR | POLLHUP))) {
                return true;
            }
        }
        return false;
    }

    // Everything the server sends until it closes; `closed` is false when a read timed out.
    std::string read_to_end() {
        std::string out;
        char buffer[4096];
        for (;;) {
            const auto n = ::recv(m_fd, buffer, sizeof buffer, 0);
            if (n <= 0) {
                closed = n == 0;
                return out;
            }
            out.append(buffer, static_cast<std::size_t>(n));
        }
    }

    // One answer with a Content-Length body; empty when the server closed or went silent first.
    std::string read_answer() {
        std::string out;
        char c = 0;
        while (!out.ends_with("\r\n\r\n")) {
            if (::recv(m_fd, &c, 1, 0) != 1) return {};
            out += c;
        }
        const auto at = out.find("Content-Length: ");
        if (at == std::string::npos) return out;
        std::size_t length = std::stoul(out.substr(at + 16));
        std::string body(length, '\0');
        for (std::size_t got = 0; got < length;) {
            const auto n = ::recv(m_fd, body.data() + got, length - got, 0);
            if (n <= 0) return {};
            got += static_cast<std::size_t>(n);
        }
        return out + body;
    }

    bool connected = false;
    bool closed = false;

  private:
    int m_fd;
};

class MediaServerLimitsTest : public ::testing::Test {
  protected:
    void start(MediaServer::Timeouts timeouts = {}) {
        std::filesystem::create_directories(m_dir / "data" / "captures" / "s");
        std::filesystem::create_directories(m_dir / "app");
        file = m_dir / "data" / "captures" / "s" / "session.mp3";
        content.assign(1000, 'm');
        test::write_file(file, content);
        auto started = MediaServer::start(
            AssetScope::for_data_folders(m_dir / "data", m_dir / "app"), timeouts);
        ASSERT_TRUE(started.has_value()) << started.error();
        server = std::move(*started);
    }

    // A complete GET for the session file; the path goes unencoded, slashes are allowed.
    [[nodiscard]] std::string request() const {
        return "GET /" + server->secret() + "/" + file.string() +
               " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    }

    // The body of a fresh client's GET, empty when it is not answered.
    std::string fetch() {
        Client client(server->port());
        if (!client.send(request())) return {};
        const auto answer = client.read_answer();
        const auto body = answer.find("\r\n\r\n");
        return body == std::string::npos ? std::string() : answer.substr(body + 4);
    }

    // A session file of `size` bytes beside the small one, for answers that fill the socket.
    std::string large_request(std::size_t size) {
        const auto large = m_dir / "data" / "captures" / "s" / "large.mp3";
        test::write_file(large, std::string(size, 'l'));
        return "GET /" + server->secret() + "/" + large.string() +
               " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    }

    test::TempDir m_dir{"ravlin-media-limits"};
    std::filesystem::path file;
    std::string content;
    std::unique_ptr<MediaServer> server;
};

TEST_F(MediaServerLimitsTest, RefusesOverlongLinesAndHeaderBlocksBeforeTheirEnd) {
    start();
    std::string block = "GET /x HTTP/1.1\r\n";
    for (int i = 0; i < 40; ++i) block += "X-Fill: " + std::string(1000, 'a') + "\r\n";
    std::string many = "GET /x HTTP/1.1\r\n";
    for (int i = 0; i < 120; ++i) many += "X-N: 1\r\n";
    struct Case {
        const char* name;
        std::string sent;  // never ends its line or its block: the server must not wait for it
        const char* status;
    };
    const Case cases[] = {
        {"request line", "GET /" + std::string(std::size_t{64} * 1024, 'a'), "HTTP/1.1 400 "},
        {"header line", "GET /x HTTP/1.1\r\nX-Long: " + std::string(std::size_t{64} * 1024, 'a'),
         "HTTP/1.1 431 "},
        {"header block", block, "HTTP/1.1 431 "},
        {"header count", many, "HTTP/1.1 431 "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Client client(server->port());
        ASSERT_TRUE(client.connected);
        client.send(c.sent);
        const auto answer = client.read_to_end();
        EXPECT_TRUE(answer.starts_with(c.status)) << answer.substr(0, 80);
        EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos);
        EXPECT_TRUE(client.closed);
    }
    EXPECT_EQ(fetch(), content);
}

TEST_F(MediaServerLimitsTest, ClosesConnectionsThatStallTheirHeadersOrStayIdle) {
    start({.headers = 200ms, .idle = 200ms});
    {
        SCOPED_TRACE("silent after connecting");
        Client client(server->port());
        EXPECT_EQ(client.read_to_end(), "");
        EXPECT_TRUE(client.closed);
    }
    {
        SCOPED_TRACE("headers never finished");
        Client client(server->port());
        client.send("GET /" + server->secret() + "/" + file.string() + " HTTP/1.1\r\nHost: x\r\n");
        EXPECT_EQ(client.read_to_end(), "");
        EXPECT_TRUE(client.closed);
    }
    {
        SCOPED_TRACE("headers dripped a byte at a time");
        Client client(server->port());
        std::atomic<bool> stop = false;
        std::thread drip([&] {
            client.send("GET /x HTTP/1.1\r\nX-Drip: ");
            for (int i = 0; i < 500 && !stop; ++i) {  // far longer than the time-out
                if (!client.send("a")) return;
                std::this_thread::sleep_for(20ms);
            }
        });
        EXPECT_EQ(client.read_to_end(), "");
        EXPECT_TRUE(client.closed);
        stop = true;
        drip.join();
    }
    {
        SCOPED_TRACE("idle after an answer");
        Client client(server->port());
        client.send(request());
        EXPECT_TRUE(client.read_answer().ends_with(content));
        EXPECT_EQ(client.read_to_end(), "");
        EXPECT_TRUE(client.closed);
    }
}

TEST_F(MediaServerLimitsTest, AnswersMediaWhileThirtyTwoClientsHoldTheirConnections) {
    start();  // time-outs far longer than the test: only dropping idle connections frees workers
    std::vector<std::unique_ptr<Client>> held;
    for (int i = 0; i < 16; ++i) {
        auto idle = std::make_unique<Client>(server->port());
        ASSERT_TRUE(idle->connected) << "idle client " << i;
        ASSERT_TRUE(idle->send(request()));
        ASSERT_TRUE(idle->read_answer().ends_with(content)) << "idle client " << i;
        held.push_back(std::move(idle));
    }
    for (int i = 0; i < 16; ++i) {
        auto slow = std::make_unique<Client>(server->port());
        ASSERT_TRUE(slow->connected) << "slow client " << i;
        ASSERT_TRUE(slow->send("GET /" + server->secret() + "/" + file.string() + " HTTP/1.1\r\n"));
        held.push_back(std::move(slow));
    }
    EXPECT_EQ(fetch(), content);
    EXPECT_EQ(fetch(), content);
}

TEST_F(MediaServerLimitsTest, ClosesAConnectionAfterAHundredAnswers) {
    start();
    Client client(server->port());
    std::string pipelined;
    for (int i = 0; i < 150; ++i) pipelined += request();
    ASSERT_TRUE(client.send(pipelined));
    const auto answers = client.read_to_end();
    EXPECT_TRUE(client.closed);
    std::size_t count = 0;
    for (auto at = answers.find("HTTP/1.1 200 OK"); at != std::string::npos;
         at = answers.find("HTTP/1.1 200 OK", at + 1)) {
        ++count;
    }
    EXPECT_EQ(count, 100u);
    const auto last = answers.rfind("HTTP/1.1 200 OK");
    ASSERT_NE(last, std::string::npos);
    EXPECT_NE(answers.find("Connection: close\r\n", last), std::string::npos);
    EXPECT_TRUE(answers.ends_with(content));
}

TEST_F(MediaServerLimitsTest, AnswersMediaWhileSixteenClientsPipelineRequestsAndReadNothing) {
    start();  // the idle time-out (30 s) is far longer than the answer may take
    struct Case {
        const char* name;
        std::string pipelined;  // sent again and again, as far as the connection takes it
    };
    const Case cases[] = {
        {"refused requests, no secret", "GET / HTTP/1.1\r\nHost: x\r\n\r\n"},
        {"a large session file", large_request(std::size_t{1} << 20)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::unique_ptr<Client>> held;
        for (int i = 0; i < 16; ++i) {
            held.push_back(std::make_unique<Client>(server->port(), 4096));
            ASSERT_TRUE(held.back()->connected) << "client " << i;
        }
        std::atomic<int> stalled = 0;
        std::vector<std::thread> senders;
        for (auto& client : held) {
            senders.emplace_back([&, raw = client.get()] {
                if (raw->pipeline_until_held(c.pipelined)) ++stalled;
            });
        }
        for (auto& sender : senders) sender.join();
        ASSERT_EQ(stalled, 16);
        // Without a cap and a short write deadline the answer waits the idle time-out, and the
        // client's 10-s read limit gives up first.
        const auto begin = std::chrono::steady_clock::now();
        EXPECT_EQ(fetch(), content);
        const auto took = std::chrono::steady_clock::now() - begin;
        EXPECT_LT(took, 10s);
        std::printf("[ figures  ] %s: answered in %.2f s\n", c.name,
                    std::chrono::duration<double>(took).count());
    }
}

}  // namespace
}  // namespace ravlin::fw
