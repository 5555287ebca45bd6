// Page event listeners ("plugin:event|listen"): emissions go to every listener of the event as
// {"event":…,"id":…,"payload":…}; emissions made while an event has no listener are held and
// delivered to its first one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "common/json.h"
#include "shell/transport/outbox.h"

namespace ravlin::fw {

class EventHub {
  public:
    // Told the number of listeners of `event` after each listen and each unlisten that removed
    // one; on the thread of that call, without the hub's lock held (it may emit).
    using ListenerObserver = std::function<void(const std::string& event, std::size_t listeners)>;

    explicit EventHub(Outbox& outbox) : m_outbox(outbox) {}

    // Set before the page runs (main thread).
    void set_listener_observer(ListenerObserver observer) { m_observer = std::move(observer); }

    // A new listener id (from 1). Delivers the held emissions of `event` to it. Any thread.
    std::uint32_t listen(const std::string& event, std::uint32_t handler_callback);
    // False when no such listener.
    bool unlisten(const std::string& event, std::uint32_t event_id);
    // Any thread.
    void emit(const std::string& event, const json::Value& payload);

  private:
    struct Listener {
        std::uint32_t id;
        std::uint32_t handler;
    };
    void send(const Listener& listener, const std::string& event, const json::Value& payload);

    Outbox& m_outbox;
    ListenerObserver m_observer;
    std::mutex m_mutex;
    std::uint32_t m_next_id = 1;
    std::map<std::string, std::vector<Listener>> m_listeners;
    std::map<std::string, std::vector<json::Value>> m_held;
};

}  // namespace ravlin::fw
