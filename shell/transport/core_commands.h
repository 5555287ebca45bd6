// The framework's own plugin commands that need no window: page events
// ("plugin:event|listen/unlisten/emit", through the EventHub) and the application's identity
// ("plugin:app|name/version/identifier").
#pragma once

#include "shell/transport/event_hub.h"
#include "shell/transport/invoke_router.h"

namespace ravlin::fw {

// Adds the six commands to `router`; `events` outlives it.
void add_event_and_app_commands(InvokeRouter& router, EventHub& events);

}  // namespace ravlin::fw
