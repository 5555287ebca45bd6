/*
 * Checks a --service-origin argument with libcurl's URL parser and rebuilds it as a bare origin.
 * The text is parsed into a CURLU handle, and each part is read back through a helper that frees
 * the libcurl-allocated text. The input is accepted only when the scheme is http and the host
 * passes the loopback test. It must also have no user, query or fragment, and a path that is
 * either absent or a lone '/'. The origin is then built from the host and the optional port alone.
 */
#include "app/commands/driver/service_origin.h"

#include <curl/curl.h>

#include <memory>

namespace ravlin::commands {
namespace {

struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct TextDeleter {
    void operator()(char* text) const { curl_free(text); }
};

std::unique_ptr<char, TextDeleter> part(CURLU* url, CURLUPart which) {
    char* text = nullptr;
    if (curl_url_get(url, which, &text, 0) != CURLUE_OK) return nullptr;
    return std::unique_ptr<char, TextDeleter>(text);
}

bool is_loopback_host(std::string_view host) {
    if (host == "localhost" || host == "[::1]") return true;
    if (!host.starts_with("127.")) return false;
    int dots = 0;
    for (char c : host) {
        if (c == '.') {
            ++dots;
        } else if (c < '0' || c > '9') {
            return false;
        }
    }
    return dots == 3;
}

}  // namespace

std::expected<std::string, std::string> loopback_service_origin(std::string_view text) {
    const std::string refused =
        "--service-origin accepts only an http origin on a loopback "
        "address (e.g. http://127.0.0.1:8080)";
    std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
    if (!url) return std::unexpected(refused);
    const std::string input(text);
    if (curl_url_set(url.get(), CURLUPART_URL, input.c_str(), 0) != CURLUE_OK)
        return std::unexpected(refused);
    auto scheme = part(url.get(), CURLUPART_SCHEME);
    auto host = part(url.get(), CURLUPART_HOST);
    auto path = part(url.get(), CURLUPART_PATH);
    if (!scheme || std::string_view(scheme.get()) != "http" || !host ||
        !is_loopback_host(host.get()) || part(url.get(), CURLUPART_USER) ||
        part(url.get(), CURLUPART_QUERY) || part(url.get(), CURLUPART_FRAGMENT) ||
        (path && std::string_view(path.get()) != "/"))
        return std::unexpected(refused);
    std::string origin = std::string("http://") + host.get();
    if (auto port = part(url.get(), CURLUPART_PORT)) origin += std::string(":") + port.get();
    return origin;
}

}  // namespace ravlin::commands
