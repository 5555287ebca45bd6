// The desktop framework on GTK 3 + WebKitGTK 4.1: the event loop, the window "main" with its web
// view (page scheme app://localhost/, the page transport, the navigation lock), the loopback
// media server and the tray icon.
//
// Thread contract: constructed, built and run on the main thread; every GTK, WebKit and JSC call
// happens there. Other threads only queue (Outbox, replies) and schedule with g_idle_add.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "shell/framework.h"
#include "shell/media/asset_scope.h"

namespace ravlin::fw {

struct GtkOptions {
    // WebKitWebDriver drives the program: automation allowed, the view built for its session.
    bool automation = false;
    // Files the page may load through convertFileSrc.
    std::optional<AssetScope> scope;
    // The origin of the page's own account requests (the back end's); empty: the page's built-in.
    std::optional<std::string> service_origin;
    // Where the web view keeps its persistent data (localStorage, caches).
    std::string website_data_dir;
    // URLs the page tried to navigate to outside our page (links, window.open): the opener's.
    std::function<void(const std::string& url)> open_external;
    // Called on the main thread each time the view finished loading a page (benchmarks).
    std::function<void()> on_page_loaded;
};

std::unique_ptr<Framework> make_gtk_framework(GtkOptions options);

}  // namespace ravlin::fw
