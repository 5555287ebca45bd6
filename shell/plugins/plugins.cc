/*
 * Routes plugin invokes to the four plugins that Plugins owns, by the name between "plugin:" and
 * "|", and builds each plugin's options from one PluginsOptions. The deep-link plugin starts with
 * the links from the start-up command line and later receives handed-over links through
 * link_handler.
 */
#include "shell/plugins/plugins.h"

#include <fmt/format.h>

#include "common/version.h"
#include "shell/plugins/config.h"

namespace ravlin::fw::plugins {
namespace {

constexpr std::string_view kPrefix = "plugin:";

// "plugin:updater|check" → {"updater", "check"}.
std::pair<std::string_view, std::string_view> split_command(std::string_view command) {
    // Both malformed shapes yield two empty views, which handles rejects and handle answers as not
    // found.
    if (!command.starts_with(kPrefix)) {
        return {};
    }
    command.remove_prefix(kPrefix.size());
    std::size_t bar = command.find('|');
    if (bar == std::string_view::npos) {
        return {};
    }
    return {command.substr(0, bar), command.substr(bar + 1)};
}

std::vector<std::string> start_links(const StartupImage& image) {
    // The first argument is skipped; only the arguments after it are searched for links.
    if (image.arguments.size() <= 1) {
        return {};
    }
    return links_from_arguments(std::span(image.arguments).subspan(1));
}

UpdaterPlugin::Options updater_options(const PluginsOptions& options) {
    UpdaterPlugin::Options updater;
    // An empty endpoint or key falls back to the configured constant, so only tests need to set
    // them.
    updater.endpoint =
        options.updater_endpoint.empty() ? std::string(kUpdaterEndpoint) : options.updater_endpoint;
    updater.pubkey =
        options.updater_pubkey.empty() ? std::string(kUpdaterPubkey) : options.updater_pubkey;
    updater.current_version = kAppVersion;
    updater.executable = options.image.executable;
    updater.is_recording = options.is_recording;
    updater.channels = options.channels;
    updater.download_folder = options.updater_download_folder;
    updater.allow_loopback_http = options.updater_allow_loopback_http;
    return updater;
}

}  // namespace

Plugins::Plugins(const PluginsOptions& options)
    : m_deep_link(start_links(options.image), {.is_signed_in = options.is_signed_in,
                                               .is_sign_in_pending = options.is_sign_in_pending}),
      m_opener(options.opener),
      m_process(
          {.image = options.image, .is_recording = options.is_recording, .exec = options.exec}),
      m_updater(updater_options(options)) {}

bool Plugins::handles(std::string_view command) {
    auto [plugin, name] = split_command(command);
    // An empty command name is rejected, so "plugin:opener|" is not handled here.
    return !name.empty() && (plugin == "deep-link" || plugin == "opener" || plugin == "process" ||
                             plugin == "updater");
}

void Plugins::handle(std::string_view command, const json::Value& args, PluginResponder responder) {
    auto [plugin, name] = split_command(command);
    if (plugin == "deep-link") {
        m_deep_link.handle(name, args, responder);
    } else if (plugin == "opener") {
        m_opener.handle(name, args, responder);
    } else if (plugin == "process") {
        m_process.handle(name, args, responder);
    } else if (plugin == "updater") {
        // The updater takes the responder by move; this is the last use of it in handle.
        m_updater.handle(name, args, std::move(responder));
    } else {
        // A plugin outside the four is refused with the whole command text.
        responder(refuse(fmt::format("Command {} not found", command)));
    }
}

std::function<void(std::vector<std::string>)> Plugins::link_handler() {
    // The lambda captures this, so Plugins must outlive whatever calls the handler.
    return [this](std::vector<std::string> links) { m_deep_link.deliver(std::move(links)); };
}

}  // namespace ravlin::fw::plugins
