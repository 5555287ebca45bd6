// The tray icon: our own StatusNotifierItem on the session bus, with its menu exported by
// libdbusmenu-glib. Its Activate method (a primary click) runs the activate handler.
#pragma once

#include <memory>

#include "shell/framework.h"

namespace ravlin::fw {

// The icon "main" with the configured image; it appears once set_menu registers it with the
// StatusNotifierWatcher. Main thread.
std::unique_ptr<Tray> make_status_notifier_tray();

}  // namespace ravlin::fw
