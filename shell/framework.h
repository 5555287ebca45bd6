// The framework layer's seams: what start-up and the set-up hook use of the desktop framework.
// The GTK implementation is shell/gtk/; unit tests use a recording fake.
//
// Thread contract: every member is called on the main thread (the event loop's), except where a
// comment says otherwise.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "shell/transport/invoke_router.h"

namespace ravlin::fw {

class EventHub;
class Outbox;

struct TrayMenuItem {
    std::string id;
    std::string text;
};

// The one tray icon, "main".
class Tray {
  public:
    virtual ~Tray() = default;
    // Gives the icon its menu (plain enabled entries, in order) and handlers: `on_menu` gets the
    // chosen entry's id, `on_activate` runs on a primary click. Fails (display text) when the
    // icon cannot be shown, e.g. no StatusNotifierWatcher answers on the session bus.
    virtual std::expected<void, std::string> set_menu(
        std::vector<TrayMenuItem> items, std::function<void(std::string_view id)> on_menu,
        std::function<void()> on_activate) = 0;
};

// The running application as the set-up hook and the tray handlers see it.
class App {
  public:
    virtual ~App() = default;
    virtual Tray& tray() = 0;
    // Shows the window "main" and gives it the focus; nothing when there is none. Any thread (from
    // another than the main thread it is scheduled on the main loop).
    virtual void show_main_window() = 0;
    // Ends the event loop; run() then returns `code`. Any thread.
    virtual void exit(int code) = 0;
    // The page's event listeners. Any thread.
    virtual EventHub& events() = 0;
    // Packets for the page's callbacks (channel messages). Any thread.
    virtual Outbox& outbox() = 0;
};

// What a plugin contributes: its plugin commands, installed before the application is built.
struct Plugin {
    std::string name;  // "deep-link", "opener", "process", "updater"
    std::function<void(InvokeRouter& router, App& app)> install;
};

// The compiled-in context: made once on the context thread (start_app).
struct Context {
    std::string identifier;
    std::size_t asset_count = 0;
};

using SetupHook = std::function<std::expected<void, std::string>(App& app)>;

class Framework {
  public:
    virtual ~Framework() = default;
    virtual void add_plugin(Plugin plugin) = 0;
    virtual void set_setup_hook(SetupHook hook) = 0;
    virtual void set_command_handler(CommandHandler handler) = 0;
    // Builds the application (event loop, tray icon) from the context.
    virtual std::expected<void, std::string> build(Context context) = 0;
    // Runs the event loop until the application exits; when the loop is ready it calls
    // on_loop_ready(). The exit code.
    virtual int run() = 0;
    // Creates the window "main" of the configuration; false when it cannot.
    virtual bool create_main_window() = 0;
    virtual App& app() = 0;
};

// The exit code of the fatal paths (an aborted start).
inline constexpr int kFatalExitCode = 101;

// What start-up assembles (Part of the program's main).
struct StartParts {
    std::vector<Plugin> plugins;  // in order: deep link, URL opener, process control, updater
    SetupHook setup;
    CommandHandler commands;
    std::function<Context()> build_context;  // runs on a thread with an 8 MiB stack
};

// Start-up after the logger: plugins, set-up hook, command handler, the context on its own
// thread, build, run. Returns the process exit code; fatal paths write their text on standard
// error and return kFatalExitCode.
int start_app(Framework& framework, StartParts parts);

// The framework's ready step: creates the window "main", then runs the set-up hook once. A hook
// error writes "Failed to setup app: <error>" on standard error and exits the loop with
// kFatalExitCode.
void on_loop_ready(Framework& framework, const SetupHook& setup);

}  // namespace ravlin::fw
