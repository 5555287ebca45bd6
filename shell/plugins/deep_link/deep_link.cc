/*
 * Recognises links of the application's scheme, reads their query values and passes the acceptable
 * ones to the page. is_our_link checks length, blanks, URI syntax and scheme, and parse_deep_link
 * reads the query by the same strict rule the page applies. filter runs both on each link and
 * drops sign-in links according to the two Options callbacks. handle answers get_current from the
 * start links, and deliver sends handed-over links to emit. emit calls the attached emitter under
 * m_mutex, or queues events in m_held until attach replays them.
 */
#include "shell/plugins/deep_link/deep_link.h"

#include <glib.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>

#include "common/log.h"
#include "common/log_targets.h"
#include "common/utf8.h"
#include "shell/plugins/config.h"

namespace ravlin::fw::plugins {
namespace {

spdlog::logger& deep_link_log() { return log::logger(log::target::kDeepLink); }

// Lets unique_ptr release the parsed GUri with g_uri_unref when the result goes out of scope.
struct UriDeleter {
    void operator()(GUri* uri) const { g_uri_unref(uri); }
};
using UriPtr = std::unique_ptr<GUri, UriDeleter>;

// Yields nullptr when GLib rejects the text. An embedded NUL is refused first because c_str()
// would cut the text there, and GLib would then parse only the prefix.
UriPtr parse_uri(std::string_view url) {
    if (url.find('\0') != std::string_view::npos) {
        return nullptr;
    }
    return UriPtr(g_uri_parse(std::string(url).c_str(), G_URI_FLAGS_ENCODED, nullptr));
}

// Compares as unsigned char, so bytes of 0x80 and above (UTF-8 sequences) never count as control
// characters.
bool is_control(unsigned char c) { return c < 0x20 || c == 0x7f; }
bool is_control_or_blank(unsigned char c) { return c == ' ' || is_control(c); }

// The value 0 to 15 of one hex digit in either letter case, or -1 for any other character.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// One name or value of the query, form-decoded: "+" is a blank and "%" takes exactly two hex
// digits. nullopt for a broken escape or a result that is not UTF-8 or holds a control character.
std::optional<std::string> decode_query_text(std::string_view text) {
    std::string decoded;
    decoded.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            decoded += ' ';
        } else if (text[i] != '%') {
            decoded += text[i];
        } else {
            // An escape needs two characters after the '%'. With "%4" at the end, i + 2 equals the
            // size, so high stays -1 and the text is refused. low is read only when high is valid.
            // For "a%41b", i is 1, high is 4 and low is 1, giving 'A', and i then skips past "41".
            const int high = i + 2 < text.size() ? hex_digit(text[i + 1]) : -1;
            const int low = high >= 0 ? hex_digit(text[i + 2]) : -1;
            if (low < 0) return std::nullopt;
            decoded += static_cast<char>(high * 16 + low);
            i += 2;
        }
    }
    // Checked after decoding, so an escaped %0A or a lone %FF byte is refused just as a literal
    // one would be.
    if (!is_valid_utf8(decoded) || std::ranges::any_of(decoded, is_control)) {
        return std::nullopt;
    }
    return decoded;
}

}  // namespace

bool DeepLinkValues::is_sign_in() const {
    return (session && !session->empty()) || (code && !code->empty());
}

std::optional<DeepLinkValues> parse_deep_link(std::string_view url) {
    // Whole-link checks come first. Empty text, text that is not UTF-8, a space or control byte,
    // or text GLib cannot parse each make the link unreadable before its query is looked at.
    if (url.empty() || !is_valid_utf8(url) || std::ranges::any_of(url, is_control_or_blank) ||
        !parse_uri(url)) {
        return std::nullopt;
    }
    // The query is read from the text itself (after the first "?", up to a "#"), as the page
    // reads it, rather than from a parser's normalised form.
    std::string_view query;
    if (const std::size_t mark = url.find('?'); mark != std::string_view::npos) {
        query = url.substr(mark + 1);
        query = query.substr(0, query.find('#'));
    }
    DeepLinkValues values;
    std::optional<std::string> session;
    while (!query.empty()) {
        const std::size_t end = query.find('&');
        const std::string_view piece = query.substr(0, end);
        // The last piece has no '&', so substr takes the rest and query becomes empty, which ends
        // the loop. Empty pieces from "&&" or a trailing "&" are skipped.
        query = end == std::string_view::npos ? std::string_view{} : query.substr(end + 1);
        if (piece.empty()) continue;
        const std::size_t equals = piece.find('=');
        // A piece without '=' is a name with an empty value: "code" alone sets code to "".
        std::optional<std::string> name = decode_query_text(piece.substr(0, equals));
        std::optional<std::string> value = decode_query_text(
            equals == std::string_view::npos ? std::string_view{} : piece.substr(equals + 1));
        if (!name || !value) {
            return std::nullopt;  // one unreadable parameter makes the whole link unreadable
        }
        // Unknown names are still decoded, so they can make the link unreadable, but their values
        // are stored nowhere. session goes to a local first because its prefix is removed below.
        std::optional<std::string>* slot = *name == "session" ? &session
                                           : *name == "code"  ? &values.code
                                           : *name == "email" ? &values.email
                                                              : nullptr;
        if (slot != nullptr && !*slot) {  // the first of repeated parameters counts
            *slot = std::move(*value);
        }
    }
    // session=msid_abc gives "abc". session=msid_ alone leaves nothing, so values.session stays
    // nullopt. Only one leading prefix is removed.
    if (session) {
        std::string_view text(*session);
        if (text.starts_with(kSessionTokenPrefix)) {
            text.remove_prefix(kSessionTokenPrefix.size());
        }
        if (!text.empty()) {
            values.session = std::string(text);
        }
    }
    return values;
}

bool is_our_link(std::string_view url) {
    // Length is checked first, so an oversized argument is refused before it is scanned or parsed.
    if (url.empty() || url.size() > kMaxLinkBytes) {
        return false;
    }
    if (std::ranges::any_of(url, [](unsigned char c) { return is_control_or_blank(c); })) {
        return false;
    }
    UriPtr uri = parse_uri(url);
    if (!uri) {
        return false;
    }
    // Only the link's letters are lowered, so a match needs kDeepLinkScheme in lower case.
    // "Ravlin-Recorder" matches "ravlin-recorder".
    std::string_view scheme(g_uri_get_scheme(uri.get()));
    return scheme.size() == kDeepLinkScheme.size() &&
           std::equal(scheme.begin(), scheme.end(), kDeepLinkScheme.begin(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) == b;
           });
}

// Arguments that are not ours do not count toward kMaxLinks. The loop stops once that many links
// are kept.
std::vector<std::string> links_from_arguments(std::span<const std::string> arguments) {
    std::vector<std::string> links;
    for (const std::string& argument : arguments) {
        if (links.size() == kMaxLinks) {
            break;
        }
        if (is_our_link(argument)) {
            links.push_back(argument);
        }
    }
    return links;
}

// Matches only the scheme and its colon, without parsing, so malformed links are hidden as well.
// argv[0] is skipped. The memset covers argument.size() bytes and leaves the terminating NUL, so
// argv[i] becomes an empty string.
void hide_link_arguments(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        std::string_view argument(argv[i]);
        if (argument.size() > kDeepLinkScheme.size() && argument[kDeepLinkScheme.size()] == ':' &&
            std::equal(kDeepLinkScheme.begin(), kDeepLinkScheme.end(), argument.begin(),
                       [](char ours, char c) {
                           return ours == std::tolower(static_cast<unsigned char>(c));
                       })) {
            std::memset(argv[i], 0, argument.size());
        }
    }
}

DeepLinkPlugin::DeepLinkPlugin(std::vector<std::string> start_links, Options options)
    : m_start_links(std::move(start_links)), m_options(std::move(options)) {}

// The start links are filtered again on every call, so the answer follows the current sign-in
// state. The events for dropped sign-in links are emitted again on each call.
void DeepLinkPlugin::handle(std::string_view command, const json::Value& /*args*/,
                            const PluginResponder& responder) {
    if (command != "get_current") {
        responder(refuse(fmt::format("Command plugin:deep-link|{} not found", command)));
        return;
    }
    Filtered links = filter(m_start_links);
    tell_dropped(links);
    if (links.kept.empty()) {
        responder(json::Value(nullptr));
        return;
    }
    json::Value list = json::Value::array();
    for (std::string& link : links.kept) {
        list.push_back(std::move(link));
    }
    responder(std::move(list));
}

// m_held is drained in arrival order while the lock is held. A deliver on another thread therefore
// waits, and its event cannot overtake the held ones.
void DeepLinkPlugin::attach(Emitter emitter) {
    std::lock_guard lock(m_mutex);
    m_emitter = std::move(emitter);
    while (!m_held.empty()) {
        auto [event, payload] = std::move(m_held.front());
        m_held.pop_front();
        m_emitter(event, std::move(payload));
    }
}

// Later emits are queued again until the next attach.
void DeepLinkPlugin::detach() {
    std::lock_guard lock(m_mutex);
    m_emitter = nullptr;
}

// At most kMaxLinks events are held, and any beyond that are discarded without a log. Every caller
// here passes one of the constant event names, so the string_view kept in m_held stays valid.
void DeepLinkPlugin::emit(std::string_view event, json::Value payload) {
    std::lock_guard lock(m_mutex);
    if (m_emitter) {
        m_emitter(event, std::move(payload));
    } else if (m_held.size() < kMaxLinks) {
        m_held.emplace_back(event, std::move(payload));
    }
}

// All kept links go into one payload. Reason events may still be emitted when no link is kept.
void DeepLinkPlugin::deliver(std::vector<std::string> links) {
    Filtered filtered = filter(std::move(links));
    tell_dropped(filtered);
    if (filtered.kept.empty()) {
        return;
    }
    json::Value payload = json::Value::array();
    for (std::string& link : filtered.kept) {
        payload.push_back(std::move(link));
    }
    emit(kNewUrlEvent, std::move(payload));
}

// At most one event of each kind per call, however many links were dropped.
void DeepLinkPlugin::tell_dropped(const Filtered& filtered) {
    if (filtered.signed_in) emit(kSignInWhileSignedInEvent, nullptr);
    if (filtered.unsolicited) emit(kUnsolicitedSignInEvent, nullptr);
}

DeepLinkPlugin::Filtered DeepLinkPlugin::filter(std::vector<std::string> links) const {
    Filtered out;
    // Each callback is asked once per filter call, and an unset one counts as false.
    const bool signed_in = m_options.is_signed_in && m_options.is_signed_in();
    const bool pending = m_options.is_sign_in_pending && m_options.is_sign_in_pending();
    std::size_t dropped = 0;
    std::size_t ignored = 0;
    std::size_t unsolicited = 0;
    for (std::string& link : links) {
        // Once kMaxLinks links are kept, any further link is counted as dropped without being
        // parsed.
        const bool candidate = out.kept.size() != kMaxLinks && is_our_link(link);
        const std::optional<DeepLinkValues> values =
            candidate ? parse_deep_link(link) : std::nullopt;
        if (!values) {
            ++dropped;
            continue;
        }
        // The signed-in check comes first, so a sign-in link is reported as ignored while signed
        // in even when a sign-in is pending. Links that carry no session or code pass in every
        // state.
        if (values->is_sign_in() && signed_in) {
            ++ignored;
            continue;
        }
        if (values->is_sign_in() && !pending) {
            ++unsolicited;
            continue;
        }
        out.kept.push_back(std::move(link));
    }
    // Only counts are logged, never a link or one of its values.
    if (dropped > 0) {
        deep_link_log().warn(
            "Dropped {} deep link(s) that are not well-formed, readable links of our scheme",
            dropped);
    }
    if (ignored > 0) {
        deep_link_log().info("Ignored {} sign-in deep link(s): already signed in", ignored);
        out.signed_in = true;
    }
    if (unsolicited > 0) {
        deep_link_log().info(
            "Ignored {} sign-in deep link(s): no sign-in was started in this application",
            unsolicited);
        out.unsolicited = true;
    }
    return out;
}

}  // namespace ravlin::fw::plugins
