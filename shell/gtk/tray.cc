/*
 * Shows a tray icon through the StatusNotifierItem D-Bus protocol with a dbusmenu menu. set_menu
 * connects to the session bus and builds the menu at /MenuBar. It then exports the item object at
 * /StatusNotifierItem, claims a per-process bus name and watches for the StatusNotifierWatcher.
 * Whenever that watcher name gets an owner, the item registers with it asynchronously. Menu clicks
 * are reported by item id through on_menu and the primary click through on_activate; the
 * destructor stops the watch, cancels pending registrations and unregisters the object.
 */
#include "shell/gtk/tray.h"

#include <gio/gio.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/log.h"
#include "common/log_targets.h"
#include "shell/assets/asset_table.h"
#include "shell/gtk/gobject.h"

namespace ravlin::fw {
namespace {

constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";
// Timeout in milliseconds for the RequestName call and for each registration call.
constexpr int kCallTimeoutMs = 2000;

// The exported object answers this one interface: on_property serves its properties and on_method
// its methods.
constexpr const char* kItemXml = R"XML(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewIcon"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)XML";

// Falls back to a fixed text when a call produced no GError.
std::string message_of(const GError* error) { return error ? error->message : "unknown error"; }

spdlog::logger& logger() { return log::logger(log::target::kApp); }

class StatusNotifierTray : public Tray {
  public:
    ~StatusNotifierTray() override {
        if (m_watch) g_bus_unwatch_name(m_watch);
        // Cancelling makes any registration still in flight finish with G_IO_ERROR_CANCELLED,
        // which on_registered does not log.
        g_cancellable_cancel(m_cancel.get());
        if (m_connection && m_registration) {
            g_dbus_connection_unregister_object(m_connection.get(), m_registration);
        }
    }

    // The item is exported at once; it registers with the StatusNotifierWatcher each time one
    // takes the watcher's bus name (now, later, or after a restart of the panel).
    std::expected<void, std::string> set_menu(std::vector<TrayMenuItem> items,
                                              std::function<void(std::string_view)> on_menu,
                                              std::function<void()> on_activate) override {
        g_autoptr(GError) error = nullptr;
        m_connection.reset(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error));
        // Without a session bus, nothing is built and no callback is stored.
        if (!m_connection) return std::unexpected("no session bus: " + message_of(error));

        // The callbacks are stored before the menu and item are exported, so no click handled
        // afterwards finds them unset.
        m_on_menu = std::move(on_menu);
        m_on_activate = std::move(on_activate);
        build_menu(items);
        if (auto exported = export_item(); !exported) return exported;
        // Watching starts only after export_item has set m_bus_name, which on_watcher sends to the
        // watcher. A watcher already on the bus is reported as well.
        m_watch = g_bus_watch_name_on_connection(m_connection.get(), kWatcher,
                                                 G_BUS_NAME_WATCHER_FLAGS_NONE, on_watcher, nullptr,
                                                 this, nullptr);
        return {};
    }

  private:
    void build_menu(const std::vector<TrayMenuItem>& items) {
        // The menu server is replaced on each call, and the previous one is released by the reset.
        m_server.reset(dbusmenu_server_new(kMenuPath));
        const GObjectPtr<DbusmenuMenuitem> root{dbusmenu_menuitem_new()};
        for (const auto& item : items) {
            const GObjectPtr<DbusmenuMenuitem> entry{dbusmenu_menuitem_new()};

            dbusmenu_menuitem_property_set(entry.get(), DBUSMENU_MENUITEM_PROP_LABEL,
                                           item.text.c_str());
            dbusmenu_menuitem_property_set_bool(entry.get(), DBUSMENU_MENUITEM_PROP_ENABLED, TRUE);
            // Each menu item keeps its own copy of its id, freed along with the item, so the
            // activation handler needs no lookup table.
            g_object_set_data_full(G_OBJECT(entry.get()), "ravlin-id", g_strdup(item.id.c_str()),
                                   g_free);
            g_signal_connect(entry.get(), DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED,
                             G_CALLBACK(+[](DbusmenuMenuitem* menuitem, guint, gpointer self) {
                                 auto* tray = static_cast<StatusNotifierTray*>(self);
                                 const char* id = static_cast<const char*>(
                                     g_object_get_data(G_OBJECT(menuitem), "ravlin-id"));
                                 // A menu item without its id or a tray without on_menu does
                                 // nothing on click.
                                 if (tray->m_on_menu && id) tray->m_on_menu(id);
                             }),
                             this);
            dbusmenu_menuitem_child_append(root.get(), entry.get());
        }
        dbusmenu_server_set_root(m_server.get(), root.get());
    }

    std::expected<void, std::string> export_item() {
        g_autoptr(GError) error = nullptr;
        g_autoptr(GDBusNodeInfo) node = g_dbus_node_info_new_for_xml(kItemXml, &error);
        if (!node) return std::unexpected(message_of(error));
        // Only method and property-get handlers are given, since every property is read-only.
        static const GDBusInterfaceVTable kVtable = {
            &StatusNotifierTray::on_method, &StatusNotifierTray::on_property, nullptr, {}};
        m_registration = g_dbus_connection_register_object(
            m_connection.get(), kItemPath, node->interfaces[0], &kVtable, this, nullptr, &error);
        if (!m_registration) return std::unexpected(message_of(error));

        // The name carries the process id, so two running instances ask for different names; pid
        // 4242, for example, gives org.kde.StatusNotifierItem-4242-1.
        m_bus_name = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-1";
        g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
            m_connection.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
            "org.freedesktop.DBus", "RequestName",
            g_variant_new("(su)", m_bus_name.c_str(), 4u /* do not queue */), G_VARIANT_TYPE("(u)"),
            G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
        if (!reply) return std::unexpected(message_of(error));
        guint32 result = 0;
        g_variant_get(reply, "(u)", &result);
        // Any answer other than primary owner means another connection holds the name; set_menu
        // then fails before the watch is set up.
        if (result != 1 /* primary owner */) {
            return std::unexpected("bus name taken: " + m_bus_name);
        }
        return {};
    }

    // A watcher took its bus name: register the item with it (the call's answer comes later).
    static void on_watcher(GDBusConnection* connection, const char*, const char* owner,
                           gpointer self) {
        auto* tray = static_cast<StatusNotifierTray*>(self);
        // owner is the watcher's unique name. m_cancel lets the destructor abandon the call, and
        // on_registered receives no tray pointer, so it never reaches the tray.
        g_dbus_connection_call(
            connection, owner, "/StatusNotifierWatcher", kWatcher, "RegisterStatusNotifierItem",
            g_variant_new("(s)", tray->m_bus_name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE,
            kCallTimeoutMs, tray->m_cancel.get(), on_registered, nullptr);
    }

    static void on_registered(GObject* connection, GAsyncResult* result, gpointer) {
        g_autoptr(GError) error = nullptr;
        g_autoptr(GVariant) reply =
            g_dbus_connection_call_finish(G_DBUS_CONNECTION(connection), result, &error);
        // Only failures other than cancellation are logged; a failed registration leaves the item
        // exported.
        if (!reply && !g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
            logger().warn("The tray icon could not register with the StatusNotifierWatcher: {}",
                          message_of(error));
        }
    }

    static void on_method(GDBusConnection*, const char*, const char*, const char*,
                          const char* method, GVariant*, GDBusMethodInvocation* invocation,
                          gpointer self) {
        auto* tray = static_cast<StatusNotifierTray*>(self);
        // Activate is the primary click: show the window. The menu opens on the secondary click
        // (the host reads it over dbusmenu); the rest does nothing.
        if (g_str_equal(method, "Activate") && tray->m_on_activate) tray->m_on_activate();
        // Every method call gets an empty reply; only Activate runs a callback first.
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }

    static GVariant* on_property(GDBusConnection*, const char*, const char*, const char*,
                                 const char* property, GError**, gpointer) {
        // Values are built fresh on each read; a property name not listed yields null.
        if (g_str_equal(property, "Category")) return g_variant_new_string("ApplicationStatus");
        if (g_str_equal(property, "Id")) return g_variant_new_string("main");
        if (g_str_equal(property, "Title")) return g_variant_new_string("");
        if (g_str_equal(property, "Status")) return g_variant_new_string("Active");
        if (g_str_equal(property, "WindowId")) return g_variant_new_int32(0);
        if (g_str_equal(property, "IconName")) return g_variant_new_string("");
        if (g_str_equal(property, "ItemIsMenu")) return g_variant_new_boolean(FALSE);
        if (g_str_equal(property, "Menu")) return g_variant_new_object_path(kMenuPath);
        if (g_str_equal(property, "IconPixmap")) return icon_pixmap();
        return nullptr;
    }

    // The tray image as ARGB32 in network byte order.
    static GVariant* icon_pixmap() {
        const RgbaImage image = tray_icon();
        std::vector<guint8> argb(image.pixels.size());
        // Each RGBA pixel becomes ARGB; bytes 255,0,0,128 become 128,255,0,0. The i + 3 bound
        // skips a trailing partial pixel, whose bytes stay zero.
        for (std::size_t i = 0; i + 3 < image.pixels.size(); i += 4) {
            argb[i] = image.pixels[i + 3];
            argb[i + 1] = image.pixels[i];
            argb[i + 2] = image.pixels[i + 1];
            argb[i + 3] = image.pixels[i + 2];
        }
        GVariant* bytes =  // floating: taken by the builder
            g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
        GVariantBuilder builder;
        g_variant_builder_init(&builder, G_VARIANT_TYPE("a(iiay)"));
        // A single entry of width, height and bytes, matching the a(iiay) type.
        g_variant_builder_add(&builder, "(ii@ay)", image.width, image.height, bytes);
        return g_variant_builder_end(&builder);
    }

    GObjectPtr<GDBusConnection> m_connection;
    // Created with the object, so the destructor can cancel it even if set_menu never ran.
    GObjectPtr<GCancellable> m_cancel{g_cancellable_new()};
    // Zero until export_item succeeds; the destructor only unregisters a non-zero id.
    guint m_registration = 0;
    guint m_watch = 0;
    GObjectPtr<DbusmenuServer> m_server;
    std::string m_bus_name;
    std::function<void(std::string_view)> m_on_menu;
    std::function<void()> m_on_activate;
};

}  // namespace

// The tray is returned unexported; nothing reaches the bus until set_menu is called.
std::unique_ptr<Tray> make_status_notifier_tray() { return std::make_unique<StatusNotifierTray>(); }

}  // namespace ravlin::fw
