// What every plugin shares with the shell: the reply of a plugin command and the ordered channel a
// command writes to.
//
// The shell hands each permitted plugin invoke ("plugin:<plugin>|<command>") with its parsed
// argument object and a PluginResponder to `Plugins::handle` (plugins.h) on the main thread. The
// reply is the command's JSON value or its raw error value, which the shell writes into the
// envelope of docs/page-transport.md unchanged (`{"ok":false,"error":<value>}`).
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/json.h"

namespace ravlin::fw::plugins {

// The command's value (null when it has none), or its raw error value: a JSON string for every
// refusal and failure of these plugins.
using PluginReply = std::expected<json::Value, json::Value>;

// Called exactly once per invoke, from the main thread or from a plugin's worker thread; the shell
// moves the reply to the main loop itself. Must not block.
using PluginResponder = std::function<void(PluginReply)>;

// The sending end of one page channel ("__CHANNEL__:<id>"). `send` and `end` may be called from
// any thread; after `end` nothing more is sent. The shell numbers the messages.
class PluginChannel {
  public:
    virtual ~PluginChannel() = default;
    virtual void send(json::Value message) = 0;
    virtual void end() = 0;
};

// Resolves a channel argument text to its sending end; nullptr when the text names no channel.
// Called on the main thread inside `handle`.
using PluginChannelResolver =
    std::function<std::unique_ptr<PluginChannel>(std::string_view argument)>;

inline PluginReply refuse(std::string message) {
    return std::unexpected(json::Value(std::move(message)));
}

}  // namespace ravlin::fw::plugins
