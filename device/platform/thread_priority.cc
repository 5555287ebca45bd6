/*
 * Sets the calling thread's nice level, first with setpriority on its kernel thread id, then by
 * asking RealtimeKit over a private D-Bus connection. realtime_kit_high_priority reads the
 * service's MinNiceLevel property, clamps the request to it, then calls MakeThreadHighPriority,
 * turning each bus error into a Status through bus_failure. PriorityRaiser::process holds one
 * process-wide raiser built from these two routes, and set_current_thread_priority forwards to it.
 * The raiser's only shared state is m_reported, which limits its warning to one line.
 */
#include "device/platform/thread_priority.h"

#include <gio/gio.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "common/log.h"
#include "common/log_targets.h"

namespace ravlin::device::platform {

namespace {

constexpr const char* kRealtimeKitName = "org.freedesktop.RealtimeKit1";
constexpr const char* kRealtimeKitPath = "/org/freedesktop/RealtimeKit1";
// Bound on each bus call made by the process raiser; the function itself takes the timeout as a
// parameter.
constexpr std::chrono::milliseconds kRealtimeKitTimeout{1000};

// These deleters let the unique_ptr aliases below release GLib objects on every early return.
struct ObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
struct VariantUnref {
    void operator()(GVariant* value) const { g_variant_unref(value); }
};
struct ErrorFree {
    void operator()(GError* error) const { g_error_free(error); }
};
using Connection = std::unique_ptr<GDBusConnection, ObjectUnref>;
using Variant = std::unique_ptr<GVariant, VariantUnref>;
using Error = std::unique_ptr<GError, ErrorFree>;

// The kernel thread id, not the process id: on Linux setpriority with PRIO_PROCESS and a thread id
// changes that one thread only.
pid_t current_tid() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// A refused raise comes back as kFail with the errno text, e.g. "setpriority: Permission denied".
Status direct_nice(pid_t tid, int nice) {
    if (::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), nice) != 0) {
        return {StatusCode::kFail, std::string("setpriority: ") + std::strerror(errno)};
    }
    return StatusCode::kOk;
}

// Takes ownership of raw and frees it. A null error still gives kFail, with "unknown error" as
// text.
Status bus_failure(GError* raw, const char* what) {
    Error error(raw);
    // Only an unknown or unowned service name counts as absence (kNotFound); any other bus error,
    // such as an access refusal, is kFail.
    const bool absent =
        error && (g_error_matches(error.get(), G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
                  g_error_matches(error.get(), G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER));
    std::string text = std::string(what) + ": " + (error ? error->message : "unknown error");
    return {absent ? StatusCode::kNotFound : StatusCode::kFail, std::move(text)};
}

}  // namespace

Status realtime_kit_high_priority(const std::string& bus_address, pid_t tid, int nice,
                                  std::chrono::milliseconds timeout) {
    GError* error = nullptr;
    // A private connection: the shared system-bus connection would end the process when the bus
    // goes away (exit-on-close), and nothing stays open once the request is answered.
    std::string address = bus_address;
    // An empty address selects the system bus, whose address GLib resolves here.
    if (address.empty()) {
        gchar* system = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
        if (!system) return bus_failure(error, "no system bus");
        address = system;
        g_free(system);
    }
    // The message-bus flag makes the connection register on the bus, which it needs to address
    // RealtimeKit by its well-known name.
    Connection bus(g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error));
    if (!bus) return bus_failure(error, "system bus not reachable");
    const int timeout_ms = static_cast<int>(timeout.count());

    // The service refuses a level below its MinNiceLevel outright, so ask for what it grants.
    Variant limit(g_dbus_connection_call_sync(
        bus.get(), kRealtimeKitName, kRealtimeKitPath, "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", kRealtimeKitName, "MinNiceLevel"), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, timeout_ms, nullptr, &error));
    // A failed property read other than absence is not fatal: the request goes on with the
    // caller's nice level unchanged.
    if (!limit) {
        Status failed = bus_failure(error, "MinNiceLevel");
        // An absent service returns at once, so MakeThreadHighPriority is never tried.
        if (failed.code == StatusCode::kNotFound) return failed;
    } else {
        GVariant* boxed = nullptr;
        g_variant_get(limit.get(), "(v)", &boxed);
        Variant value(boxed);
        // A value of any other type leaves nice as the caller gave it.
        if (g_variant_is_of_type(value.get(), G_VARIANT_TYPE_INT32)) {
            // The larger nice level is the smaller raise: asking -20 against a limit of -15
            // requests -15.
            nice = std::max(nice, static_cast<int>(g_variant_get_int32(value.get())));
        }
    }

    // NO_AUTO_START keeps the bus from launching the service on demand, so an absent service fails
    // here instead of starting. A null reply type accepts whatever the service returns.
    Variant reply(g_dbus_connection_call_sync(
        bus.get(), kRealtimeKitName, kRealtimeKitPath, kRealtimeKitName, "MakeThreadHighPriority",
        g_variant_new("(ti)", static_cast<guint64>(tid), static_cast<gint32>(nice)), nullptr,
        G_DBUS_CALL_FLAGS_NO_AUTO_START, timeout_ms, nullptr, &error));
    if (!reply) return bus_failure(error, "MakeThreadHighPriority");
    return StatusCode::kOk;
}

// A function-local static, so the raiser is built once, on first use, even when several threads
// call this at the same time.
PriorityRaiser& PriorityRaiser::process() {
    static PriorityRaiser raiser(PriorityRoutes{
        direct_nice,
        [](pid_t tid, int nice) {
            // The empty address means the system bus.
            return realtime_kit_high_priority({}, tid, nice, kRealtimeKitTimeout);
        },
    });
    return raiser;
}

Status PriorityRaiser::raise(ThreadPriority priority) {
    const pid_t tid = current_tid();
    // Resetting to nice 0 uses only the direct route; its failure is returned as is, with no
    // fallback and no log.
    if (priority == ThreadPriority::kNormal) return m_routes.direct(tid, 0);
    Status direct = m_routes.direct(tid, kTimeCriticalNice);
    // When the direct route succeeds, no bus traffic happens at all.
    if (direct.succeeded()) return direct;
    Status brokered = m_routes.realtime_kit(tid, kTimeCriticalNice);
    if (brokered.succeeded()) return brokered;
    // exchange returns the previous value, so only the first call that fails both routes logs,
    // across all threads.
    if (!m_reported.exchange(true)) {
        log::logger(log::target::kDevice)
            .warn(
                "Stream thread priority not raised, the stream runs at normal priority ({}; "
                "RealtimeKit: {})",
                direct.detail, brokered.detail);
    }
    // The broker's status is returned, so a caller sees, for example, kNotFound when RealtimeKit
    // is absent.
    return brokered;
}

Status set_current_thread_priority(ThreadPriority priority) {
    return PriorityRaiser::process().raise(priority);
}

}  // namespace ravlin::device::platform
