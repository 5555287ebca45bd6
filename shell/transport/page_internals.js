// The page side of the transport, injected before any page script; page_script.cc embeds it at
// build time without these comment lines and fills in the media server's port and secret and the
// service origin (empty for the page's built-in one).
// Replies are JSON texts of {ok, value|error}; a rejection carries the raw error value (an object
// or a string), never an Error instance.
(() => {
  if (window.__RAVLIN_INTERNALS__) return;
  const handler = window.webkit && window.webkit.messageHandlers &&
    window.webkit.messageHandlers.ravlin;
  const media = "http://127.0.0.1:@PORT@/@SECRET@/";
  const serviceOrigin = "@SERVICE_ORIGIN@" || null;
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
    value: Object.freeze({
      invoke,
      transformCallback,
      unregisterCallback,
      convertFileSrc,
      deliver,
      serviceOrigin,
    }),
    writable: false,
    configurable: false,
  });
})();
