// The deep-link plugin: the links of our scheme the process was started with
// ("plugin:deep-link|get_current") and the "deep-link://new-url" event for links handed over by a
// later process (single_instance.h). A sign-in link passes only while signed out and while a
// sign-in the user started in this application is pending. For one dropped the page gets an event
// (payload null) to say why: "deep-link://sign-in-while-signed-in" while a user is signed in, else
// "deep-link://unsolicited-sign-in".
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
#include <utility>
#include <vector>

#include "common/json.h"
#include "shell/plugins/plugin.h"

namespace ravlin::fw::plugins {

inline constexpr std::string_view kNewUrlEvent = "deep-link://new-url";
inline constexpr std::string_view kUnsolicitedSignInEvent = "deep-link://unsolicited-sign-in";
inline constexpr std::string_view kSignInWhileSignedInEvent = "deep-link://sign-in-while-signed-in";

// Links longer than this are dropped (the service's links are a few hundred bytes).
inline constexpr std::size_t kMaxLinkBytes = 4096;
// At most this many links are kept per start or hand-over; the rest are dropped.
inline constexpr std::size_t kMaxLinks = 16;

// The values of a sign-in link, by the one strict rule the page applies too (ui/src/lib/
// deep-link.ts; both test suites read tests/support/sign_in_links.json): the query is the text
// after the first "?" up to a "#", split at "&"; each name and value is form-decoded ("+" a blank,
// "%" exactly two hex digits) and must be UTF-8 without control characters; the first of repeated
// parameters counts; `session` loses a leading kSessionTokenPrefix and is nullopt when empty.
struct DeepLinkValues {
    std::optional<std::string> session;
    std::optional<std::string> code;
    std::optional<std::string> email;

    // A link the page would act on: a non-empty session or code.
    [[nodiscard]] bool is_sign_in() const;
};

// nullopt when `url` is no absolute URL, holds a blank or control character or is not UTF-8, or
// when any parameter of its query cannot be read: such a link carries nothing and is no link of
// ours.
std::optional<DeepLinkValues> parse_deep_link(std::string_view url);

// True for a well-formed URL of our scheme (any letter case) of at most kMaxLinkBytes. The plugin
// passes on only those that parse_deep_link also reads.
bool is_our_link(std::string_view url);

// The links of our scheme among `arguments` (a command line without argv[0]), in order, at most
// kMaxLinks. Other arguments ("--automation") are not links.
std::vector<std::string> links_from_arguments(std::span<const std::string> arguments);

// Overwrites in place (with NUL bytes) each argument from argv[1] on that names our scheme, well-
// formed or not, so that /proc/<pid>/cmdline does not show a sign-in code or session id for the
// whole run. Call once the arguments have been copied (StartupImage::capture). Main thread.
void hide_link_arguments(int argc, char** argv);

// Thread: `handle`, `attach` and `detach` on the main thread; `deliver` from any thread.
class DeepLinkPlugin {
  public:
    // Emits one event to the page's listeners: kNewUrlEvent with a JSON array of URL texts, or
    // kSignInWhileSignedInEvent or kUnsolicitedSignInEvent with null; from the thread that called
    // `deliver`, `handle` or `attach`, with the plugin's lock held so that events keep their order:
    // it must not block or call back into the plugin.
    using Emitter = std::function<void(std::string_view event, json::Value payload)>;

    struct Options {
        // True while a sign-in is stored: sign-in links arriving then are ignored (logged without
        // their values) and kSignInWhileSignedInEvent is emitted. Called from the thread of
        // `deliver` and from `handle`. Unset: never.
        std::function<bool()> is_signed_in{};
        // True while a sign-in the user started in this application is pending: other sign-in
        // links are ignored (logged without their values) and kUnsolicitedSignInEvent is emitted.
        // Called as `is_signed_in` is. Unset: never, so no sign-in link passes.
        std::function<bool()> is_sign_in_pending{};
    };

    // `start_links`: links_from_arguments of the command line.
    DeepLinkPlugin(std::vector<std::string> start_links, Options options);

    // "get_current": the start links as a JSON array, or null when there are none; a sign-in link
    // dropped among them emits its event (or holds it).
    void handle(std::string_view command, const json::Value& args,
                const PluginResponder& responder);

    // The shell calls `attach` when the page's first listener of kNewUrlEvent is registered:
    // events held until then are emitted through `emitter` in arrival order, later ones at once.
    // `detach` (the last listener went) holds events again.
    void attach(Emitter emitter);
    void detach();

    // Links handed over by another process: filtered like start links, sign-in links
    // (DeepLinkValues::is_sign_in) dropped while signed in or while no sign-in is pending, then
    // emitted (or held) as one payload; nothing when no link is left.
    void deliver(std::vector<std::string> links);

  private:
    struct Filtered {
        std::vector<std::string> kept;
        bool signed_in = false;    // a sign-in link was dropped: a user is signed in
        bool unsolicited = false;  // a sign-in link was dropped: no sign-in is pending
    };
    [[nodiscard]] Filtered filter(std::vector<std::string> links) const;
    // Emits, or holds until `attach`; takes the lock.
    void emit(std::string_view event, json::Value payload);
    // The events that say why sign-in links were dropped.
    void tell_dropped(const Filtered& filtered);

    const std::vector<std::string> m_start_links;
    const Options m_options;
    std::mutex m_mutex;  // guards m_emitter and m_held; held while emitting
    Emitter m_emitter;
    std::deque<std::pair<std::string_view, json::Value>> m_held;
};

}  // namespace ravlin::fw::plugins
