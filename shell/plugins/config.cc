/*
 * Builds the plugin settings tree from the compiled-in constants. The updater gets its endpoint
 * list, public key and Windows install mode, and deep-link gets the desktop schemes and an empty
 * mobile list. Each call returns a new value.
 */
#include "shell/plugins/config.h"

namespace ravlin::fw::plugins {

json::Value plugin_settings() {
    json::Value updater = json::Value::object();
    updater["endpoints"] = json::Value::array({std::string(kUpdaterEndpoint)});
    updater["pubkey"] = std::string(kUpdaterPubkey);
    updater["windows"] = json::Value{{"installMode", std::string(kUpdaterInstallMode)}};

    json::Value deep_link = json::Value::object();
    deep_link["desktop"] =
        json::Value{{"schemes", json::Value::array({std::string(kDeepLinkScheme)})}};
    deep_link["mobile"] = json::Value::array();

    json::Value settings = json::Value::object();
    settings["updater"] = std::move(updater);
    settings["deep-link"] = std::move(deep_link);
    return settings;
}

}  // namespace ravlin::fw::plugins
