#include "shell/plugins/updater/fetch.h"

#include <curl/curl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>

#include "shell/plugins/updater/manifest.h"

namespace ravlin::fw::plugins {
namespace {

struct CurlDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
    const FetchOptions* options = nullptr;
    std::uint64_t received = 0;
    bool too_large = false;
    bool write_failed = false;
    bool started = false;
    // Memory target or file target.
    std::string* text = nullptr;
    int fd = -1;
    const FetchProgress* progress = nullptr;
    CURL* handle = nullptr;
};

void announce(Transfer& transfer) {
    if (transfer.started) {
        return;
    }
    transfer.started = true;
    if (transfer.progress != nullptr && transfer.progress->started) {
        curl_off_t length = -1;
        curl_easy_getinfo(transfer.handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
        transfer.progress->started(length >= 0 ? std::optional<std::uint64_t>(length)
                                               : std::nullopt);
    }
}

size_t on_write(char* data, size_t size, size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    const std::size_t bytes = size * count;
    long status = 0;
    curl_easy_getinfo(transfer.handle, CURLINFO_RESPONSE_CODE, &status);
    if (status != 200) {
        return bytes;  // an error page: dropped; the status decides below
    }
    if (transfer.received + bytes > transfer.options->max_bytes) {
        transfer.too_large = true;
        return 0;
    }
    announce(transfer);
    if (transfer.text != nullptr) {
        transfer.text->append(data, bytes);
    } else {
        std::size_t written = 0;
        while (written < bytes) {
            ssize_t n = ::write(transfer.fd, data + written, bytes - written);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                transfer.write_failed = true;
                return 0;
            }
            written += static_cast<std::size_t>(n);
        }
        if (transfer.progress != nullptr && transfer.progress->chunk) {
            transfer.progress->chunk(bytes);
        }
    }
    transfer.received += bytes;
    return bytes;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto& transfer = *static_cast<Transfer*>(user);
    return transfer.options->cancel != nullptr && transfer.options->cancel->load() ? 1 : 0;
}

std::expected<std::uint64_t, std::string> run(std::string_view url, Transfer& transfer) {
    const FetchOptions& options = *transfer.options;
    if (!update_url_allowed(url, options.allow_loopback_http)) {
        return std::unexpected(std::string("the update URL is not https"));
    }
    global_init();
    std::unique_ptr<CURL, CurlDeleter> handle(curl_easy_init());
    if (!handle) {
        return std::unexpected(std::string("cannot start an HTTP transfer"));
    }
    CURL* curl = handle.get();
    transfer.handle = curl;
    const std::string target(url);
    curl_easy_setopt(curl, CURLOPT_URL, target.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR,
                     options.allow_loopback_http ? "http,https" : "https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(options.connect_timeout.count()));
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(options.total_timeout.count()));
    curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options.max_bytes));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_write);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, "ravlin-recorder-updater");

    const CURLcode code = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    if (transfer.too_large || code == CURLE_FILESIZE_EXCEEDED) {
        return std::unexpected(std::string("the update is larger than allowed"));
    }
    if (transfer.write_failed) {
        return std::unexpected(std::string("the update cannot be written to disk"));
    }
    if (code == CURLE_ABORTED_BY_CALLBACK) {
        return std::unexpected(std::string("the download was cancelled"));
    }
    if (code != CURLE_OK) {
        return std::unexpected(std::string("the update server cannot be reached: ") +
                               curl_easy_strerror(code));
    }
    if (status != 200) {
        return std::unexpected("the update server answered " + std::to_string(status));
    }
    announce(transfer);
    return transfer.received;
}

}  // namespace

std::expected<std::string, std::string> fetch_text(std::string_view url,
                                                   const FetchOptions& options) {
    std::string text;
    Transfer transfer;
    transfer.options = &options;
    transfer.text = &text;
    if (auto done = run(url, transfer); !done) {
        return std::unexpected(done.error());
    }
    return text;
}

std::expected<std::uint64_t, std::string> fetch_to_file(std::string_view url, int fd,
                                                        const FetchOptions& options,
                                                        const FetchProgress& progress) {
    Transfer transfer;
    transfer.options = &options;
    transfer.fd = fd;
    transfer.progress = &progress;
    return run(url, transfer);
}

}  // namespace ravlin::fw::plugins
