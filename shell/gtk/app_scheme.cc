#include "shell/gtk/app_scheme.h"

#include <string>
#include <string_view>

#include "shell/assets/app_request.h"

namespace ravlin::fw {
namespace {

void on_request(WebKitURISchemeRequest* request, gpointer) {
    const AppResponse answer = answer_app_request(webkit_uri_scheme_request_get_uri(request));
    // g_bytes_new copies the body, so the stream does not depend on `answer`, which goes away when
    // the handler returns.
    g_autoptr(GBytes) bytes = g_bytes_new(answer.body.data(), answer.body.size());
    g_autoptr(GInputStream) stream = g_memory_input_stream_new_from_bytes(bytes);
    g_autoptr(WebKitURISchemeResponse) response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(answer.body.size()));
    webkit_uri_scheme_response_set_status(response, answer.status, answer.reason.c_str());
    webkit_uri_scheme_response_set_content_type(response, answer.content_type.c_str());
    // The g_autoptr locals drop this function's references when it returns.
    webkit_uri_scheme_request_finish_with_response(request, response);
}

}  // namespace

void register_app_scheme(WebKitWebContext* context) {
    webkit_web_context_register_uri_scheme(context, "app", on_request, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, "app");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "app");
}

}  // namespace ravlin::fw
