#include "shell/plugins/deep_link/deep_link.h"

#include <glib.h>

#include <algorithm>
#include <cctype>
#include <memory>

#include "common/log.h"
#include "shell/plugins/config.h"

namespace ravlin::fw::plugins {
namespace {

spdlog::logger& deep_link_log() { return log::logger("quillbox_lib::deep_link"); }

struct UriDeleter {
    void operator()(GUri* uri) const { g_uri_unref(uri); }
};
using UriPtr = std::unique_ptr<GUri, UriDeleter>;

UriPtr parse_uri(std::string_view url) {
    if (url.find('\0') != std::string_view::npos) {
        return nullptr;
    }
    return UriPtr(g_uri_parse(std::string(url).c_str(), G_URI_FLAGS_ENCODED, nullptr));
}

// The service's token-type prefix: four lower-case letters and an underscore.
bool has_token_prefix(std::string_view value) {
    return value.size() >= 5 && value[4] == '_' &&
           std::all_of(value.begin(), value.begin() + 4,
                       [](char c) { return c >= 'a' && c <= 'z'; });
}

}  // namespace

bool DeepLinkValues::is_sign_in() const {
    return (session && !session->empty()) || (code && !code->empty());
}

std::optional<DeepLinkValues> parse_deep_link(std::string_view url) {
    UriPtr uri = parse_uri(url);
    if (!uri) {
        return std::nullopt;
    }
    DeepLinkValues values;
    const char* query = g_uri_get_query(uri.get());
    if (query == nullptr) {
        return values;
    }
    std::optional<std::string> session;
    GUriParamsIter iter;
    g_uri_params_iter_init(&iter, query, -1, "&", G_URI_PARAMS_WWW_FORM);
    char* name = nullptr;
    char* value = nullptr;
    GError* error = nullptr;
    while (g_uri_params_iter_next(&iter, &name, &value, &error)) {
        std::string_view key(name);
        std::optional<std::string>* slot = key == "session" ? &session
                                           : key == "code"  ? &values.code
                                           : key == "email" ? &values.email
                                                            : nullptr;
        if (slot != nullptr && !*slot) {  // the first of repeated parameters counts
            *slot = std::string(value);
        }
        g_free(name);
        g_free(value);
    }
    if (error != nullptr) {
        // A bad escape makes the query unreadable: the link carries nothing.
        g_error_free(error);
        return DeepLinkValues{};
    }
    if (session) {
        std::string_view text(*session);
        if (has_token_prefix(text)) {
            text.remove_prefix(5);
        }
        if (!text.empty()) {
            values.session = std::string(text);
        }
    }
    return values;
}

bool is_our_link(std::string_view url) {
    if (url.empty() || url.size() > kMaxLinkBytes) {
        return false;
    }
    if (std::any_of(url.begin(), url.end(),
                    [](unsigned char c) { return c <= 0x20 || c == 0x7f; })) {
        return false;
    }
    UriPtr uri = parse_uri(url);
    if (!uri) {
        return false;
    }
    std::string_view scheme(g_uri_get_scheme(uri.get()));
    return scheme.size() == kDeepLinkScheme.size() &&
           std::equal(scheme.begin(), scheme.end(), kDeepLinkScheme.begin(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) == b;
           });
}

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

DeepLinkPlugin::DeepLinkPlugin(std::vector<std::string> start_links, Options options)
    : m_start_links(std::move(start_links)), m_options(std::move(options)) {}

void DeepLinkPlugin::handle(std::string_view command, const json::Value& /*args*/,
                            const Responder& responder) {
    if (command != "get_current") {
        responder(refuse(fmt::format("Command plugin:deep-link|{} not found", command)));
        return;
    }
    std::vector<std::string> links = filter(m_start_links);
    if (links.empty()) {
        responder(json::Value(nullptr));
        return;
    }
    json::Value list = json::Value::array();
    for (std::string& link : links) {
        list.push_back(std::move(link));
    }
    responder(std::move(list));
}

void DeepLinkPlugin::attach(Emitter emitter) {
    std::lock_guard lock(m_mutex);
    m_emitter = std::move(emitter);
    while (!m_held.empty()) {
        json::Value payload = std::move(m_held.front());
        m_held.pop_front();
        m_emitter(std::move(payload));
    }
}

void DeepLinkPlugin::detach() {
    std::lock_guard lock(m_mutex);
    m_emitter = nullptr;
}

void DeepLinkPlugin::deliver(std::vector<std::string> links) {
    std::vector<std::string> kept = filter(std::move(links));
    if (kept.empty()) {
        return;
    }
    json::Value payload = json::Value::array();
    for (std::string& link : kept) {
        payload.push_back(std::move(link));
    }
    std::lock_guard lock(m_mutex);
    if (m_emitter) {
        m_emitter(std::move(payload));
    } else if (m_held.size() < kMaxLinks) {
        m_held.push_back(std::move(payload));
    }
}

std::vector<std::string> DeepLinkPlugin::filter(std::vector<std::string> links) const {
    std::vector<std::string> kept;
    const bool signed_in = m_options.is_signed_in && m_options.is_signed_in();
    std::size_t dropped = 0;
    std::size_t ignored = 0;
    for (std::string& link : links) {
        if (kept.size() == kMaxLinks || !is_our_link(link)) {
            ++dropped;
            continue;
        }
        if (signed_in) {
            std::optional<DeepLinkValues> values = parse_deep_link(link);
            if (values && values->is_sign_in()) {
                ++ignored;
                continue;
            }
        }
        kept.push_back(std::move(link));
    }
    if (dropped > 0) {
        deep_link_log().warn("Dropped {} deep link(s) that are not well-formed links of our scheme",
                             dropped);
    }
    if (ignored > 0) {
        deep_link_log().info("Ignored {} sign-in deep link(s): already signed in", ignored);
    }
    return kept;
}

}  // namespace ravlin::fw::plugins
