/*
 * Serves test manifests and payloads over loopback HTTP. Routes are registered, the socket is
 * bound to a free port, then a thread listens until the destructor stops it. The manifest and
 * payload path are swapped under a mutex while requests run, and counters are atomics read from
 * the test thread.
 */
#include "shell/plugins/testing/update_server.h"

#include <httplib.h>

#include <cstddef>
#include <fstream>
#include <vector>

namespace ravlin::fw::plugins::testing {

UpdateServer::UpdateServer() : m_server(std::make_unique<httplib::Server>()) {
    m_server->Get("/latest.json", [this](const httplib::Request&, httplib::Response& response) {
        std::lock_guard lock(m_mutex);
        response.set_content(m_manifest, "application/json");
    });
    m_server->Get("/payload", [this](const httplib::Request&, httplib::Response& response) {
        // Counted before the lookup, so a 404 also counts.
        ++m_payload_requests;
        std::filesystem::path path;
        {
            std::lock_guard lock(m_mutex);
            // Only the path is copied under the lock; streaming runs without it.
            path = m_payload;
        }
        std::error_code error;
        const auto size = std::filesystem::file_size(path, error);
        if (error) {
            response.status = 404;
            return;
        }
        // Shared with the provider, so the stream lives on after this handler returns.
        auto file = std::make_shared<std::ifstream>(path, std::ios::binary);
        response.set_content_provider(
            size, "application/octet-stream",
            [file](size_t offset, size_t length, httplib::DataSink& sink) {
                std::vector<char> block(std::min<size_t>(length, std::size_t{64} * 1024));
                file->seekg(static_cast<std::streamoff>(offset));
                file->read(block.data(), static_cast<std::streamsize>(block.size()));
                sink.write(block.data(), static_cast<size_t>(file->gcount()));
                // No bytes read means end of file, which ends the response.
                return file->gcount() > 0;
            });
    });
    m_server->Get("/moved", [this](const httplib::Request&, httplib::Response& response) {
        response.set_redirect(base_url() + "/latest.json");
    });
    m_server->Get("/endless-error", [this](const httplib::Request&, httplib::Response& response) {
        response.status = 404;
        response.set_chunked_content_provider("text/html", [this](size_t, httplib::DataSink& sink) {
            const std::string block(std::size_t{64} * 1024, 'x');
            // Stops once the client has gone; bytes are counted only after a write succeeds.
            if (!sink.is_writable() || !sink.write(block.data(), block.size())) return false;
            m_endless_error_bytes += block.size();
            return true;
        });
    });
    m_port = m_server->bind_to_any_port("127.0.0.1");
    // Binding happens before the thread starts, so m_port and base_url are usable as soon as the
    // constructor returns.
    m_thread = std::thread([this] { m_server->listen_after_bind(); });
}

UpdateServer::~UpdateServer() {
    // stop makes listen_after_bind return; joining first would wait for ever.
    m_server->stop();
    m_thread.join();
}

void UpdateServer::set_manifest(std::string text) {
    std::lock_guard lock(m_mutex);
    m_manifest = std::move(text);
}

void UpdateServer::set_payload_file(std::filesystem::path path) {
    std::lock_guard lock(m_mutex);
    m_payload = std::move(path);
}

std::string UpdateServer::base_url() const { return "http://127.0.0.1:" + std::to_string(m_port); }

}  // namespace ravlin::fw::plugins::testing
