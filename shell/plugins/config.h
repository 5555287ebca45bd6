// The plugin settings of the compiled-in configuration: the updater's manifest endpoint and public
// key, and the deep-link scheme. Constants; nothing reads or writes them at run time.
//
// The public key is the project's own minisign key (base64 of the minisign public-key file); its
// secret half is kept outside the repository by the release manager.
#pragma once

#include <string_view>

#include "shell/config.h"

namespace ravlin::fw::plugins {

inline constexpr std::string_view kUpdaterEndpoint =
    "https://ravlin.app/downloads/recorder/latest.json";
inline constexpr std::string_view kUpdaterPubkey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgNUMyRkNBMDgwMzQzNTRDOApSV1RJVkVNRENNb3ZY"
    "RnZvWi8vbWt1UDVDRkd4bzkyWEZxNXFHT012SlRZT0xwa2VOS28vZlA0aQo=";

// The application's identity, kept once in shell/config.h.
using config::kDeepLinkScheme;
using config::kIdentifier;
using config::kProductName;
// The service's token-type prefix of machine-session ids in sign-in links (the page's
// SESSION_TOKEN_PREFIX).
inline constexpr std::string_view kSessionTokenPrefix = "msid_";

}  // namespace ravlin::fw::plugins
