// The updater's two downloads through the HTTP client (app/net): the manifest into memory and the
// payload streamed into a file, each with a size cap, connect and total time-outs, https only
// (http to loopback only behind the test seam), redirects only to https, no proxy for loopback
// hosts, and a body read only from a 200 answer (another status ends the download at its first
// body byte).
//
// Thread: any; both calls block until the transfer ends, fails or is cancelled. Error texts
// carry no URL.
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

namespace ravlin::fw::plugins {

struct FetchOptions {
    bool allow_loopback_http = false;
    std::chrono::milliseconds connect_timeout{15'000};
    std::chrono::milliseconds total_timeout{60'000};
    std::uint64_t max_bytes = std::uint64_t{64} * 1024;
    // Set by another thread to abort the transfer.
    const std::atomic<bool>* cancel = nullptr;
};

std::expected<std::string, std::string> fetch_text(std::string_view url,
                                                   const FetchOptions& options);

// Progress: `started` once with the announced length (nullopt when unknown), then `chunk` for
// every block written (the caller coalesces).
struct FetchProgress {
    std::function<void(std::optional<std::uint64_t> content_length)> started;
    std::function<void(std::uint64_t bytes)> chunk;
};

// Writes the body to `fd` (at its current offset); the number of bytes written.
std::expected<std::uint64_t, std::string> fetch_to_file(std::string_view url, int fd,
                                                        const FetchOptions& options,
                                                        const FetchProgress& progress);

}  // namespace ravlin::fw::plugins
