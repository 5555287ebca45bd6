#include "shell/transport/page_script.h"

namespace ravlin::fw {
namespace {

// The page side of the transport. Replies are JSON texts of {ok, value|error}; a rejection carries
// the raw error value (an object or a string), never an Error instance.
constexpr std::string_view kInternals = R"JS((() => {
  if (window.__RAVLIN_INTERNALS__) return;
  const handler = window.webkit && window.webkit.messageHandlers &&
    window.webkit.messageHandlers.ravlin;
  const media = "http://127.0.0.1:@PORT@/@SECRET@/";
  const callbacks = new Map();
  const randomId = () => crypto.getRandomValues(new Uint32Array(1))[0];
  function transformCallback(fn, once = false) {
    let id = randomId();
    while (callbacks.has(id)) id = randomId();
    callbacks.set(id, { fn, once });
    return id;
  }
  function unregisterCallback(id) {
    callbacks.delete(id);
  }
  function invoke(cmd, args = {}) {
    let text;
    try {
      text = JSON.stringify({ cmd, args });
    } catch (e) {
      return Promise.reject(String(e));
    }
    if (!handler) return Promise.reject("native bridge unavailable");
    return handler.postMessage(text).then((reply) => {
      const envelope = JSON.parse(reply);
      if (envelope.ok) return envelope.value;
      throw envelope.error;
    }, (e) => {
      throw String(e && e.message !== undefined ? e.message : e);
    });
  }
  function convertFileSrc(path, protocol = "asset") {
    return media + encodeURIComponent(path);
  }
  function deliver(batch) {
    for (const [id, payload] of batch) {
      const entry = callbacks.get(id);
      if (!entry) continue;
      if (entry.once) callbacks.delete(id);
      try {
        entry.fn(payload);
      } catch (e) {
        console.error(e);
      }
    }
  }
  Object.defineProperty(window, "__RAVLIN_INTERNALS__", {
    value: Object.freeze({ invoke, transformCallback, unregisterCallback, convertFileSrc, deliver }),
    writable: false,
    configurable: false,
  });
})();
)JS";

void replace_all(std::string& text, std::string_view from, std::string_view to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

}  // namespace

std::string internals_script(std::uint16_t media_port, std::string_view media_secret) {
    std::string script(kInternals);
    replace_all(script, "@PORT@", std::to_string(media_port));
    // The secret is hex digits only (MediaServer); nothing else is spliced in.
    replace_all(script, "@SECRET@", media_secret);
    return script;
}

std::string escape_for_script(std::string_view json_text) {
    std::string out;
    out.reserve(json_text.size());
    for (std::size_t i = 0; i < json_text.size(); ++i) {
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
