#include "shell/plugins/updater/manifest.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>

namespace ravlin::fw::plugins {
namespace {

struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

std::optional<std::string> url_part(CURLU* url, CURLUPart part) {
    char* value = nullptr;
    if (curl_url_get(url, part, &value, 0) != CURLUE_OK || value == nullptr) {
        return std::nullopt;
    }
    std::string text(value);
    curl_free(value);
    return text;
}

bool is_loopback(std::string host) {
    std::transform(host.begin(), host.end(), host.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return host == "localhost" || host == "[::1]" || host == "::1" || host.starts_with("127.");
}

std::expected<Manifest, std::string> invalid(std::string_view why) {
    return std::unexpected(std::string("the update manifest is not valid: ") + std::string(why));
}

}  // namespace

bool update_url_allowed(std::string_view url, bool allow_loopback_http) {
    if (url.size() > 4096 || std::any_of(url.begin(), url.end(),
                                         [](unsigned char c) { return c <= 0x20 || c == 0x7f; })) {
        return false;
    }
    std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
    if (!parsed ||
        curl_url_set(parsed.get(), CURLUPART_URL, std::string(url).c_str(), 0) != CURLUE_OK) {
        return false;
    }
    auto scheme = url_part(parsed.get(), CURLUPART_SCHEME);
    auto host = url_part(parsed.get(), CURLUPART_HOST);
    if (!scheme || !host || host->empty() || url_part(parsed.get(), CURLUPART_USER)) {
        return false;
    }
    if (*scheme == "https") {
        return true;
    }
    return allow_loopback_http && *scheme == "http" && is_loopback(*host);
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
    auto notes = json::optional_field<std::string>(*parsed, "notes");
    auto pub_date = json::optional_field<std::string>(*parsed, "pub_date");
    if (!notes || !pub_date) {
        return invalid(!notes ? notes.error().message : pub_date.error().message);
    }
    manifest.notes = *notes;
    manifest.pub_date = *pub_date;

    const json::Value* platforms =
        parsed->contains("platforms") ? &(*parsed)["platforms"] : nullptr;
    if (platforms == nullptr || !platforms->is_object() ||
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
    if (manifest->signature.key_id != key.key_id) {
        return std::unexpected(std::string("the update is signed with another key"));
    }
    if (!(manifest->version > current)) {
        return std::optional<Manifest>();
    }
    return std::optional<Manifest>(std::move(*manifest));
}

}  // namespace ravlin::fw::plugins
