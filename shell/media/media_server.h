// The loopback media server behind convertFileSrc: the page's <audio> cannot load from a custom
// scheme, so local files are served over http://127.0.0.1:<port>/<secret>/<percent-encoded path>.
//
// Bound to 127.0.0.1 on a port the kernel picks; <secret> is 32 hex digits (128 bits from the
// kernel's random source) drawn at each start, so another local user or a web page cannot guess a
// URL. Answers GET and HEAD only (405 otherwise), with one byte range at most, for files the
// AssetScope admits and the right secret; everything else is 404. Connections are kept alive for
// at most 100 requests; each one is served on one of 16 worker threads. A request line over 8 KiB
// is answered 400, a header line over 8 KiB or a header block over 32 KiB 431, and the connection
// closed. A connection is closed when its headers take longer than `headers`, when it stays idle
// between requests longer than `idle`, when a write takes no byte for `idle`, or for `write_stall`
// while another connection waits for a worker. When every worker is busy and a connection waits,
// the longest-idle kept-alive connection is dropped, else the one slowest with its headers.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "shell/media/asset_scope.h"

namespace ravlin::fw {

struct MediaTimeouts {
    std::chrono::milliseconds headers{10'000};
    std::chrono::milliseconds idle{30'000};
    // A write that takes no byte this long is given up when a connection waits for a worker.
    std::chrono::milliseconds write_stall{1'500};
};

class MediaServer {
  public:
    using Timeouts = MediaTimeouts;

    // Binds and starts serving. Any thread.
    static std::expected<std::unique_ptr<MediaServer>, std::string> start(AssetScope scope,
                                                                          Timeouts timeouts = {});
    MediaServer(const MediaServer&) = delete;
    MediaServer& operator=(const MediaServer&) = delete;
    // Stops accepting, cancels the open connections and waits for their threads.
    ~MediaServer();

    [[nodiscard]] std::uint16_t port() const;
    // Never logged.
    [[nodiscard]] const std::string& secret() const;

    struct Impl;

  private:
    explicit MediaServer(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};

}  // namespace ravlin::fw
