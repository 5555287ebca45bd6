// A fake StatusNotifierWatcher for the tray tests: owns org.kde.StatusNotifierWatcher on the
// session bus, accepts RegisterStatusNotifierItem and prints "registered <bus name>" for each;
// prints "ready" once the name is owned.
#include <gio/gio.h>

#include <cstdio>
#include <string>

namespace {

// Only the methods and properties declared here are served, at the object path
// /StatusNotifierWatcher.
constexpr const char* kXml = R"XML(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
  </interface>
</node>)XML";

void on_method(GDBusConnection*, const char* sender, const char*, const char*, const char* method,
               GVariant* parameters, GDBusMethodInvocation* invocation, gpointer) {
    // Any other method, RegisterStatusNotifierHost included, gets an empty reply and prints
    // nothing.
    if (g_str_equal(method, "RegisterStatusNotifierItem")) {
        const char* service = nullptr;
        // "(&s)" borrows the string from `parameters`, so it is valid only while they live.
        g_variant_get(parameters, "(&s)", &service);
        // A path-only registration means the sender's unique name.
        std::string name = service && service[0] != '/' ? service : sender;
        std::printf("registered %s\n", name.c_str());
        // Flushes because stdout is a pipe, and the test reads each line with a time-out.
        std::fflush(stdout);
    }
    // A null value replies with an empty tuple.
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* on_property(GDBusConnection*, const char*, const char*, const char*, const char* property,
                      GError**, gpointer) {
    // Every other property, IsStatusNotifierHostRegistered included, reads as true.
    if (g_str_equal(property, "ProtocolVersion")) return g_variant_new_int32(0);
    return g_variant_new_boolean(TRUE);
}

}  // namespace

int main() {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) return 1;
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kXml, nullptr);
    // Static because the vtable must outlive the registration that points to it.
    static const GDBusInterfaceVTable kVtable = {on_method, on_property, nullptr, {}};
    // The object is registered before the name is requested, so a caller reacting to "ready" finds
    // the handlers in place.
    g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", node->interfaces[0], &kVtable,
                                      nullptr, nullptr, nullptr);
    g_bus_own_name_on_connection(
        bus, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
        [](GDBusConnection*, const char*, gpointer) {
            std::printf("ready\n");
            std::fflush(stdout);
        },
        [](GDBusConnection*, const char*, gpointer) { std::exit(1); }, nullptr, nullptr);
    // Runs until the process is signalled; the return is never reached in normal use.
    g_main_loop_run(g_main_loop_new(nullptr, FALSE));
    return 0;
}
