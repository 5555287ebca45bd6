// Links clicked in the real window: which ones reach the system browser (a fake default handler
// for https and mailto in the private desktop), and that the view stays on our page.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "shell/testing/page_probes.h"
#include "tests/support/desktop.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace ravlin::fw::testing {
namespace {

using test::DesktopSession;
using test::WebDriver;

std::set<std::string> lines_of(const fs::path& file) {
    std::ifstream in(file);
    std::set<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.insert(line);
    return lines;
}

// A mouse click at the page's (x, y) with `button` (0 primary), `key` held if any. (The middle
// button is left to the unit table: WebKitWebDriver reports its clicks as primary ones.)
void click_at(WebDriver& driver, int x, int y, int button, const std::string& key) {
    json::Value keys = json::Value::array();
    if (!key.empty()) {
        keys.push_back({{"type", "keyDown"}, {"value", key}});
    } else {
        keys.push_back({{"type", "pause"}});
    }
    keys.push_back({{"type", "pause"}});
    keys.push_back({{"type", "pause"}});
    if (!key.empty()) {
        keys.push_back({{"type", "keyUp"}, {"value", key}});
    } else {
        keys.push_back({{"type", "pause"}});
    }
    json::Value pointer = json::Value::array();
    pointer.push_back({{"type", "pointerMove"}, {"origin", "viewport"}, {"x", x}, {"y", y}});
    pointer.push_back({{"type", "pointerDown"}, {"button", button}});
    pointer.push_back({{"type", "pointerUp"}, {"button", button}});
    pointer.push_back({{"type", "pause"}});
    json::Value actions = json::Value::array();
    actions.push_back({{"type", "key"}, {"id", "keyboard"}, {"actions", keys}});
    actions.push_back({{"type", "pointer"},
                       {"id", "mouse"},
                       {"parameters", {{"pointerType", "mouse"}}},
                       {"actions", pointer}});
    driver.post("/actions", {{"actions", actions}});
}

TEST(ExternalLinkTest, NewWindowAndCtrlShiftClicksInScopeOpenInTheSystemBrowserOnly) {
    DesktopSession desktop;
    const auto opened = desktop.root() / "opened.txt";
    desktop.install_fake_browser(opened);
    WebDriver driver(desktop, RAVLIN_RECORDER);
    ASSERT_TRUE(driver.ok());
    ASSERT_EQ(rendered_page(driver)["rendered"], true);

    struct Case {
        const char* href;
        bool blank;
        int button;
        std::string key;
        bool opens;
    };
    const std::string ctrl = "\xee\x80\x89";
    const std::string shift = "\xee\x80\x88";
    const std::string alt = "\xee\x80\x8a";
    const Case cases[] = {
        {"https://example.com/plain", false, 0, "", false},
        {"https://example.com/alt", true, 0, alt, false},
        {"file:///etc/hostname", true, 0, "", false},
        {"https://example.com/blank", true, 0, "", true},
        {"https://example.com/ctrl", false, 0, ctrl, true},
        {"https://example.com/shift", false, 0, shift, true},
        {"mailto:someone@example.com", true, 0, "", true},
    };
    std::string links;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        links += "<a href=\"" + std::string(cases[i].href) + "\"" +
                 (cases[i].blank ? " target=\"_blank\"" : "") +
                 " style=\"position:fixed;left:0;width:300px;height:30px;z-index:99999;"
                 "background:#fff;top:" +
                 std::to_string(40 * i) + "px\">link</a>";
    }
    driver.execute("document.body.insertAdjacentHTML('beforeend', '" + links + "');");

    std::set<std::string> expected;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        click_at(driver, 100, 40 * static_cast<int>(i) + 15, c.button, c.key);
        if (!c.opens) continue;
        expected.insert(c.href);
        // The handler runs as its own process: wait for its line.
        for (int wait = 0; wait < 200 && !lines_of(opened).contains(c.href); ++wait) {
            std::this_thread::sleep_for(50ms);
        }
        EXPECT_TRUE(lines_of(opened).contains(c.href)) << c.href;
    }
    // Every click that opens came after the ones that do not: those would be there by now.
    EXPECT_EQ(lines_of(opened), expected);
    const auto url = driver.get("/url");
    EXPECT_TRUE(url.is_string() && url.get<std::string>().starts_with("app://localhost/")) << url;
}

}  // namespace
}  // namespace ravlin::fw::testing
