/*
 * Serves the opener plugin's two commands. `handle` checks the argument object, then either passes
 * a scoped URL through `open_url` to the backend's `launch_uri`, or turns existing absolute paths
 * into file URIs for the backend's `show_items`. The constructor fills any backend call left empty
 * with a GLib default: the desktop's default URI handler, or a blocking FileManager1.ShowItems
 * call on the session bus. Every outcome reaches the responder as null on success or as a refusal
 * string.
 */
#include "shell/plugins/opener/opener.h"

#include <gio/gio.h>

#include <filesystem>

#include "common/log.h"
#include "common/log_targets.h"
#include "shell/permissions.h"

namespace ravlin::fw::plugins {
namespace {

spdlog::logger& opener_log() { return log::logger(log::target::kOpener); }

// GLib calls can fail without setting an error, so a null error still yields a text.
std::string message_of(const GError* error) {
    return error != nullptr ? error->message : "unknown error";
}

std::expected<void, std::string> launch_default(const std::string& url) {
    g_autoptr(GError) error = nullptr;
    if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
        return std::unexpected(message_of(error));
    }
    return {};
}

std::expected<void, std::string> show_items_over_dbus(const std::vector<std::string>& uris) {
    g_autoptr(GError) error = nullptr;
    // g_autoptr releases the bus, and later the reply and the error, on every return path.
    g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus == nullptr) {
        return std::unexpected(message_of(error));
    }
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("as"));
    for (const std::string& uri : uris) {
        g_variant_builder_add(&builder, "s", uri.c_str());
    }
    // The call's parameters are the URI array and an empty startup id. It blocks for up to 5000
    // ms. g_variant_new consumes the builder, so the builder needs no separate clear.
    g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
        "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(ass)", &builder, ""), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (reply == nullptr) {
        return std::unexpected(message_of(error));
    }
    return {};
}

// The key named is always `url`, the only key the open_url branch checks.
std::string invalid_args(std::string_view command, std::string_view reason) {
    return fmt::format("invalid args `{}` for command `{}`: {}", "url", command, reason);
}

}  // namespace

OpenerPlugin::OpenerPlugin() : OpenerPlugin(Backend{}) {}

// Only empty members are replaced, so a test may inject one call and keep the platform default for
// the other.
OpenerPlugin::OpenerPlugin(Backend backend) : m_backend(std::move(backend)) {
    if (!m_backend.launch_uri) {
        m_backend.launch_uri = launch_default;
    }
    if (!m_backend.show_items) {
        m_backend.show_items = show_items_over_dbus;
    }
}

std::expected<void, std::string> OpenerPlugin::open_url(const std::string& url) {
    if (!opener_url_allowed(url)) {
        // The URL is not quoted: a page could put a credential in it.
        opener_log().warn("Refused to open a URL outside the opener scope");
        return std::unexpected("Not allowed to open this URL: it is outside the opener scope");
    }
    if (auto opened = m_backend.launch_uri(url); !opened) {
        return std::unexpected(fmt::format("Failed to open the URL: {}", opened.error()));
    }
    return {};
}

void OpenerPlugin::handle(std::string_view command, const json::Value& args,
                          const PluginResponder& responder) {
    if (command == "open_url") {
        if (!args.is_object() || !args.contains("url") || !args["url"].is_string()) {
            responder(refuse(invalid_args(command, "missing or non-text key `url`")));
            return;
        }
        // An explicit null `with` passes, so {"url": ..., "with": null} still opens the URL.
        if (args.contains("with") && !args["with"].is_null()) {
            responder(refuse("Opening a URL with a chosen program is not allowed"));
            return;
        }
        if (auto opened = open_url(args["url"].get<std::string>()); !opened) {
            responder(refuse(std::move(opened.error())));
            return;
        }
        responder(json::Value(nullptr));
        return;
    }
    if (command == "reveal_item_in_dir") {
        std::vector<std::string> paths;
        // A `paths` array wins over `path`. Any non-string element empties the list, which is then
        // refused below, so ["/tmp", 3] reveals nothing. When `paths` is present but not an array,
        // `path` is tried instead.
        if (args.is_object() && args.contains("paths") && args["paths"].is_array()) {
            for (const json::Value& item : args["paths"]) {
                if (!item.is_string()) {
                    paths.clear();
                    break;
                }
                paths.push_back(item.get<std::string>());
            }
        } else if (args.is_object() && args.contains("path") && args["path"].is_string()) {
            paths.push_back(args["path"].get<std::string>());
        }
        if (paths.empty()) {
            responder(refuse(fmt::format("invalid args `{}` for command `{}`: {}", "paths", command,
                                         "expected a list of absolute paths")));
            return;
        }
        std::vector<std::string> uris;
        for (const std::string& path : paths) {
            // The error_code overload keeps exists from throwing; an access error counts as a
            // missing path.
            std::error_code error;
            if (!std::filesystem::path(path).is_absolute() ||
                !std::filesystem::exists(path, error)) {
                responder(refuse("Cannot reveal a path that is not an existing absolute path"));
                return;
            }
            g_autofree char* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
            if (uri == nullptr) {
                responder(refuse("Cannot reveal a path that is not an existing absolute path"));
                return;
            }
            uris.emplace_back(uri);
        }
        if (auto shown = m_backend.show_items(uris); !shown) {
            responder(refuse(fmt::format("Failed to reveal the item: {}", shown.error())));
            return;
        }
        responder(json::Value(nullptr));
        return;
    }
    // Unknown names are refused with the full command name, e.g. "Command plugin:opener|open_path
    // not found".
    responder(refuse(fmt::format("Command plugin:opener|{} not found", command)));
}

}  // namespace ravlin::fw::plugins
