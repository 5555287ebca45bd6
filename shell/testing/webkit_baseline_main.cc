// The start-up baseline: the least GTK + WebKitGTK program that shows the same embedded page
// (app:// scheme from the same asset table, the same window size); prints "loaded <steady clock
// us>" and exits when the page finished loading, or with --stay goes on showing it until killed.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "shell/assets/asset_table.h"
#include "shell/config.h"

namespace {

// Set once from --stay in main and read by the load-changed handler to decide whether to exit.
bool g_stay = false;

void on_request(WebKitURISchemeRequest* request, gpointer) {
    std::string path = webkit_uri_scheme_request_get_path(request);
    const auto* asset = ravlin::fw::find_asset(path == "/" ? "/index.html" : path);
    std::string body;
    if (asset) {
        if (auto bytes = ravlin::fw::decode_asset(*asset)) body = std::move(*bytes);
    }
    // g_bytes_new copies the body, so the local string can be destroyed when this function
    // returns.
    GBytes* data = g_bytes_new(body.data(), body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(data);
    const char* type = path.ends_with(".js")    ? "text/javascript"
                       : path.ends_with(".css") ? "text/css"
                                                : "text/html";
    webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(g_bytes_get_size(data)),
                                     type);
    // Drops only this function's own references to the stream and the bytes.
    g_object_unref(stream);
    g_bytes_unref(data);
}

}  // namespace

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    // Only argv[1] is checked. gtk_init has already removed the GTK options from argv.
    g_stay = argc > 1 && std::strcmp(argv[1], "--stay") == 0;
    WebKitWebContext* context = webkit_web_context_new();
    webkit_web_context_register_uri_scheme(context, "app", on_request, nullptr, nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(
        webkit_web_context_get_security_manager(context), "app");
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), ravlin::fw::config::kWindowWidth,
                                ravlin::fw::config::kWindowHeight);
    GtkWidget* view = webkit_web_view_new_with_context(context);
    // The unary + turns the captureless lambda into a plain function pointer that G_CALLBACK can
    // cast. The handler runs for every load event but acts only on WEBKIT_LOAD_FINISHED.
    g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event) {
                         if (event != WEBKIT_LOAD_FINISHED) return;
                         std::printf("loaded %lld\n",
                                     static_cast<long long>(
                                         std::chrono::duration_cast<std::chrono::microseconds>(
                                             std::chrono::steady_clock::now().time_since_epoch())
                                             .count()));
                         std::fflush(stdout);
                         // _Exit skips cleanup, which is why stdout is flushed first.
                         if (!g_stay) std::_Exit(0);
                     }),
                     nullptr);
    gtk_container_add(GTK_CONTAINER(window), view);
    // This request reaches on_request with the path "/index.html".
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "app://localhost/index.html");
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
