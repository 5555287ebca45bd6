// The update manifest, one JSON object served at the configured endpoint:
//   {"version": "0.3.0", "notes": "...", "pub_date": "2026-12-01T12:00:00Z",
//    "platforms": {"linux-x86_64": {"url": "https://.../ravlin-recorder",
//                                   "signature": "<base64 of the minisign signature file>"}}}
// `notes` and `pub_date` are optional texts; other keys are ignored. The payload is the new
// executable itself.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "shell/plugins/updater/minisign.h"
#include "shell/plugins/updater/semver.h"

namespace ravlin::fw::plugins {

// The manifest's platform key of the running build; updates are published for Linux on x86-64
// only, so a build for anything else finds no entry.
#if defined(__linux__) && defined(__x86_64__)
inline constexpr std::string_view kUpdateTarget = "linux-x86_64";
#else
inline constexpr std::string_view kUpdateTarget = "";
#endif

struct Manifest {
    Semver version;
    std::string version_text;
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
    std::string url;
    std::string signature_text;
    minisign::Signature signature;
    json::Value raw;
};

// What URLs the updater may fetch: https, and, only when `allow_loopback_http` (a test seam),
// http to a loopback host.
bool update_url_allowed(std::string_view url, bool allow_loopback_http);

// Parses and checks a manifest: strict JSON, a semantic version, an allowed payload URL, a
// well-formed signature. The error never quotes the manifest.
std::expected<Manifest, std::string> parse_manifest(std::string_view text,
                                                    bool allow_loopback_http);

// True when the signature's trusted comment is exactly the manifest's version. Only a claim until
// the signature is verified (verify_payload, at download and install).
bool signed_for_manifest_version(const Manifest& manifest);

// The check's decision: the parsed manifest when it is signed with `key`'s id for the version it
// names, and that version is strictly newer than `current`; nullopt when it offers none (older or
// equal); an error when it is unusable. The payload's signature is verified at download and
// install.
std::expected<std::optional<Manifest>, std::string> accept_manifest(std::string_view text,
                                                                    const minisign::PublicKey& key,
                                                                    const Semver& current,
                                                                    bool allow_loopback_http);

}  // namespace ravlin::fw::plugins
