/*
 * Tests PriorityRaiser with FakeRoutes, which record each call and answer with fixed statuses, and
 * tests realtime_kit_high_priority against FakeRealtimeKit, a service exported on a private bus
 * started by test::SessionBus. FakeRealtimeKit runs its own GLib main loop on a thread of its own.
 * Its constructor blocks until the object is registered and the name is requested, and its
 * destructor quits that loop through the loop's context and joins the thread. Calls reach the
 * service on its thread, so they are recorded under a mutex and copied out for the checks.
 */
#include "device/platform/thread_priority.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "tests/support/log_capture.h"
#include "tests/support/session_bus.h"

namespace ravlin::device::platform {
namespace {

using namespace std::chrono_literals;

// A prefix of the raiser's warning, counted in the captured log.
constexpr const char* kWarning = "Stream thread priority not raised";

// The same kernel thread id the code under test uses, so recorded tids can be compared with it.
pid_t current_tid() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

struct Call {
    pid_t tid;
    int nice;
    friend bool operator==(const Call&, const Call&) = default;
};

// Routes that record their calls and answer with a fixed status.
struct FakeRoutes {
    Status direct_answer;
    Status broker_answer;
    std::vector<Call> direct_calls;
    std::vector<Call> broker_calls;

    // The lambdas capture this, so the FakeRoutes object must outlive every raiser built from
    // these routes.
    PriorityRoutes routes() {
        return {[this](pid_t tid, int nice) {
                    direct_calls.push_back({tid, nice});
                    return direct_answer;
                },
                [this](pid_t tid, int nice) {
                    broker_calls.push_back({tid, nice});
                    return broker_answer;
                }};
    }
};

// Detail text in the form direct_nice produces; the logging test looks for it in the warning.
const Status kRefused{StatusCode::kFail, "setpriority: Permission denied"};
const Status kAbsent{StatusCode::kNotFound, "MakeThreadHighPriority: no such name"};

// Each row runs two raises, one on the test thread and one on a second thread, against a fresh
// raiser and a fresh log capture.
TEST(PriorityRaiser, DirectFirstThenRealtimeKitThenOneLogLine) {
    struct Row {
        const char* name{};
        Status direct;
        Status broker;
        bool broker_asked{};
        bool raised{};
        int log_lines{};
    };
    // If direct works the broker is never asked; a broker grant still logs nothing; only when both
    // fail is there exactly one warning.
    const Row rows[] = {
        {"direct works", StatusCode::kOk, kAbsent, false, true, 0},
        {"direct refused, broker grants", kRefused, StatusCode::kOk, true, true, 0},
        {"direct refused, broker absent", kRefused, kAbsent, true, false, 1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        test::LogCapture log;
        FakeRoutes fake{row.direct, row.broker, {}, {}};
        PriorityRaiser raiser(fake.routes());
        const pid_t tid = current_tid();

        // The first raise comes from the test thread, so its recorded tid must equal tid.
        EXPECT_EQ(raiser.raise(ThreadPriority::kTimeCritical).succeeded(), row.raised);
        // A second stream thread: asked again, never logged again.
        std::thread([&] { (void)raiser.raise(ThreadPriority::kTimeCritical); }).join();

        ASSERT_EQ(fake.direct_calls.size(), 2u);
        EXPECT_EQ(fake.direct_calls[0], (Call{tid, kTimeCriticalNice}));
        // The second call came from the other thread, so it carries a different kernel thread id.
        EXPECT_NE(fake.direct_calls[1].tid, tid);
        if (row.broker_asked) {
            ASSERT_EQ(fake.broker_calls.size(), 2u);
            EXPECT_EQ(fake.broker_calls[0], (Call{tid, kTimeCriticalNice}));
        } else {
            EXPECT_TRUE(fake.broker_calls.empty());
        }
        EXPECT_EQ(log.count(kWarning), row.log_lines);
        if (row.log_lines > 0) {
            // One line with the level and the target prefix shows that the second failure did not
            // log again.
            EXPECT_EQ(log.count("WARN ravlin::device: "), 1) << log.text();
            // The warning must carry both routes' detail texts.
            EXPECT_TRUE(log.contains("Permission denied")) << log.text();
            EXPECT_TRUE(log.contains("no such name")) << log.text();
        }
    }
}

// kNormal with a refused direct route still fails, leaves the broker untouched and logs nothing.
TEST(PriorityRaiser, NormalPriorityGoesDirectOnly) {
    test::LogCapture log;
    FakeRoutes fake{kRefused, StatusCode::kOk, {}, {}};
    PriorityRaiser raiser(fake.routes());
    EXPECT_TRUE(raiser.raise(ThreadPriority::kNormal).failed());
    EXPECT_EQ(fake.direct_calls, (std::vector<Call>{{current_tid(), 0}}));
    EXPECT_TRUE(fake.broker_calls.empty());
    EXPECT_EQ(log.count(kWarning), 0);
}

// A stand-in RealtimeKit on a private bus: its own thread and main context, recording the
// MakeThreadHighPriority calls and answering MinNiceLevel.
class FakeRealtimeKit {
  public:
    // Waits up to 10 s for run to finish its setup; on timeout m_ready stays empty and ready()
    // reports false.
    FakeRealtimeKit(const std::string& address, int min_nice, bool refuse)
        : m_min_nice(min_nice), m_refuse(refuse) {
        m_thread = std::thread([this, address] { run(address); });
        std::unique_lock lock(m_mutex);
        m_changed.wait_for(lock, 10s, [&] { return m_ready.has_value(); });
    }
    // The quit is queued on the service thread's context, so the loop is stopped from its own
    // thread. m_loop is null when setup failed, and run has then already returned on its own.
    ~FakeRealtimeKit() {
        if (m_loop) {
            g_main_context_invoke(
                m_context,
                [](gpointer loop) -> gboolean {
                    g_main_loop_quit(static_cast<GMainLoop*>(loop));
                    return G_SOURCE_REMOVE;
                },
                m_loop);
        }
        m_thread.join();
    }

    [[nodiscard]] bool ready() {
        std::lock_guard lock(m_mutex);
        return m_ready.value_or(false);
    }
    // Returns a copy taken under the lock, since the service thread may still be appending.
    std::vector<Call> calls() {
        std::lock_guard lock(m_mutex);
        return m_calls;
    }

  private:
    // Declares the one method and one property served by on_call and on_get_property.
    static constexpr const char* kIntrospection =
        "<node><interface name='org.freedesktop.RealtimeKit1'>"
        "<method name='MakeThreadHighPriority'>"
        "<arg name='thread' type='t' direction='in'/><arg name='priority' type='i' direction='in'/>"
        "</method>"
        "<property name='MinNiceLevel' type='i' access='read'/>"
        "</interface></node>";

    void run(const std::string& address) {
        m_context = g_main_context_new();
        // Making this context the thread default before creating the connection and registering
        // the object sends their callbacks to this thread's loop.
        g_main_context_push_thread_default(m_context);
        GError* error = nullptr;
        GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
        bool ok = bus != nullptr && node != nullptr;
        // Static so that the vtable outlives the registration.
        static const GDBusInterfaceVTable vtable{
            &FakeRealtimeKit::on_call, &FakeRealtimeKit::on_get_property, nullptr, {}};
        if (ok) {
            // Registration returns an id, 0 on failure.
            ok = g_dbus_connection_register_object(bus, "/org/freedesktop/RealtimeKit1",
                                                   node->interfaces[0], &vtable, this, nullptr,
                                                   nullptr) != 0;
        }
        if (ok) {
            // Owning the RealtimeKit name is what lets the client, which addresses the service by
            // name, reach this connection.
            GVariant* reply = g_dbus_connection_call_sync(
                bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                "RequestName", g_variant_new("(su)", "org.freedesktop.RealtimeKit1", 4u),
                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
            ok = reply != nullptr;
            if (reply) g_variant_unref(reply);
        }
        if (error) g_error_free(error);
        // The loop exists only after a full setup; the destructor relies on that to decide whether
        // to quit it.
        if (ok) m_loop = g_main_loop_new(m_context, FALSE);
        {
            std::lock_guard lock(m_mutex);
            // Set under the lock, then notified, so the waiting constructor sees a final value.
            m_ready = ok;
        }
        m_changed.notify_all();
        if (ok) {
            // Blocks until the destructor queues the quit.
            g_main_loop_run(m_loop);
            g_main_loop_unref(m_loop);
        }
        if (node) g_dbus_node_info_unref(node);
        if (bus) {
            g_dbus_connection_close_sync(bus, nullptr, nullptr);
            g_object_unref(bus);
        }
        g_main_context_pop_thread_default(m_context);
        g_main_context_unref(m_context);
    }

    // Every method call is recorded before it is answered, refused ones included.
    static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                        const gchar* method, GVariant* parameters,
                        GDBusMethodInvocation* invocation, gpointer self_ptr) {
        auto* self = static_cast<FakeRealtimeKit*>(self_ptr);
        guint64 thread = 0;
        gint32 priority = 0;
        g_variant_get(parameters, "(ti)", &thread, &priority);
        {
            std::lock_guard lock(self->m_mutex);
            self->m_calls.push_back({static_cast<pid_t>(thread), priority});
        }
        // The AccessDenied error is neither service-unknown nor name-has-no-owner, so the client
        // maps it to kFail.
        if (self->m_refuse || std::string(method) != "MakeThreadHighPriority") {
            g_dbus_method_invocation_return_dbus_error(
                invocation, "org.freedesktop.DBus.Error.AccessDenied", "Operation not permitted");
            return;
        }
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }

    // Answers any property read with the configured limit; the client asks only for MinNiceLevel.
    static GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                     const gchar*, GError**, gpointer self_ptr) {
        return g_variant_new_int32(static_cast<FakeRealtimeKit*>(self_ptr)->m_min_nice);
    }

    const int m_min_nice;
    const bool m_refuse;
    std::thread m_thread;
    GMainContext* m_context = nullptr;
    GMainLoop* m_loop = nullptr;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    // Empty until run finishes setup, then whether setup succeeded.
    std::optional<bool> m_ready;
    std::vector<Call> m_calls;
};

// Asked for -20 against a limit of -15, the service must see exactly one call, for -15.
TEST(RealtimeKitRequest, AsksForTheThreadWithinTheServiceLimit) {
    auto bus = test::SessionBus::start(false);
    ASSERT_TRUE(bus) << bus.error();
    FakeRealtimeKit service((*bus)->address(), -15, false);
    ASSERT_TRUE(service.ready());

    const pid_t tid = current_tid();
    const Status granted = realtime_kit_high_priority((*bus)->address(), tid, -20, 5s);
    EXPECT_TRUE(granted.succeeded()) << granted.detail;
    EXPECT_EQ(service.calls(), (std::vector<Call>{{tid, -15}}));
}

// Absence is checked first, before the service exists on the bus, and must give kNotFound.
TEST(RealtimeKitRequest, RefusalAndAbsenceAreFailures) {
    auto bus = test::SessionBus::start(false);
    ASSERT_TRUE(bus) << bus.error();

    const Status absent = realtime_kit_high_priority((*bus)->address(), current_tid(), -20, 5s);
    EXPECT_EQ(absent.code, StatusCode::kNotFound) << absent.detail;

    FakeRealtimeKit service((*bus)->address(), -20, true);
    ASSERT_TRUE(service.ready());
    const Status refused = realtime_kit_high_priority((*bus)->address(), current_tid(), -20, 5s);
    EXPECT_EQ(refused.code, StatusCode::kFail);
    EXPECT_NE(refused.detail.find("Operation not permitted"), std::string::npos) << refused.detail;
    // Only MakeThreadHighPriority reaches on_call; the MinNiceLevel read goes to on_get_property,
    // so a single call is recorded.
    EXPECT_EQ(service.calls().size(), 1u);
}

// Here the failure comes from the connection step, and its detail must still be filled.
TEST(RealtimeKitRequest, NoBusIsAFailure) {
    const Status failed =
        realtime_kit_high_priority("unix:path=/nonexistent/ravlin-bus", current_tid(), -20, 1s);
    EXPECT_TRUE(failed.failed());
    EXPECT_FALSE(failed.detail.empty());
}

}  // namespace
}  // namespace ravlin::device::platform
