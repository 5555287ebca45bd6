// Page event listeners ("plugin:event|listen"): emissions go to every listener of the event as
// {"event":…,"id":…,"payload":…}; emissions made while an event has no listener are held and
// delivered to its first one.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "common/json.h"
#include "shell/transport/outbox.h"

namespace ravlin::fw {

class EventHub {
  public:
    explicit EventHub(Outbox& outbox) : m_outbox(outbox) {}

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
    std::mutex m_mutex;
    std::uint32_t m_next_id = 1;
    std::map<std::string, std::vector<Listener>> m_listeners;
    std::map<std::string, std::vector<json::Value>> m_held;
};

}  // namespace ravlin::fw
