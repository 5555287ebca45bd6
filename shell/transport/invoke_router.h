// The native end of invokes: checks who sent a message, reads it, and hands it to the application's
// commands or to a plugin command after the permission tables allowed it. Every message gets
// exactly one answer through its ReplyFn, also a refused or unreadable one.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "common/json.h"

namespace ravlin::fw {

// Where the message came from, as the web view reports it.
struct PageInfo {
    std::string window_label;  // "main"
    std::string uri;           // the page the view shows
};

// One answer: `json` is the command's value (ok) or the raw error value (not ok: an object for a
// command error, a JSON string for a refusal). May be called from any thread, once.
using ReplyFn = std::function<void(bool ok, std::string json)>;

// The application's own commands: answers every name itself, unknown ones with the refusal
// "Command <name> not found". Called on the main loop; must not block.
using CommandHandler = std::function<void(std::string name, std::string args_json, ReplyFn reply)>;

// One implemented plugin command; `args` is the argument object.
using PluginHandler = std::function<void(const json::Value& args, ReplyFn reply)>;

// The page of our own: the main window showing our local page (is_own_page_uri).
bool is_own_page(const PageInfo& page);

class InvokeRouter {
  public:
    explicit InvokeRouter(CommandHandler commands);

    // `invoke_name` as the page writes it: "plugin:event|listen".
    void add_plugin_command(std::string invoke_name, PluginHandler handler);

    // Main loop. `message` is the page's JSON text {"cmd":…,"args":{…}}.
    void handle(std::string_view message, const PageInfo& page, ReplyFn reply) const;

  private:
    CommandHandler m_commands;
    std::map<std::string, PluginHandler, std::less<>> m_plugins;
};

// A refusal: the JSON string of `text`.
std::string refusal_json(std::string_view text);

}  // namespace ravlin::fw
