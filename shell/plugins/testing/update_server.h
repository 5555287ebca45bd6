// Tests: a loopback HTTP server of update manifests and payloads, on a port of its own, on a
// thread of its own; stopped and joined by its destructor.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace httplib {
class Server;
}

namespace ravlin::fw::plugins::testing {

class UpdateServer {
  public:
    UpdateServer();
    ~UpdateServer();

    // GET /latest.json answers this text.
    void set_manifest(std::string text);
    // GET /payload streams this file (read in 64 KiB blocks).
    void set_payload_file(std::filesystem::path path);

    // GET /moved redirects (302) to this server's /latest.json, over http.
    // GET /endless-error answers 404 with a body that never ends (64 KiB blocks until the client
    // goes); the bytes it got out so far.
    std::uint64_t endless_error_bytes() const { return m_endless_error_bytes; }

    std::string base_url() const;  // "http://127.0.0.1:<port>"
    int payload_requests() const { return m_payload_requests; }

  private:
    std::unique_ptr<httplib::Server> m_server;
    int m_port = 0;
    std::thread m_thread;
    mutable std::mutex m_mutex;
    std::string m_manifest;
    std::filesystem::path m_payload;
    std::atomic<int> m_payload_requests{0};
    std::atomic<std::uint64_t> m_endless_error_bytes{0};
};

}  // namespace ravlin::fw::plugins::testing
