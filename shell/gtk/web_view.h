// The one web view: our page, the page transport (invokes with reply, batched deliveries), the
// navigation lock and the media permission.
#pragma once

#include <webkit2/webkit2.h>

#include <functional>
#include <string>

#include "shell/transport/invoke_router.h"
#include "shell/transport/outbox.h"

namespace ravlin::fw {

struct WebViewSetup {
    const InvokeRouter* router = nullptr;  // outlives the view
    std::string internals_script;          // injected at document start, top frame only
    bool automation = false;               // is-controlled-by-automation
    std::function<void(const std::string&)> open_external;
};

// A view of `context` with the transport attached, loading nothing yet. Main thread. The returned
// view is floating (owned by the widget tree it is added to).
WebKitWebView* create_web_view(WebKitWebContext* context, WebViewSetup setup);

}  // namespace ravlin::fw
