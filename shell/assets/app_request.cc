#include "shell/assets/app_request.h"

#include "shell/assets/mime.h"
#include "shell/config.h"

namespace ravlin::fw {

AppResponse answer_app_request(std::string_view uri,
                               const std::function<const Asset*(std::string_view)>& find) {
    constexpr std::string_view kOrigin = config::kPageOrigin;
    AppResponse not_found{404, "Not Found", "", "text/plain"};
    if (!uri.starts_with(kOrigin)) return not_found;
    std::string_view path = uri.substr(kOrigin.size());
    // The origin ends there: not "app://localhostx" nor another port.
    if (!path.empty() && path.front() != '/' && path.front() != '?' && path.front() != '#') {
        return not_found;
    }
    // Only the first '?' or '#' counts: "/index.html?lang=de#top" becomes "/index.html".
    if (const auto end = path.find_first_of("?#"); end != std::string_view::npos) {
        path = path.substr(0, end);
    }
    const std::string lookup = path.empty() || path == "/" ? "/index.html" : std::string(path);
    const Asset* asset = find(lookup);
    if (asset == nullptr) return not_found;
    auto bytes = decode_asset(*asset);
    if (!bytes) return {500, "Internal Server Error", "", "text/plain"};
    // The type comes from the looked-up path, so a request for "/" is served as text/html.
    return {200, "OK", std::move(*bytes), std::string(content_type(lookup))};
}

}  // namespace ravlin::fw
