#include "shell/gtk/tray.h"

#include <gio/gio.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "shell/assets/asset_table.h"

namespace ravlin::fw {
namespace {

constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";
constexpr int kCallTimeoutMs = 2000;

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

std::string take_message(GError* error) {
    std::string message = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    return message;
}

class StatusNotifierTray : public Tray {
  public:
    ~StatusNotifierTray() override {
        if (m_connection && m_registration) {
            g_dbus_connection_unregister_object(m_connection, m_registration);
        }
        if (m_server) g_object_unref(m_server);
        if (m_connection) g_object_unref(m_connection);
    }

    std::expected<void, std::string> set_menu(std::vector<TrayMenuItem> items,
                                              std::function<void(std::string_view)> on_menu,
                                              std::function<void()> on_activate) override {
        GError* error = nullptr;
        m_connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        if (!m_connection) return std::unexpected("no session bus: " + take_message(error));
        if (!watcher_present())
            return std::unexpected("no StatusNotifierWatcher on the session bus");

        m_on_menu = std::move(on_menu);
        m_on_activate = std::move(on_activate);
        build_menu(items);
        if (auto exported = export_item(); !exported) return exported;
        return register_with_watcher();
    }

  private:
    bool watcher_present() {
        GVariant* reply = g_dbus_connection_call_sync(
            m_connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "NameHasOwner", g_variant_new("(s)", kWatcher), G_VARIANT_TYPE("(b)"),
            G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr);
        if (!reply) return false;
        gboolean owned = FALSE;
        g_variant_get(reply, "(b)", &owned);
        g_variant_unref(reply);
        return owned;
    }

    void build_menu(const std::vector<TrayMenuItem>& items) {
        m_server = dbusmenu_server_new(kMenuPath);
        DbusmenuMenuitem* root = dbusmenu_menuitem_new();
        for (const auto& item : items) {
            DbusmenuMenuitem* entry = dbusmenu_menuitem_new();
            dbusmenu_menuitem_property_set(entry, DBUSMENU_MENUITEM_PROP_LABEL, item.text.c_str());
            dbusmenu_menuitem_property_set_bool(entry, DBUSMENU_MENUITEM_PROP_ENABLED, TRUE);
            g_object_set_data_full(G_OBJECT(entry), "ravlin-id", g_strdup(item.id.c_str()), g_free);
            g_signal_connect(entry, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED,
                             G_CALLBACK(+[](DbusmenuMenuitem* menuitem, guint, gpointer self) {
                                 auto* tray = static_cast<StatusNotifierTray*>(self);
                                 const char* id = static_cast<const char*>(
                                     g_object_get_data(G_OBJECT(menuitem), "ravlin-id"));
                                 if (tray->m_on_menu && id) tray->m_on_menu(id);
                             }),
                             this);
            dbusmenu_menuitem_child_append(root, entry);
            g_object_unref(entry);
        }
        dbusmenu_server_set_root(m_server, root);
        g_object_unref(root);
    }

    std::expected<void, std::string> export_item() {
        GError* error = nullptr;
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kItemXml, &error);
        if (!node) return std::unexpected(take_message(error));
        static const GDBusInterfaceVTable kVtable = {
            &StatusNotifierTray::on_method, &StatusNotifierTray::on_property, nullptr, {}};
        m_registration = g_dbus_connection_register_object(
            m_connection, kItemPath, node->interfaces[0], &kVtable, this, nullptr, &error);
        g_dbus_node_info_unref(node);
        if (!m_registration) return std::unexpected(take_message(error));

        m_bus_name = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-1";
        GVariant* reply = g_dbus_connection_call_sync(
            m_connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "RequestName", g_variant_new("(su)", m_bus_name.c_str(), 4u /* do not queue */),
            G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
        if (!reply) return std::unexpected(take_message(error));
        guint32 result = 0;
        g_variant_get(reply, "(u)", &result);
        g_variant_unref(reply);
        if (result != 1 /* primary owner */)
            return std::unexpected("bus name taken: " + m_bus_name);
        return {};
    }

    std::expected<void, std::string> register_with_watcher() {
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(
            m_connection, kWatcher, "/StatusNotifierWatcher", kWatcher,
            "RegisterStatusNotifierItem", g_variant_new("(s)", m_bus_name.c_str()), nullptr,
            G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
        if (!reply) return std::unexpected(take_message(error));
        g_variant_unref(reply);
        return {};
    }

    static void on_method(GDBusConnection*, const char*, const char*, const char*,
                          const char* method, GVariant*, GDBusMethodInvocation* invocation,
                          gpointer self) {
        auto* tray = static_cast<StatusNotifierTray*>(self);
        // Activate is the primary click: show the window. The menu opens on the secondary click
        // (the host reads it over dbusmenu); the rest does nothing.
        if (g_str_equal(method, "Activate") && tray->m_on_activate) tray->m_on_activate();
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }

    static GVariant* on_property(GDBusConnection*, const char*, const char*, const char*,
                                 const char* property, GError**, gpointer) {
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
        for (std::size_t i = 0; i + 3 < image.pixels.size(); i += 4) {
            argb[i] = image.pixels[i + 3];
            argb[i + 1] = image.pixels[i];
            argb[i + 2] = image.pixels[i + 1];
            argb[i + 3] = image.pixels[i + 2];
        }
        GVariant* bytes =
            g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
        GVariantBuilder builder;
        g_variant_builder_init(&builder, G_VARIANT_TYPE("a(iiay)"));
        g_variant_builder_add(&builder, "(ii@ay)", image.width, image.height, bytes);
        return g_variant_builder_end(&builder);
    }

    GDBusConnection* m_connection = nullptr;
    guint m_registration = 0;
    DbusmenuServer* m_server = nullptr;
    std::string m_bus_name;
    std::function<void(std::string_view)> m_on_menu;
    std::function<void()> m_on_activate;
};

}  // namespace

std::unique_ptr<Tray> make_status_notifier_tray() { return std::make_unique<StatusNotifierTray>(); }

}  // namespace ravlin::fw
