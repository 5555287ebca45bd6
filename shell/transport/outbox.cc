/*
 * Collects packets under one mutex and asks the main loop for a single take_script call per batch.
 * m_scheduled stays true from the first deliver until take_script swaps the queue out.
 */
#include "shell/transport/outbox.h"

#include "common/json.h"
#include "shell/transport/page_script.h"

namespace ravlin::fw {

Outbox::Outbox(std::function<void()> schedule) : m_schedule(std::move(schedule)) {}

bool Outbox::deliver(std::uint32_t callback_id, const std::string& payload_json) {
    auto value = json::parse(payload_json);
    if (!value) return false;
    std::string text = json::compact(*value);
    bool schedule = false;
    {
        std::lock_guard lock(m_mutex);
        if (m_closed) return false;
        m_queue.emplace_back(callback_id, std::move(text));
        // Only the deliver that finds m_scheduled false calls m_schedule, and that call happens
        // after the lock is released.
        schedule = !m_scheduled;
        m_scheduled = true;
    }
    if (schedule) m_schedule();
    return true;
}

std::optional<std::string> Outbox::take_script() {
    std::vector<std::pair<std::uint32_t, std::string>> batch;
    {
        std::lock_guard lock(m_mutex);
        // Cleared before the swap, so a packet queued just after this gets its own schedule call.
        m_scheduled = false;
        batch.swap(m_queue);
    }
    if (batch.empty()) return std::nullopt;
    return deliver_script(batch);
}

void Outbox::close() {
    std::lock_guard lock(m_mutex);
    m_closed = true;
    m_queue.clear();
}

}  // namespace ravlin::fw
