// What the smoke tests ask of the page through WebDriver scripts.
#pragma once

#include <string>

#include "tests/support/desktop.h"

namespace ravlin::fw::testing {

// The page-side call of one invoke, answered as {ok, value|error, isError}.
inline std::string invoke_script(const std::string& cmd, const std::string& args_js) {
    return "const done = arguments[arguments.length - 1];"
           "window.__RAVLIN_INTERNALS__.invoke(" +
           cmd + ", " + args_js +
           ").then("
           "v => done({ok: true, value: v}),"
           "e => done({ok: false, error: e, isError: e instanceof Error}));";
}

// Waits (at most 15 s) until the page has rendered into its root element and set its dark
// theme; the page's state then.
inline json::Value rendered_page(test::WebDriver& driver) {
    return driver.execute_async(R"JS(
        const done = arguments[arguments.length - 1];
        const started = Date.now();
        const check = () => {
          const root = document.getElementById('root');
          const rendered = root && root.childElementCount > 0;
          const dark = document.documentElement.classList.contains('dark');
          if ((rendered && dark) || Date.now() - started > 15000) {
            return done({
              rendered,
              href: location.href, title: document.title, secure: window.isSecureContext,
              frozen: Object.isFrozen(window.__RAVLIN_INTERNALS__),
              dark: document.documentElement.classList.contains('dark'),
              icon: [...document.querySelectorAll('link[rel="icon"]')]
                .map((e) => [e.type, e.getAttribute('href')]),
              resources: [...document.querySelectorAll('script[src], link[href]')]
                .map((e) => e.src || e.href),
              loaded: performance.getEntriesByType('resource').map((e) => e.name),
            });
          }
          setTimeout(check, 20);
        };
        check();
    )JS");
}

}  // namespace ravlin::fw::testing
