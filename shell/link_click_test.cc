// Which clicks the view hands to the system browser.
#include <gtest/gtest.h>

#include "shell/permissions.h"

namespace ravlin::fw {
namespace {

TEST(LinkClickTest, OnlyNewWindowOrCtrlShiftPrimaryClicksOnLinksInScopeLeave) {
    // Each case starts from a primary-button link click that asks for a new window to an https
    // URL, which does leave the view, and changes one or two of its fields.
    const auto click = [](auto change) {
        LinkClick c{.link = true, .new_window = true, .button = 1, .url = "https://example.com/"};
        change(c);
        return c;
    };
    struct Case {
        const char* name{};
        LinkClick click;
        bool opens{};
    };
    // Ctrl or Shift alone works like a new window. Meta, Alt, any button but the primary one, a
    // navigation that is not a link, or a file, javascript or own-page URL keeps the click in the
    // view, even with new_window set.
    const Case cases[] = {
        {"target _blank", click([](LinkClick&) {}), true},
        {"ctrl", click([](LinkClick& c) { c.new_window = false, c.ctrl = true; }), true},
        {"shift", click([](LinkClick& c) { c.new_window = false, c.shift = true; }), true},
        {"mailto", click([](LinkClick& c) { c.url = "mailto:a@example.com"; }), true},
        {"tel", click([](LinkClick& c) { c.url = "tel:+4912345"; }), true},
        {"plain click", click([](LinkClick& c) { c.new_window = false; }), false},
        {"meta", click([](LinkClick& c) { c.meta = true; }), false},
        {"alt", click([](LinkClick& c) { c.alt = true; }), false},
        {"ctrl and alt",
         click([](LinkClick& c) { c.new_window = false, c.ctrl = true, c.alt = true; }), false},
        {"middle button", click([](LinkClick& c) { c.button = 2; }), false},
        {"secondary button", click([](LinkClick& c) { c.button = 3; }), false},
        {"not a link (window.open)", click([](LinkClick& c) { c.link = false; }), false},
        {"script navigation", click([](LinkClick& c) { c.link = false, c.button = 0; }), false},
        {"file url", click([](LinkClick& c) { c.url = "file:///etc/passwd"; }), false},
        {"javascript url", click([](LinkClick& c) { c.url = "javascript:alert(1)"; }), false},
        {"our own page", click([](LinkClick& c) { c.url = "app://localhost/index.html"; }), false},
    };
    // The case name is streamed into each failure so the failing row can be found.
    for (const auto& c : cases) EXPECT_EQ(opens_in_system_browser(c.click), c.opens) << c.name;
}

}  // namespace
}  // namespace ravlin::fw
