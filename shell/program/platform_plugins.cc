/*
 * Connects the platform plugins to the window. PlatformPlugins wraps plugins::Plugins and replaces
 * its channel factory, so that once an App is known, plugin channel messages reach the page as
 * numbered PageChannel packets through the App's outbox. Each installer from framework_plugins
 * records the App and routes the allowed "plugin:<name>|" commands to Plugins::handle, turning
 * each reply into compact JSON. The deep-link installer also follows the listener count of the
 * new-URL event. connect_app_state points the plugins' questions at an atomic AppState pointer,
 * and the scheme registration encodes the window and tray icons as PNG.
 */
#include "shell/program/platform_plugins.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <memory>
#include <mutex>

#include "common/page_channel.h"
#include "shell/assets/asset_table.h"
#include "shell/permissions.h"
#include "shell/transport/event_hub.h"
#include "shell/transport/outbox.h"

namespace ravlin::fw {
namespace {

// One page channel of a plugin command: numbers the messages, then the end notice.
class PageChannel : public plugins::PluginChannel {
  public:
    // Holds the outbox by reference, so the channel must not outlive the App that owns that
    // outbox.
    PageChannel(Outbox& outbox, std::uint32_t callback) : m_outbox(outbox), m_callback(callback) {}

    void send(json::Value message) override {
        // The mutex serialises send and end, which a plugin may call from its worker thread, so
        // indices stay in order and nothing follows the end packet.
        std::lock_guard lock(m_mutex);
        if (m_ended) return;
        // Messages get indices 0, 1, 2 and so on; the end packet carries the next unused index, so
        // after two messages it is 2, and with none it is 0.
        m_outbox.deliver(m_callback,
                         page_channel::message_packet(m_next++, json::compact(message)));
    }

    void end() override {
        std::lock_guard lock(m_mutex);
        if (m_ended) return;
        // Set before delivering, so a repeated end or a later send is dropped.
        m_ended = true;
        m_outbox.deliver(m_callback, page_channel::end_packet(m_next));
    }

  private:
    Outbox& m_outbox;
    const std::uint32_t m_callback;
    std::mutex m_mutex;
    std::uint64_t m_next = 0;
    bool m_ended = false;
};

std::string png_of(const RgbaImage& image) {
    // Wraps the pixels without copying: RGB plus alpha, 8 bits per channel, rows of width*4 bytes.
    // With no destroy function, the pixbuf does not free image.pixels.
    g_autoptr(GdkPixbuf) pixbuf =
        gdk_pixbuf_new_from_data(image.pixels.data(), GDK_COLORSPACE_RGB, TRUE, 8, image.width,
                                 image.height, image.width * 4, nullptr, nullptr);
    g_autofree gchar* buffer = nullptr;
    gsize size = 0;
    std::string png;
    // If saving fails, the empty string is returned, and icons() skips that size.
    if (gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", nullptr, nullptr)) {
        png.assign(buffer, size);
    }
    return png;
}

}  // namespace

PlatformPlugins::PlatformPlugins(plugins::PluginsOptions options)
    : m_plugins([this, &options]() -> plugins::PluginsOptions {
          options.channels =
              [this](std::string_view argument) -> std::unique_ptr<plugins::PluginChannel> {
              App* app = m_app.load();
              const auto callback = page_channel::parse_id(argument);
              // Null before any installer has stored an App, and null when the argument is not a
              // channel id.
              if (!app || !callback) return nullptr;
              return std::make_unique<PageChannel>(app->outbox(), *callback);
          };
          return std::move(options);
      }()) {}

std::vector<Plugin> PlatformPlugins::framework_plugins() {
    std::vector<Plugin> out;
    // This order is the start-up order. The captured string_view stays valid because it views
    // string literals.
    for (std::string_view name : {"deep-link", "opener", "process", "updater"}) {
        out.push_back({std::string(name), [this, name](InvokeRouter& router, App& app) {
                           install(name, router, app);
                       }});
    }
    return out;
}

void PlatformPlugins::install(std::string_view plugin, InvokeRouter& router, App& app) {
    // Every installer stores the same App; whichever stores last wins.
    m_app.store(&app);
    const std::string prefix = "plugin:" + std::string(plugin) + "|";
    for (std::string& command : allowed_invoke_names()) {
        // A command is routed only when it has this plugin's prefix, the permission table lists it
        // and Plugins handles it.
        if (!command.starts_with(prefix) || !plugins::Plugins::handles(command)) continue;
        router.add_plugin_command(command, [this, command](const json::Value& args, ReplyFn reply) {
            // The reply may come from a plugin's worker thread: ReplyFn takes it to the main
            // loop.
            m_plugins.handle(
                command, args, [reply = std::move(reply)](plugins::PluginReply answer) {
                    // A value becomes ok=true with the value's JSON; an error becomes ok=false
                    // with the error's JSON.
                    reply(answer.has_value(),
                          json::compact(answer.has_value() ? *answer : answer.error()));
                });
        });
    }
    // Only the deep-link installer watches listeners.
    if (plugin == "deep-link") follow_new_url_listeners(app);
}

void PlatformPlugins::follow_new_url_listeners(App& app) {
    app.events().set_listener_observer(
        [this, &app](const std::string& event, std::size_t listeners) {
            if (event != plugins::kNewUrlEvent) return;
            // Acts only on transitions: the first listener attaches and a count of zero detaches.
            // Adding a second listener, or removing one of two, changes nothing.
            if (listeners > 0 && !m_attached) {
                m_attached = true;
                m_plugins.deep_link().attach(
                    [&app](std::string_view emitted, const json::Value& payload) {
                        app.events().emit(std::string(emitted), payload);
                    });
            } else if (listeners == 0 && m_attached) {
                m_attached = false;
                m_plugins.deep_link().detach();
            }
        });
}

std::vector<plugins::SchemeIcon> SchemeIconFiles::icons() const {
    std::vector<plugins::SchemeIcon> out;
    const int sizes[] = {32, 512};
    // Index 0 pairs with 32 pixels and index 1 with 512. Entries past two are ignored and empty
    // ones are skipped.
    for (std::size_t i = 0; i < png.size() && i < std::size(sizes); ++i) {
        if (!png[i].empty()) out.push_back({sizes[i], png[i]});
    }
    return out;
}

void connect_app_state(plugins::PluginsOptions& options, const SharedAppState& state) {
    // Each question loads the pointer anew, so it answers false until the set-up hook stores a
    // state and follows that state afterwards. The lambdas capture state by reference.
    options.is_recording = [&state] {
        const auto current = state.load();
        return current && current->recording_or_finishing();
    };
    options.is_signed_in = [&state] {
        const auto current = state.load();
        return current && current->auth_snapshot().is_authenticated;
    };
    options.is_sign_in_pending = [&state] {
        const auto current = state.load();
        return current && current->sign_in_pending();
    };
}

std::expected<void, std::string> register_deep_link_scheme(
    const std::filesystem::path& executable) {
    const auto files = scheme_icon_files();
    // Only the error's message text is passed on.
    if (auto registered = plugins::register_scheme(executable, files.icons()); !registered) {
        return std::unexpected(registered.error().message);
    }
    return {};
}

SchemeIconFiles scheme_icon_files() { return {{png_of(window_icon()), png_of(tray_icon())}}; }

}  // namespace ravlin::fw
