/*
 * Builds the wire texts the page receives and the two delivery objects behind them. A Responder
 * keeps its command name, reply function and an atomic answered flag in one heap State; the first
 * answer swaps the flag and calls the reply function, and a responder dropped unanswered refuses
 * on its own. A PageChannel numbers each sent message, keeps counting when delivery fails, and
 * sends its end packet with that count from its destructor. Exceptions from the reply function or
 * the sink are caught here, never passed to the caller.
 */
#include "app/commands/bridge.h"

#include <fmt/format.h>

#include <atomic>

#include "common/json.h"
#include "common/log.h"
#include "common/log_targets.h"
#include "common/page_channel.h"

namespace ravlin::commands {
namespace {

spdlog::logger& bridge_log() { return log::logger(log::target::kCommands); }

std::string json_string(std::string_view text) {
    return json::compact(json::Value(std::string(text)));
}

}  // namespace

std::string reply_envelope(const Reply& reply) {
    std::string out;
    // 24 spare bytes cover the longer prefix and the closing brace (20 + 1), so appending never
    // reallocates.
    out.reserve(reply.json.size() + 24);
    out += reply.ok ? R"({"ok":true,"value":)" : R"({"ok":false,"error":)";
    // Inserted raw: the reply text must already be one JSON value.
    out += reply.json;
    out += '}';
    return out;
}

std::string command_error_json(const CommandError& error) {
    json::Value value = json::Value::object();
    value["code"] = error.code;
    value["message"] = error.message;
    return json::compact(value);
}

struct Responder::State {
    std::string name;
    ReplyFn reply;
    std::atomic<bool> answered{false};
};

Responder::Responder(std::string command_name, ReplyFn reply) : m_state(std::make_unique<State>()) {
    m_state->name = std::move(command_name);
    m_state->reply = std::move(reply);
}

Responder::Responder(Responder&&) noexcept = default;

// The replaced state moves into a local responder, whose destructor refuses on its behalf if it
// was never answered.
Responder& Responder::operator=(Responder&& other) noexcept {
    if (this != &other) {
        // The one being replaced must still answer.
        Responder old(std::move(*this));
        m_state = std::move(other.m_state);
    }
    return *this;
}

Responder::~Responder() {
    // A moved-from responder has no state and answers nothing.
    if (!m_state || m_state->answered.load()) return;
    bridge_log().error("Command {} ended without an answer", m_state->name);
    refuse(fmt::format("command `{}` ended without an answer", m_state->name));
}

void Responder::ok(std::string json_text) { answer({true, std::move(json_text)}); }

void Responder::error(const CommandError& error) { answer({false, command_error_json(error)}); }

void Responder::refuse(std::string_view text) { answer({false, json_string(text)}); }

bool Responder::answered() const { return m_state && m_state->answered.load(); }

void Responder::answer(Reply reply) {
    if (!m_state) return;
    // exchange sets the flag and returns the old value, so of two concurrent answers exactly one
    // goes on.
    if (m_state->answered.exchange(true)) {
        bridge_log().error("Command {} answered twice; the later answer is dropped", m_state->name);
        return;
    }
    // With no reply function the answer still counts as given, but nothing is sent.
    if (!m_state->reply) return;
    try {
        m_state->reply(std::move(reply));
    } catch (...) {
        bridge_log().error("The reply of command {} threw", m_state->name);
    }
}

PageChannel::PageChannel(std::shared_ptr<ChannelSink> sink, std::uint32_t callback_id)
    : m_sink(std::move(sink)), m_callback_id(callback_id) {}

PageChannel::~PageChannel() {
    if (!m_sink) return;
    try {
        // The end packet carries the count of messages numbered, failed deliveries included.
        m_sink->deliver(m_callback_id, page_channel::end_packet(m_next_index));
    } catch (...) {  // NOLINT(bugprone-empty-catch): as below
        // The end notice is best effort, like every delivery.
    }
}

bool PageChannel::send(std::string_view json_text) {
    // The index is taken before the sink check, so numbering goes on even without a sink.
    const std::uint64_t index = m_next_index++;
    if (!m_sink) return false;
    try {
        return m_sink->deliver(m_callback_id, page_channel::message_packet(index, json_text));
    } catch (...) {
        return false;
    }
}

}  // namespace ravlin::commands
