/*
 * Runs the desktop framework on GTK and WebKitGTK. build opens the display, decides how the page
 * is painted, starts the media server and fills an InvokeRouter: first the command handler, then
 * the core window commands, then each plugin's commands. After that it makes the web context, the
 * tray and the default window icon. run queues the setup step at high priority, turns SIGTERM,
 * SIGINT and SIGHUP into exit(0) and spins gtk_main until exit quits it. Other threads reach the
 * main loop only through on_main_loop, whose queued steps hold m_alive weakly. Each outbox
 * callback queues a low-priority idle that evaluates the outbox's script in the view.
 */
#include "shell/gtk/gtk_framework.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "common/files.h"
#include "common/log.h"
#include "common/log_targets.h"
#include "shell/assets/asset_table.h"
#include "shell/config.h"
#include "shell/gtk/app_scheme.h"
#include "shell/gtk/gobject.h"
#include "shell/gtk/painting.h"
#include "shell/gtk/tray.h"
#include "shell/gtk/web_view.h"
#include "shell/media/media_server.h"
#include "shell/transport/core_commands.h"
#include "shell/transport/event_hub.h"
#include "shell/transport/page_script.h"

namespace ravlin::fw {
namespace {

class GtkFramework : public Framework, public App {
  public:
    // m_events is given m_outbox, so m_outbox must be declared first, as it is below. The outbox's
    // callback only queues a flush; it never touches GTK directly.
    explicit GtkFramework(GtkOptions options)
        : m_options(std::move(options)),
          m_outbox([this] { schedule_flush(); }),
          m_events(m_outbox) {}

    // The signal handlers that point at this go first.
    ~GtkFramework() override {
        if (m_view) g_signal_handlers_disconnect_by_data(m_view, this);
        if (m_window) g_signal_handlers_disconnect_by_data(m_window, this);
        if (m_context) g_signal_handlers_disconnect_by_data(m_context.get(), this);
        // The outbox is closed here as well as in the destroy handler, so a framework destroyed
        // with its window still open also closes it.
        m_outbox.close();
    }

    // Plugins are only stored here; build runs their install hooks, so a plugin added after build
    // is never installed.
    void add_plugin(Plugin plugin) override { m_plugins.push_back(std::move(plugin)); }
    void set_setup_hook(SetupHook hook) override { m_setup = std::move(hook); }
    // Only read by build, which copies it into the router; with none set, build installs a handler
    // that refuses every command.
    void set_command_handler(CommandHandler handler) override { m_commands = std::move(handler); }

    std::expected<void, std::string> build(Context) override {
        // Fails before anything else is started when no display can be opened.
        if (!gtk_init_check(nullptr, nullptr)) return std::unexpected("cannot open a display");
        // Before the first web process starts: it inherits the choice.
        const auto renderer = gl_renderer(gdk_display_get_default());
        // Painting{} means GPU painting with compositing, so only a change from that is logged.
        // For example, llvmpipe with an untouched environment logs CPU painting without
        // compositing.
        if (const auto painting = choose_painting(renderer); painting != Painting{}) {
            log::logger(log::target::kApp)
                .info("the page is painted on the {}, {} (GL renderer: {})",
                      painting.cpu ? "CPU" : "GPU",
                      painting.composited ? "composited" : "without compositing",
                      renderer.empty() ? "none" : renderer);
        }
        // Without a scope, the server gets an AssetScope made from two empty arguments.
        auto scope = m_options.scope ? std::move(*m_options.scope) : AssetScope({}, {});
        auto server = MediaServer::start(std::move(scope));
        // A media server that cannot start fails the whole build.
        if (!server) return std::unexpected(server.error());
        m_media = std::move(*server);

        // With no handler, every command is refused. A command "save", for example, gets
        // reply(false, refusal_json("Command save not found")).
        m_router = std::make_unique<InvokeRouter>(
            m_commands ? m_commands
                       : [](const std::string& name, const std::string&, const ReplyFn& reply) {
                             reply(false, refusal_json("Command " + name + " not found"));
                         });
        // Core commands go in first; each plugin then installs into the same router and receives
        // this framework as its App.
        add_core_commands();
        for (auto& plugin : m_plugins) {
            if (plugin.install) plugin.install(*m_router, *this);
        }

        // WebKit would create its folders with the umask's mode; the media server serves the
        // folder above them.
        if (!m_options.website_data_dir.empty()) {
            const std::filesystem::path folder = m_options.website_data_dir;
            // Three levels are made private. For /home/u/data/web these are /home/u/data, then
            // /home/u/data/web, then /home/u/data/web/cache; a failure is only logged.
            for (const auto& private_folder : {folder.parent_path(), folder, folder / "cache"}) {
                if (auto made = files::create_private_dirs(private_folder); !made) {
                    log::logger(log::target::kApp)
                        .warn("cannot make the web view's folder private: {}",
                              made.error().message());
                }
            }
        }
        // An empty folder passes null for both directories, leaving WebKit its defaults; otherwise
        // the cache goes into the cache subfolder made private above.
        g_autoptr(WebKitWebsiteDataManager) data = webkit_website_data_manager_new(
            "base-data-directory",
            m_options.website_data_dir.empty() ? nullptr : m_options.website_data_dir.c_str(),
            "base-cache-directory",
            m_options.website_data_dir.empty() ? nullptr
                                               : (m_options.website_data_dir + "/cache").c_str(),
            nullptr);
        m_context.reset(webkit_web_context_new_with_website_data_manager(data));
        register_app_scheme(m_context.get());
        // Automation must be allowed on the context before a WebDriver session can start; each
        // session that starts gets the create-web-view handler.
        if (m_options.automation) {
            webkit_web_context_set_automation_allowed(m_context.get(), TRUE);
            g_signal_connect(m_context.get(), "automation-started", G_CALLBACK(on_automation),
                             this);
        }
        m_tray = make_status_notifier_tray();
        const auto icon = window_icon();
        // The icon is read as 8-bit RGBA with alpha, each row width * 4 bytes long; a
        // 64-pixel-wide icon, for example, has 256-byte rows.
        g_autoptr(GdkPixbuf) pixbuf =
            gdk_pixbuf_new_from_data(icon.pixels.data(), GDK_COLORSPACE_RGB, TRUE, 8, icon.width,
                                     icon.height, icon.width * 4, nullptr, nullptr);
        gtk_window_set_default_icon(pixbuf);
        return {};
    }

    // If exit ran before run, m_exiting is already set, so gtk_main is skipped and the stored code
    // is returned at once.
    int run() override {
        // Ahead of every event already waiting (an automation session connects early).
        on_main_loop(G_PRIORITY_HIGH, [](GtkFramework& fw) { on_loop_ready(fw, fw.m_setup); });
        // A logout, a shutdown or `kill` leaves as the tray's Quit does, so a running capture is
        // ended and its last chunk written. Once the loop has ended, the default actions are back.
        std::vector<guint> signal_sources;
        // Each signal gets a GLib source that calls exit(0) from the main loop, not from inside
        // the signal handler.
        for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
            signal_sources.push_back(g_unix_signal_add(signal, &on_exit_signal, this));
        }
        if (!m_exiting) gtk_main();
        for (const guint source : signal_sources) g_source_remove(source);
        // The code of the first exit call wins; later calls are ignored by exit's exchange.
        return m_exit_code.load();
    }

    // Calling this again returns the existing window. This happens, for example, when the ready
    // step runs after an automation session already made the window.
    bool create_main_window() override {
        if (m_window) return true;
        m_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_title(GTK_WINDOW(m_window), std::string(config::kWindowTitle).c_str());
        gtk_window_set_default_size(GTK_WINDOW(m_window), config::kWindowWidth,
                                    config::kWindowHeight);
        // Only the minimum size is hinted; the other zeroed fields are ignored because only
        // GDK_HINT_MIN_SIZE is passed.
        GdkGeometry hints{};
        hints.min_width = config::kWindowMinWidth;
        hints.min_height = config::kWindowMinHeight;
        gtk_window_set_geometry_hints(GTK_WINDOW(m_window), nullptr, &hints, GDK_HINT_MIN_SIZE);
        // Closing the window ends the process with 0 (unless an exit code was set before).
        g_signal_connect(m_window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                             auto* fw = static_cast<GtkFramework*>(self);
                             // Both pointers are cleared first, so queued flushes and window
                             // commands that test them see no window or view from then on.
                             fw->m_window = nullptr;
                             fw->m_view = nullptr;
                             fw->m_outbox.close();
                             fw->exit(0);
                         }),
                         this);

        // m_media and m_router are dereferenced here, so this relies on build having succeeded.
        WebViewSetup setup;
        setup.router = m_router.get();
        setup.internals_script =
            internals_script(m_media->port(), m_media->secret(), m_options.service_origin);
        setup.automation = m_options.automation;
        setup.open_external = m_options.open_external;
        m_view = create_web_view(m_context.get(), std::move(setup));
        // The automation session closes its browsing context through the view's close signal.
        g_signal_connect(m_view, "close", G_CALLBACK(+[](WebKitWebView*, gpointer self) {
                             auto* fw = static_cast<GtkFramework*>(self);
                             // Destroying the window runs the destroy handler, which clears m_view
                             // and m_window and exits with 0.
                             if (fw->m_window) gtk_widget_destroy(fw->m_window);
                         }),
                         this);
        if (m_options.on_page_loaded) {
            g_signal_connect(m_view, "load-changed",
                             G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer self) {
                                 auto* fw = static_cast<GtkFramework*>(self);
                                 // Only WEBKIT_LOAD_FINISHED reaches the callback; the started,
                                 // redirected and committed events are ignored.
                                 if (event == WEBKIT_LOAD_FINISHED) fw->m_options.on_page_loaded();
                             }),
                             this);
        }
        gtk_container_add(GTK_CONTAINER(m_window), GTK_WIDGET(m_view));
        std::string page(config::kPageOrigin);
        page += config::kPagePath;
        webkit_web_view_load_uri(m_view, page.c_str());
        gtk_widget_show_all(m_window);
        gtk_window_present(GTK_WINDOW(m_window));
        return true;
    }

    App& app() override { return *this; }
    Tray& tray() override { return *m_tray; }

    // Can be called from any thread; the work runs later on the main loop and does nothing if the
    // window is gone by then.
    void show_main_window() override {
        on_main_loop(G_PRIORITY_DEFAULT, [](GtkFramework& fw) {
            if (fw.m_window) {
                gtk_widget_show(fw.m_window);
                gtk_window_present(GTK_WINDOW(fw.m_window));
            }
        });
    }

    void exit(int code) override {
        // exchange makes exit once-only across threads: only the first caller stores its code and
        // queues the quit.
        if (m_exiting.exchange(true)) return;
        m_exit_code = code;
        g_idle_add(
            [](gpointer) -> gboolean {
                // The quit is queued rather than called so exit works from any thread; the level
                // check keeps gtk_main_quit from running outside a loop.
                if (gtk_main_level() > 0) gtk_main_quit();
                return G_SOURCE_REMOVE;
            },
            nullptr);
    }

    EventHub& events() override { return m_events; }
    Outbox& outbox() override { return m_outbox; }

  private:
    static gboolean on_exit_signal(gpointer self) {
        log::logger(log::target::kApp).info("Exit signal received, quitting");
        static_cast<GtkFramework*>(self)->exit(0);
        // Keeping the source lets it stay until run removes it; a second signal reaches exit,
        // which ignores it.
        return G_SOURCE_CONTINUE;
    }

    static WebKitWebView* on_create_automation_view(WebKitAutomationSession*, gpointer self) {
        auto* fw = static_cast<GtkFramework*>(self);
        // The automation session's view is the main window's; it is made on demand when the
        // session asks first.
        if (!fw->m_view) {
            fw->create_main_window();  // the session asked before the loop's ready step
        }
        return fw->m_view;
    }

    static void on_automation(WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
        g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_automation_view), self);
    }

    // Runs `step` once on the main loop unless the framework is gone by then. Any thread.
    void on_main_loop(int priority, void (*step)(GtkFramework&)) {
        // Holds only a plain function pointer and a weak reference, so a queued step never keeps
        // the framework alive.
        struct Queued {
            std::weak_ptr<GtkFramework*> self;
            void (*step)(GtkFramework&);
        };
        g_idle_add_full(
            priority,
            [](gpointer data) -> gboolean {
                const auto* queued = static_cast<Queued*>(data);
                // lock fails once destruction has begun, because m_alive is the first member
                // destroyed; the step is then skipped.
                if (const auto self = queued->self.lock()) queued->step(**self);
                return G_SOURCE_REMOVE;
            },
            new Queued{m_alive, step}, [](gpointer data) { delete static_cast<Queued*>(data); });
    }

    void schedule_flush() {
        // Lowest idle priority, so input and drawing are handled before page scripts are
        // evaluated.
        on_main_loop(G_PRIORITY_DEFAULT_IDLE, [](GtkFramework& fw) {
            auto script = fw.m_outbox.take_script();
            // A script taken while the view is gone is dropped; the evaluation's result is never
            // read.
            if (script && fw.m_view) {
                webkit_web_view_evaluate_javascript(fw.m_view, script->c_str(), -1, nullptr,
                                                    nullptr, nullptr, nullptr, nullptr);
            }
        });
    }

    // The framework's own plugin commands: events, the application's identity, the window.
    void add_core_commands() {
        add_event_and_app_commands(*m_router, m_events);
        m_router->add_plugin_command("plugin:window|show",
                                     [this](const json::Value&, const ReplyFn& r) {
                                         if (m_window) gtk_widget_show(m_window);
                                         r(true, "null");
                                     });
        m_router->add_plugin_command("plugin:window|hide",
                                     [this](const json::Value&, const ReplyFn& r) {
                                         if (m_window) gtk_widget_hide(m_window);
                                         r(true, "null");
                                     });
        m_router->add_plugin_command("plugin:window|set_focus",
                                     [this](const json::Value&, const ReplyFn& r) {
                                         // Reuses show_main_window, so the window is shown and
                                         // presented on a later pass of the main loop.
                                         show_main_window();
                                         r(true, "null");
                                     });
        m_router->add_plugin_command("plugin:window|close",
                                     [this](const json::Value&, const ReplyFn& r) {
                                         // The reply goes before the close, because closing may
                                         // destroy the window, and the destroy handler clears
                                         // m_view and closes m_outbox.
                                         r(true, "null");
                                         if (m_window) gtk_window_close(GTK_WINDOW(m_window));
                                     });
    }

    GtkOptions m_options;
    Outbox m_outbox;
    EventHub m_events;
    std::vector<Plugin> m_plugins;
    SetupHook m_setup;
    CommandHandler m_commands;
    std::unique_ptr<InvokeRouter> m_router;
    std::unique_ptr<MediaServer> m_media;
    std::unique_ptr<Tray> m_tray;
    GObjectPtr<WebKitWebContext> m_context;
    // Null before create_main_window and again after the window is destroyed; m_view follows it.
    GtkWidget* m_window = nullptr;
    WebKitWebView* m_view = nullptr;
    std::atomic<bool> m_exiting{false};
    // Atomic because exit may run on any thread while run reads the code.
    std::atomic<int> m_exit_code{0};
    // Queued idles hold it weakly. Last member: the first to go.
    const std::shared_ptr<GtkFramework*> m_alive = std::make_shared<GtkFramework*>(this);
};

}  // namespace

std::unique_ptr<Framework> make_gtk_framework(GtkOptions options) {
    return std::make_unique<GtkFramework>(std::move(options));
}

}  // namespace ravlin::fw
