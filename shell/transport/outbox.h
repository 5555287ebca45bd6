// Packets for the page (channel messages, events) queued from any thread and handed to the main
// loop as one deliver([...]) script per main-loop turn.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ravlin::fw {

class Outbox {
  public:
    // `schedule` asks the main loop to call take_script() soon; it is called from the thread that
    // queued the first packet of a batch, once per batch, and must not block.
    explicit Outbox(std::function<void()> schedule);

    // Queues one packet for the page callback `callback_id`. `payload_json` is read strictly and
    // written again by our writer, so only our JSON reaches the script. False when the payload is
    // not JSON or the page is gone. Any thread.
    bool deliver(std::uint32_t callback_id, const std::string& payload_json);

    // Main loop: the script for everything queued, nullopt when nothing is.
    std::optional<std::string> take_script();

    // The page is gone: later packets are refused, queued ones dropped. Any thread.
    void close();

  private:
    std::function<void()> m_schedule;
    std::mutex m_mutex;
    std::vector<std::pair<std::uint32_t, std::string>> m_queue;
    bool m_scheduled = false;
    bool m_closed = false;
};

}  // namespace ravlin::fw
