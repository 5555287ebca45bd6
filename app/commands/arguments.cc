/*
 * Reads one command's JSON arguments by key and turns every failure into a refusal text naming the
 * key and the command. The text is parsed once, at the first lookup, and the result is cached
 * whether it is good or bad, so every accessor reports the same parse error. value and text
 * require the key, optional_text accepts a missing or null one, and channel parses a page channel
 * id from a string.
 */
#include <fmt/format.h>

#include "app/commands/command_call.h"
#include "common/page_channel.h"

namespace ravlin::commands {
namespace {

// Gives the article-led type name used by type_mismatch; integers of either sign share one
// wording.
std::string_view kind_of(const json::Value& value) {
    switch (value.type()) {
        case json::Value::value_t::null:
            return "null";
        case json::Value::value_t::boolean:
            return "a boolean";
        case json::Value::value_t::string:
            return "a string";
        case json::Value::value_t::number_integer:
        case json::Value::value_t::number_unsigned:
            return "an integer";
        case json::Value::value_t::number_float:
            return "a number";
        case json::Value::value_t::array:
            return "an array";
        case json::Value::value_t::object:
            return "an object";
        default:
            return "a value";
    }
}

}  // namespace

// A found `true` with "a string" expected gives "invalid type: a boolean, expected a string".
std::string type_mismatch(const json::Value& found, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", kind_of(found), expected);
}

Arguments::Arguments(std::string_view command, std::string_view args_json)
    : m_command(command), m_text(args_json) {}

std::string Arguments::refusal(std::string_view key, std::string_view reason) const {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, m_command, reason);
}

std::expected<const json::Value*, std::string> Arguments::object(std::string_view key) {
    // m_parsed, not m_value, marks that parsing happened, because a failed parse is cached too.
    if (!m_parsed) {
        m_parsed = true;
        m_value = json::parse(m_text);
    }
    // The refusal names the key that was asked for even though the failure lies in the whole text,
    // e.g. "invalid args `id` for command `x`: <parse message>".
    if (!m_value) return std::unexpected(refusal(key, m_value.error().message));
    if (!m_value->is_object()) {
        return std::unexpected(refusal(key, type_mismatch(*m_value, "a map")));
    }
    return &*m_value;
}

std::expected<const json::Value*, std::string> Arguments::lookup(std::string_view key) {
    auto object = this->object(key);
    if (!object) return std::unexpected(std::move(object.error()));
    const auto found = (*object)->find(key);
    // nullptr marks a missing key without an error, which lets value refuse it and optional_text
    // accept it.
    if (found == (*object)->end()) return nullptr;
    return &*found;
}

std::expected<const json::Value*, std::string> Arguments::value(std::string_view key) {
    auto found = lookup(key);
    if (!found) return std::unexpected(std::move(found.error()));
    if (*found == nullptr) {
        return std::unexpected(
            refusal(key, fmt::format("command {} missing required key {}", m_command, key)));
    }
    return *found;
}

std::expected<std::string, std::string> Arguments::text(std::string_view key) {
    auto found = value(key);
    if (!found) return std::unexpected(std::move(found.error()));
    if (!(*found)->is_string()) {
        return std::unexpected(refusal(key, type_mismatch(**found, "a string")));
    }
    return (*found)->get<std::string>();
}

std::expected<std::optional<std::string>, std::string> Arguments::optional_text(
    std::string_view key) {
    auto found = lookup(key);
    if (!found) return std::unexpected(std::move(found.error()));
    // An explicit null counts as absent, like a missing key.
    if (*found == nullptr || (*found)->is_null()) return std::optional<std::string>();
    if (!(*found)->is_string()) {
        return std::unexpected(refusal(key, type_mismatch(**found, "a string")));
    }
    return std::optional<std::string>((*found)->get<std::string>());
}

std::expected<std::uint32_t, std::string> Arguments::channel(std::string_view key) {
    auto found = value(key);
    if (!found) return std::unexpected(std::move(found.error()));
    if (!(*found)->is_string()) {
        return std::unexpected(refusal(key, type_mismatch(**found, "a string")));
    }
    // get_ref avoids a copy; the reference stays valid while m_value lives.
    const auto& text = (*found)->get_ref<const std::string&>();
    auto id = page_channel::parse_id(text);
    // The received text goes back to its own page, which wrote it; it is escaped as JSON there.
    if (!id) {
        // Unlike the other failures, this one does not go through refusal and names neither the
        // key nor the command.
        return std::unexpected(
            fmt::format("invalid channel value `{}`, expected a string in the `{}ID` format", text,
                        page_channel::kPrefix));
    }
    return *id;
}

}  // namespace ravlin::commands
