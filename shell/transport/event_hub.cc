/*
 * Keeps listeners per event name and turns each emission into a packet queued on the Outbox for
 * each listener's page callback. listen, unlisten and emit all take m_mutex, and send runs under
 * it, so a listener's packets reach the Outbox in emission order. An emission for an event with no
 * listener goes to m_held and is sent to the next listener of that event, then dropped from the
 * hold.
 */
#include "shell/transport/event_hub.h"

#include <algorithm>

namespace ravlin::fw {

void EventHub::send(const Listener& listener, const std::string& event,
                    const json::Value& payload) {
    json::Value packet = json::Value::object();
    packet["event"] = event;
    packet["id"] = listener.id;
    packet["payload"] = payload;
    m_outbox.deliver(listener.handler, json::compact(packet));
}

std::uint32_t EventHub::listen(const std::string& event, std::uint32_t handler_callback) {
    std::uint32_t id = 0;
    std::size_t listeners = 0;
    {
        std::lock_guard lock(m_mutex);
        // Ids come from one counter shared by all events, so the second listener overall gets 2
        // whatever its event.
        const Listener listener{m_next_id++, handler_callback};
        auto& list = m_listeners[event];
        list.push_back(listener);
        listeners = list.size();
        id = listener.id;
        if (auto held = m_held.find(event); held != m_held.end()) {
            for (const auto& payload : held->second) send(listener, event, payload);
            m_held.erase(held);
        }
    }
    // Called after the lock is released, so the observer may emit or listen without deadlocking on
    // the non-recursive mutex.
    if (m_observer) m_observer(event, listeners);
    return id;
}

bool EventHub::unlisten(const std::string& event, std::uint32_t event_id) {
    std::size_t listeners = 0;
    {
        std::lock_guard lock(m_mutex);
        auto it = m_listeners.find(event);
        if (it == m_listeners.end()) return false;
        auto& list = it->second;
        const auto before = list.size();
        std::erase_if(list, [&](const Listener& l) { return l.id == event_id; });
        // The id matched nothing, so the observer is not called.
        if (list.size() == before) return false;
        listeners = list.size();
    }
    if (m_observer) m_observer(event, listeners);
    return true;
}

void EventHub::emit(const std::string& event, const json::Value& payload) {
    std::lock_guard lock(m_mutex);
    auto it = m_listeners.find(event);
    // An event whose last listener left has an empty list rather than no entry, and both cases
    // hold the emission.
    if (it == m_listeners.end() || it->second.empty()) {
        m_held[event].push_back(payload);
        return;
    }
    for (const auto& listener : it->second) send(listener, event, payload);
}

}  // namespace ravlin::fw
