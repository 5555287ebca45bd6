#include "app/net/loopback_origin.h"

#include "app/net/http_client.h"

namespace ravlin::app::http {

std::expected<std::string, std::string> loopback_service_origin(std::string_view text) {
    const auto url = parse_url(text);
    if (!url || url->scheme != "http" || !is_loopback_host(*url) || url->has_user ||
        url->has_query || url->has_fragment || url->path != "/") {
        return std::unexpected(
            std::string("--service-origin accepts only an http origin on a loopback address (e.g. "
                        "http://127.0.0.1:8080)"));
    }
    std::string origin = "http://";
    origin += url->host.find(':') == std::string::npos ? url->host : "[" + url->host + "]";
    if (!url->port.empty()) {
        origin += ":" + url->port;
    }
    return origin;
}

}  // namespace ravlin::app::http
