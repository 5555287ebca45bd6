// The tray item follows the StatusNotifierWatcher: it registers with one that starts after the
// program and again with one that restarts (a panel restart).
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <thread>

#include "tests/support/desktop.h"

using namespace std::chrono_literals;

namespace ravlin::fw::testing {
namespace {

using test::Child;
using test::DesktopSession;

bool name_has_owner(const DesktopSession& desktop, const std::string& name) {
    g_autoptr(GDBusConnection) bus = g_dbus_connection_new_for_address_sync(
        desktop.env().at("DBUS_SESSION_BUS_ADDRESS").c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (!bus) return false;
    g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(b)"),
        G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    gboolean owned = FALSE;
    if (reply) g_variant_get(reply, "(b)", &owned);
    return owned;
}

TEST(TrayWatcherTest, TheItemRegistersWithAWatcherThatStartsLaterAndAgainAfterARestart) {
    DesktopSession desktop(false);
    Child app({RAVLIN_RECORDER}, desktop.child_options());
    const std::string item = "org.kde.StatusNotifierItem-" + std::to_string(app.pid()) + "-1";
    // The item is on the bus before any watcher runs.
    bool exported = false;
    for (int i = 0; i < 400 && !exported; ++i) {
        exported = name_has_owner(desktop, item);
        if (!exported) std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(exported);

    for (const char* round : {"first start", "restart"}) {
        desktop.stop_watcher();
        desktop.start_watcher();
        EXPECT_EQ(desktop.watcher_line(20s), "registered " + item) << round;
    }
    EXPECT_FALSE(app.exited());  // still running
}

}  // namespace
}  // namespace ravlin::fw::testing
