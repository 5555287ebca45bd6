#include "shell/gtk/app_scheme.h"

#include <string>
#include <string_view>

#include "shell/assets/asset_table.h"
#include "shell/assets/mime.h"

namespace ravlin::fw {
namespace {

void finish(WebKitURISchemeRequest* request, int status, const char* reason, std::string body,
            std::string_view type) {
    g_autoptr(GBytes) bytes = g_bytes_new(body.data(), body.size());
    g_autoptr(GInputStream) stream = g_memory_input_stream_new_from_bytes(bytes);
    g_autoptr(WebKitURISchemeResponse) response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
    webkit_uri_scheme_response_set_status(response, status, reason);
    webkit_uri_scheme_response_set_content_type(response, std::string(type).c_str());
    webkit_uri_scheme_request_finish_with_response(request, response);
}

void on_request(WebKitURISchemeRequest* request, gpointer) {
    constexpr std::string_view kOrigin = "app://localhost";
    std::string_view uri = webkit_uri_scheme_request_get_uri(request);
    if (!uri.starts_with(kOrigin)) {
        finish(request, 404, "Not Found", "", "text/plain");
        return;
    }
    std::string_view path = uri.substr(kOrigin.size());
    if (const auto end = path.find_first_of("?#"); end != std::string_view::npos) {
        path = path.substr(0, end);
    }
    const std::string lookup = path.empty() || path == "/" ? "/index.html" : std::string(path);
    const Asset* asset = find_asset(lookup);
    if (!asset) {
        finish(request, 404, "Not Found", "", "text/plain");
        return;
    }
    auto bytes = decode_asset(*asset);
    if (!bytes) {
        finish(request, 500, "Internal Server Error", "", "text/plain");
        return;
    }
    finish(request, 200, "OK", std::move(*bytes), content_type(lookup));
}

}  // namespace

void register_app_scheme(WebKitWebContext* context) {
    webkit_web_context_register_uri_scheme(context, "app", on_request, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, "app");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "app");
}

}  // namespace ravlin::fw
