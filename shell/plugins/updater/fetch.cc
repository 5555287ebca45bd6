/*
 * Runs the updater's two downloads through one helper, get. It refuses any URL that
 * update_url_allowed rejects, then sends a single request with the caller's size cap, time-outs,
 * https-only redirects and cancel flag, and turns every failure into a short error text.
 * fetch_text keeps the body in memory. fetch_to_file hands the client a file sink built from the
 * descriptor and the progress callbacks, and returns only the byte count the client reports.
 * Cancellation is checked after the send returns, so a transfer stopped by the flag is reported as
 * cancelled rather than as an unreachable server.
 */
#include "shell/plugins/updater/fetch.h"

#include <utility>

#include "app/net/http_client.h"
#include "shell/plugins/updater/manifest.h"

namespace ravlin::fw::plugins {
namespace {

namespace http = app::http;

// One GET through the HTTP client: redirects to https only, the body read only from a 200 answer.
std::expected<http::Response, std::string> get(std::string_view url, const FetchOptions& options,
                                               std::optional<http::Request::FileSink> sink) {
    // The URL is screened before any request is built, so a refused URL never reaches the network.
    if (!update_url_allowed(url, options.allow_loopback_http)) {
        return std::unexpected(std::string("the update URL is not https"));
    }
    http::Request request;
    request.url = std::string(url);
    request.headers = {{"User-Agent", "ravlin-recorder-updater"}};
    request.timeouts = http::Timeouts{options.connect_timeout, options.total_timeout};
    request.max_reply_bytes = static_cast<std::size_t>(options.max_bytes);
    request.follow_https_redirects = true;
    request.only_ok_body = true;
    request.file_sink = std::move(sink);
    request.cancel = options.cancel;
    auto reply = http::send(request);
    // Read after the send returns, because another thread may set the flag at any moment during
    // the transfer.
    const bool cancelled = options.cancel != nullptr && options.cancel->load();
    if (!reply) {
        if (cancelled) return std::unexpected(std::string("the download was cancelled"));
        return std::unexpected("the update server cannot be reached: " + reply.error().message);
    }
    // Another status is the answer whatever became of its body (never read, or a redirect that
    // was not followed).
    if (reply->status != 200) {
        return std::unexpected("the update server answered " + std::to_string(reply->status));
    }
    // No body error means the 200 body arrived whole and within the cap.
    if (!reply->body_error) return std::move(*reply);
    // Oversized and FileWrite get texts of their own; NotOk and Transfer fall through to the
    // cancelled-or-unreachable texts below.
    switch (reply->cut) {
        case http::Response::Cut::Oversized:
            return std::unexpected(std::string("the update is larger than allowed"));
        case http::Response::Cut::FileWrite:
            return std::unexpected(std::string("the update cannot be written to disk"));
        case http::Response::Cut::NotOk:
        case http::Response::Cut::Transfer:
            break;
    }
    if (cancelled) return std::unexpected(std::string("the download was cancelled"));
    return std::unexpected("the update server cannot be reached: " + *reply->body_error);
}

}  // namespace

std::expected<std::string, std::string> fetch_text(std::string_view url,
                                                   const FetchOptions& options) {
    auto reply = get(url, options, std::nullopt);
    if (!reply) return std::unexpected(std::move(reply.error()));
    return std::move(reply->body);
}

std::expected<std::uint64_t, std::string> fetch_to_file(std::string_view url, int fd,
                                                        const FetchOptions& options,
                                                        const FetchProgress& progress) {
    // The client writes the body to this descriptor and calls started and chunk as it goes.
    auto reply = get(url, options, http::Request::FileSink{fd, progress.started, progress.chunk});
    if (!reply) return std::unexpected(std::move(reply.error()));
    return reply->body_bytes;
}

}  // namespace ravlin::fw::plugins
