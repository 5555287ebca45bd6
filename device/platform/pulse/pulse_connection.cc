/*
 * Owns one PulseAudio threaded main loop and its context, and turns libpulse errors into statuses.
 * connect builds the loop, starts its thread and blocks under the loop lock until the context is
 * ready or has failed. Later callers take a Lock, start an operation and pass it to finish, which
 * waits through wait. wait sleeps on the loop's signal, which the state callback, a one-shot timer
 * and the reply callbacks all raise, and marks the connection stalled once a wait runs out.
 */
#include "device/platform/pulse/pulse_connection.h"

#include <pulse/rtclock.h>

namespace ravlin::device::platform {
namespace {

// The loop thread sets expired with the loop lock held, and the waiting thread reads it only with
// the lock held, since pa_threaded_mainloop_wait takes the lock back before it returns.
struct Timer {
    pa_threaded_mainloop* loop{};
    bool expired = false;
};

// The signal wakes wait so it sees expired even when done() never turns true.
void on_timer(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* userdata) {
    auto* timer = static_cast<Timer*>(userdata);
    timer->expired = true;
    pa_threaded_mainloop_signal(timer->loop, 0);
}

// Each state change wakes the waiter so its predicate sees the new state; without this, connect
// would sleep out its whole time-out.
void on_context_state(pa_context*, void* userdata) {
    pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(userdata), 0);
}

}  // namespace

// Errors not listed, PA_ERR_UNKNOWN among them, become kFail.
Status pulse_status(int error) {
    std::string detail = pa_strerror(error);
    switch (error) {
        case PA_ERR_NOENTITY:
        case PA_ERR_KILLED:
            return {StatusCode::kDeviceInvalidated, std::move(detail)};
        case PA_ERR_CONNECTIONREFUSED:
        case PA_ERR_CONNECTIONTERMINATED:
        case PA_ERR_BADSTATE:
        case PA_ERR_NODATA:
            return {StatusCode::kServiceNotRunning, std::move(detail)};
        case PA_ERR_TIMEOUT:
            return {StatusCode::kTimeout, std::move(detail)};
        case PA_ERR_INVALID:
            return {StatusCode::kInvalidArg, std::move(detail)};
        case PA_ERR_NOTSUPPORTED:
            return {StatusCode::kUnsupportedFormat, std::move(detail)};
        case PA_ERR_BUSY:
            return {StatusCode::kDeviceInUse, std::move(detail)};
        default:
            return {StatusCode::kFail, std::move(detail)};
    }
}

// An early return drops the half-built connection; the destructor frees only what exists. `out` is
// set only on success.
Status PulseConnection::connect(std::shared_ptr<PulseConnection>& out) {
    std::shared_ptr<PulseConnection> connection(new PulseConnection());
    connection->m_loop = pa_threaded_mainloop_new();
    if (!connection->m_loop) {
        return {StatusCode::kOutOfMemory, "cannot create the PulseAudio main loop"};
    }
    pa_threaded_mainloop_set_name(connection->m_loop, "pulse-loop");
    connection->m_context =
        pa_context_new(pa_threaded_mainloop_get_api(connection->m_loop), "Ravlin Recorder");
    if (!connection->m_context) {
        return {StatusCode::kOutOfMemory, "cannot create the PulseAudio context"};
    }
    // Set before the thread starts, so no state change goes unsignalled.
    pa_context_set_state_callback(connection->m_context, on_context_state, connection->m_loop);
    if (pa_threaded_mainloop_start(connection->m_loop) < 0) {
        return {StatusCode::kOutOfMemory, "cannot start the PulseAudio main loop thread"};
    }
    {
        Lock lock(*connection);
        // Never spawn a daemon: a missing server is an error for the caller, not something to fix.
        if (pa_context_connect(connection->m_context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) <
            0) {
            Status status = connection->last_error();
            return status;
        }
        // FAILED and TERMINATED end the wait too, so a refused connection returns at once.
        const bool settled = connection->wait(lock, kPulseConnectTimeout, [&] {
            const pa_context_state_t state = pa_context_get_state(connection->m_context);
            return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
        });
        if (!settled) return {StatusCode::kTimeout, "connecting to the sound server"};
        if (!connection->ready()) return connection->last_error();
    }
    out = std::move(connection);
    return StatusCode::kOk;
}

// Callbacks are cleared under the lock before disconnecting, so the loop thread cannot reach this
// object while it is torn down; the lock is released before stopping, as pa_threaded_mainloop_stop
// requires.
PulseConnection::~PulseConnection() {
    if (!m_loop) return;
    if (m_context) {
        {
            Lock lock(*this);
            pa_context_set_state_callback(m_context, nullptr, nullptr);
            pa_context_set_subscribe_callback(m_context, nullptr, nullptr);
            pa_context_disconnect(m_context);
            pa_context_unref(m_context);
        }
    }
    pa_threaded_mainloop_stop(m_loop);
    pa_threaded_mainloop_free(m_loop);
}

PulseConnection::Lock::Lock(const PulseConnection& connection) : m_loop(connection.m_loop) {
    pa_threaded_mainloop_lock(m_loop);
}

PulseConnection::Lock::~Lock() { pa_threaded_mainloop_unlock(m_loop); }

bool PulseConnection::ready() const { return pa_context_get_state(m_context) == PA_CONTEXT_READY; }

// Example: errno PA_OK on a good context becomes PA_ERR_UNKNOWN and so kFail, so a failure never
// reads as success.
Status PulseConnection::last_error() const {
    const int error = pa_context_errno(m_context);
    if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(m_context))) {
        // Whatever the number says, a context that is gone means the server is out of reach.
        return {StatusCode::kServiceNotRunning,
                pa_strerror(error == PA_OK ? PA_ERR_CONNECTIONTERMINATED : error)};
    }
    return pulse_status(error == PA_OK ? PA_ERR_UNKNOWN : error);
}

// A stalled connection answers from done() alone, so several requests are bounded by one time-out.
bool PulseConnection::wait(const Lock&, std::chrono::milliseconds timeout,
                           const std::function<bool()>& done) const {
    if (done() || m_stalled) return done();
    Timer timer{m_loop};
    // Example: 5000 ms gives 5,000,000 µs past the real-time clock's now.
    const pa_usec_t usec = static_cast<pa_usec_t>(timeout.count()) * PA_USEC_PER_MSEC;
    pa_time_event* event =
        pa_context_rttime_new(m_context, pa_rtclock_now() + usec, on_timer, &timer);
    // With no timer nothing would bound the loop below, so it does not wait and does not mark a
    // stall.
    if (!event) return done();
    while (!done() && !timer.expired) pa_threaded_mainloop_wait(m_loop);
    // Freed before Timer leaves scope, so on_timer cannot write to it later.
    pa_threaded_mainloop_get_api(m_loop)->time_free(event);
    if (done()) return true;
    m_stalled = true;
    return false;
}

// Order of checks: done() or a DONE operation wins even over a failed context; then a failed
// context, then a time-out; otherwise the operation ended without DONE. A running operation is
// cancelled so its callback no longer touches the caller's state.
Status PulseConnection::finish(const Lock& lock, pa_operation* operation,
                               const std::function<bool()>& done) const {
    if (!operation) return last_error();
    const bool finished = wait(lock, kPulseOperationTimeout, [&] {
        return done() || pa_operation_get_state(operation) != PA_OPERATION_RUNNING || !ready();
    });
    const bool completed = done() || pa_operation_get_state(operation) == PA_OPERATION_DONE;
    if (pa_operation_get_state(operation) == PA_OPERATION_RUNNING) pa_operation_cancel(operation);
    pa_operation_unref(operation);
    if (completed) return StatusCode::kOk;
    if (!ready()) return last_error();
    if (!finished) return {StatusCode::kTimeout, "waiting for the sound server"};
    return last_error();
}

// A second call keeps the first callback; the subscribe reply is not awaited.
void PulseConnection::subscribe_server_changes(const Lock&, std::function<void()> changed) {
    if (m_server_changed) return;
    m_server_changed = std::move(changed);
    pa_context_set_subscribe_callback(m_context, on_subscription, this);
    if (pa_operation* operation =
            pa_context_subscribe(m_context, PA_SUBSCRIPTION_MASK_SERVER, nullptr, nullptr)) {
        pa_operation_unref(operation);
    }
}

// Runs on the loop thread with the loop lock held; events of any facility other than the server
// are dropped.
void PulseConnection::on_subscription(pa_context*, pa_subscription_event_type_t type, std::uint32_t,
                                      void* userdata) {
    auto* connection = static_cast<PulseConnection*>(userdata);
    const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    if (facility == PA_SUBSCRIPTION_EVENT_SERVER && connection->m_server_changed) {
        connection->m_server_changed();
    }
}

}  // namespace ravlin::device::platform
