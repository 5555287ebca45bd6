// The page scheme app://localhost/: serves the embedded asset table, decoded; 404 otherwise.
#pragma once

#include <webkit2/webkit2.h>

namespace ravlin::fw {

// Registers "app" on `context` as a secure scheme (the page is a secure context). Main thread.
void register_app_scheme(WebKitWebContext* context);

}  // namespace ravlin::fw
