/*
 * Builds the script text the page receives: the injected internals with their placeholders filled,
 * and the per-batch deliver call whose JSON payloads pass through escape_for_script.
 */
#include "shell/transport/page_script.h"

#include "common/json.h"

namespace ravlin::fw {
namespace {

// The page side of the transport (page_internals.js), as a raw string literal.
constexpr std::string_view kInternals =
#include "page_internals.js.inc"
    ;

void replace_all(std::string& text, std::string_view from, std::string_view to) {
    // Searching resumes past the inserted text, so a replacement that itself contains `from` is
    // not rescanned. With "@PORT@" and 43210, the next search starts just after "43210".
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

}  // namespace

std::string internals_script(std::uint16_t media_port, std::string_view media_secret,
                             const std::optional<std::string>& service_origin) {
    std::string script(kInternals);
    replace_all(script, "@PORT@", std::to_string(media_port));
    // The secret is hex digits only (MediaServer); the origin goes in escaped as in a JSON string.
    replace_all(script, "@SECRET@", media_secret);
    std::string origin;
    if (service_origin) {
        const std::string quoted = escape_for_script(json::compact(json::Value(*service_origin)));
        // Strips the outer quotes because the script already wraps the placeholder in quotes: a"b
        // becomes "a\"b" and then a\"b. With no origin the placeholder becomes empty.
        origin = quoted.substr(1, quoted.size() - 2);
    }
    replace_all(script, "@SERVICE_ORIGIN@", origin);
    return script;
}

std::string escape_for_script(std::string_view json_text) {
    std::string out;
    out.reserve(json_text.size());
    for (std::size_t i = 0; i < json_text.size(); ++i) {
        // U+2028 and U+2029 are E2 80 A8 and E2 80 A9 in UTF-8; the bounds test makes sure all
        // three bytes exist before reading them.
        if (json_text[i] == '\xe2' && i + 2 < json_text.size() && json_text[i + 1] == '\x80' &&
            (json_text[i + 2] == '\xa8' || json_text[i + 2] == '\xa9')) {
            out += json_text[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
            i += 2;
        } else {
            out += json_text[i];
        }
    }
    return out;
}

std::string deliver_script(const std::vector<std::pair<std::uint32_t, std::string>>& batch) {
    // Two entries, (5, {"x":1}) and (9, null), yield
    // window.__RAVLIN_INTERNALS__.deliver([[5,{"x":1}],[9,null]]);.
    std::string script = "window.__RAVLIN_INTERNALS__.deliver([";
    bool first = true;
    for (const auto& [id, payload] : batch) {
        if (!first) script += ',';
        first = false;
        script += '[';
        script += std::to_string(id);
        script += ',';
        script += escape_for_script(payload);
        script += ']';
    }
    script += "]);";
    return script;
}

}  // namespace ravlin::fw
