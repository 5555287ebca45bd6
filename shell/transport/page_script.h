// Script texts the shell gives the page (docs/page-transport.md).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ravlin::fw {

// The user script injected before any page script: defines the frozen
// window.__RAVLIN_INTERNALS__ (invoke, transformCallback, unregisterCallback, convertFileSrc,
// deliver, serviceOrigin). `media_port` and `media_secret` make convertFileSrc's URLs;
// `service_origin` is the origin of the page's own account requests (null: the page's built-in
// one).
std::string internals_script(std::uint16_t media_port, std::string_view media_secret,
                             const std::optional<std::string>& service_origin = std::nullopt);

// One batch: "window.__RAVLIN_INTERNALS__.deliver([[id,payload],...]);". Each payload must be JSON
// that our writer produced; U+2028 and U+2029 are escaped for script.
std::string deliver_script(const std::vector<std::pair<std::uint32_t, std::string>>& batch);

// `json_text` with U+2028/U+2029 written as \u2028/\u2029 (valid in JSON strings, where alone
// they can occur, and safe in script source).
std::string escape_for_script(std::string_view json_text);

}  // namespace ravlin::fw
