/*
 * Turns the manifest text into a decision. update_url_allowed screens every URL the updater
 * fetches. parse_manifest reads the JSON, requires a semantic version and a platform entry with an
 * allowed URL and a well-formed signature, and keeps the whole parsed value in raw.
 * accept_manifest then adds the checks that need the key and the running version: the signature's
 * key id, a trusted comment equal to the version text, and a strictly newer version.
 */
#include "shell/plugins/updater/manifest.h"

#include <algorithm>

#include "app/net/http_client.h"

namespace ravlin::fw::plugins {
namespace {

std::expected<Manifest, std::string> invalid(std::string_view why) {
    return std::unexpected(std::string("the update manifest is not valid: ") + std::string(why));
}

}  // namespace

bool update_url_allowed(std::string_view url, bool allow_loopback_http) {
    if (url.size() > 4096 ||
        std::ranges::any_of(url, [](unsigned char c) { return c <= 0x20 || c == 0x7f; })) {
        return false;
    }
    const auto parts = app::http::parse_url(url);
    // A URL carrying user info is refused whatever its scheme.
    if (!parts || parts->has_user) {
        return false;
    }
    if (parts->scheme == "https") {
        return true;
    }
    return allow_loopback_http && parts->scheme == "http" && app::http::is_loopback_host(*parts);
}

bool signed_for_manifest_version(const Manifest& manifest) {
    // An exact text compare: a comment of "v0.3.0" does not match a version of "0.3.0".
    return manifest.signature.trusted_comment == manifest.version_text;
}

std::expected<Manifest, std::string> parse_manifest(std::string_view text,
                                                    bool allow_loopback_http) {
    auto parsed = json::parse(text);
    if (!parsed) {
        return invalid(parsed.error().message);
    }
    if (!parsed->is_object()) {
        return invalid("not an object");
    }
    Manifest manifest;
    auto version = json::field<std::string>(*parsed, "version");
    if (!version) {
        return invalid(version.error().message);
    }
    auto semver = Semver::parse(*version);
    if (!semver) {
        return invalid("`version` is not a semantic version");
    }
    manifest.version = *semver;
    manifest.version_text = *version;
    // Both optional fields are read before either is checked; the first failing one, notes ahead
    // of pub_date, names the error.
    auto notes = json::optional_field<std::string>(*parsed, "notes");
    auto pub_date = json::optional_field<std::string>(*parsed, "pub_date");
    if (!notes || !pub_date) {
        return invalid(!notes ? notes.error().message : pub_date.error().message);
    }
    manifest.notes = *notes;
    manifest.pub_date = *pub_date;

    // Looked up only when present, so a missing key yields nullptr rather than an access to an
    // absent member.
    const json::Value* platforms =
        parsed->contains("platforms") ? &(*parsed)["platforms"] : nullptr;
    // On builds where kUpdateTarget is empty, every manifest stops here.
    if (kUpdateTarget.empty() || platforms == nullptr || !platforms->is_object() ||
        !platforms->contains(std::string(kUpdateTarget))) {
        return invalid("no entry for this platform");
    }
    const json::Value& entry = (*platforms)[std::string(kUpdateTarget)];
    if (!entry.is_object()) {
        return invalid("the platform entry is not an object");
    }
    auto url = json::field<std::string>(entry, "url");
    auto signature = json::field<std::string>(entry, "signature");
    if (!url || !signature) {
        return invalid(!url ? url.error().message : signature.error().message);
    }
    // The payload URL is screened here too, so a manifest cannot send the download to a plain-http
    // host.
    if (!update_url_allowed(*url, allow_loopback_http)) {
        return invalid("the payload URL is not https");
    }
    auto parsed_signature = minisign::parse_signature(*signature);
    if (!parsed_signature) {
        return invalid(parsed_signature.error().message);
    }
    manifest.url = *url;
    manifest.signature_text = *signature;
    manifest.signature = *parsed_signature;
    // Moved last, after every field has been copied out of the parsed value.
    manifest.raw = std::move(*parsed);
    return manifest;
}

std::expected<std::optional<Manifest>, std::string> accept_manifest(std::string_view text,
                                                                    const minisign::PublicKey& key,
                                                                    const Semver& current,
                                                                    bool allow_loopback_http) {
    auto manifest = parse_manifest(text, allow_loopback_http);
    if (!manifest) {
        return std::unexpected(manifest.error());
    }
    // Checked before the version claim, so a manifest signed with another key reports that,
    // whatever version it names.
    if (manifest->signature.key_id != key.key_id) {
        return std::unexpected(std::string("the update is signed with another key"));
    }
    // The manifest is not signed: its version counts only when the signature names it.
    if (!signed_for_manifest_version(*manifest)) {
        return std::unexpected(std::string("the update is not signed for the version offered"));
    }
    // Equal or older is not an error but an empty result: with 0.3.0 running, a manifest offering
    // 0.3.0 gives nullopt.
    if (!(manifest->version > current)) {
        return std::optional<Manifest>();
    }
    return std::optional<Manifest>(std::move(*manifest));
}

}  // namespace ravlin::fw::plugins
