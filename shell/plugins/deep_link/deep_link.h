// The deep-link plugin: the links of our scheme the process was started with
// ("plugin:deep-link|get_current") and the "deep-link://new-url" event for links handed over by a
// later process (single_instance.h).
//
// Links carry sign-in credentials (a machine-session id or a one-time code): nothing here logs a
// link or a value taken from one, only which kinds of values a link carries.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "shell/plugins/plugin.h"

namespace ravlin::fw::plugins {

inline constexpr std::string_view kNewUrlEvent = "deep-link://new-url";

// Links longer than this are dropped (the service's links are a few hundred bytes).
inline constexpr std::size_t kMaxLinkBytes = 4096;
// At most this many links are kept per start or hand-over; the rest are dropped.
inline constexpr std::size_t kMaxLinks = 16;

// The values of a sign-in link, read as the page reads them: query parameters with form decoding
// (percent escapes, "+" as a blank), the first of repeated parameters; `session` loses a leading
// token-type prefix (four lower-case letters and "_") and is nullopt when empty.
struct DeepLinkValues {
    std::optional<std::string> session;
    std::optional<std::string> code;
    std::optional<std::string> email;

    // A link the page would act on: a non-empty session or code.
    bool is_sign_in() const;
};

// nullopt when `url` is no absolute URL.
std::optional<DeepLinkValues> parse_deep_link(std::string_view url);

// True for a well-formed URL of our scheme (any letter case) of at most kMaxLinkBytes.
bool is_our_link(std::string_view url);

// The links of our scheme among `arguments` (a command line without argv[0]), in order, at most
// kMaxLinks. Other arguments ("--automation") are not links.
std::vector<std::string> links_from_arguments(std::span<const std::string> arguments);

// Thread: `handle`, `attach` and `detach` on the main thread; `deliver` from any thread.
class DeepLinkPlugin {
  public:
    // Emits one "deep-link://new-url" payload (a JSON array of URL texts) to the page's
    // listeners, from the thread that called `deliver` or `attach`, with the plugin's lock held
    // so that payloads keep their order: it must not block or call back into the plugin.
    using Emitter = std::function<void(json::Value payload)>;

    struct Options {
        // True while a sign-in is stored: sign-in links arriving then are ignored (logged without
        // their values). Called from the thread of `deliver` and from `handle`. Unset: never.
        std::function<bool()> is_signed_in{};
    };

    // `start_links`: links_from_arguments of the command line.
    DeepLinkPlugin(std::vector<std::string> start_links, Options options);

    // "get_current": the start links as a JSON array, or null when there are none.
    void handle(std::string_view command, const json::Value& args, const Responder& responder);

    // The shell calls `attach` when the page's first listener of kNewUrlEvent is registered:
    // payloads held until then are emitted through `emitter` in arrival order, later ones at once.
    // `detach` (the last listener went) holds payloads again.
    void attach(Emitter emitter);
    void detach();

    // Links handed over by another process: filtered like start links, sign-in links dropped
    // while signed in, then emitted (or held) as one payload; nothing when no link is left.
    void deliver(std::vector<std::string> links);

  private:
    std::vector<std::string> filter(std::vector<std::string> links) const;

    const std::vector<std::string> m_start_links;
    const Options m_options;
    std::mutex m_mutex;  // guards m_emitter and m_held; held while emitting
    Emitter m_emitter;
    std::deque<json::Value> m_held;
};

}  // namespace ravlin::fw::plugins
