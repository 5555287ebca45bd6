// The built front end in the real window: served from the embedded assets, its dark theme, and
// its own calls answered by the real application state.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <sstream>

#include "shell/testing/page_probes.h"
#include "tests/support/desktop.h"

namespace fs = std::filesystem;

namespace ravlin::fw::testing {
namespace {

using test::DesktopSession;
using test::WebDriver;

// The paths of the build's asset manifest ("<path>\t<size>\t<stored>\t<sha256>" lines).
std::vector<std::string> manifest_paths() {
    std::ifstream in(RAVLIN_ASSET_MANIFEST);
    std::vector<std::string> paths;
    std::string line;
    while (std::getline(in, line)) paths.push_back(line.substr(0, line.find('\t')));
    return paths;
}

TEST(ShellPageTest, WindowShowsTheBuiltPageFromTheEmbeddedAssetsAtItsSize) {
    DesktopSession desktop;
    WebDriver driver(desktop, RAVLIN_RECORDER);
    ASSERT_TRUE(driver.ok());
    const auto rect = driver.get("/window/rect");
    EXPECT_EQ(rect["width"], 400) << rect;
    EXPECT_EQ(rect["height"], 600) << rect;
    const auto page = rendered_page(driver);
    ASSERT_TRUE(page.contains("href")) << page;
    EXPECT_EQ(page["rendered"], true);
    EXPECT_EQ(page["href"], "app://localhost/index.html");
    EXPECT_EQ(page["title"], "Ravlin Audio Recorder");
    EXPECT_EQ(page["icon"], nlohmann::json::parse(R"([["image/svg+xml", "/logo-icon.svg"]])"));
    EXPECT_EQ(page["secure"], true);
    EXPECT_EQ(page["frozen"], true);
    EXPECT_EQ(page["dark"], true);

    // Every script, style sheet and icon of the document, and everything it fetched from our
    // scheme, is an entry of the build's asset table; the page's script among them.
    const auto paths = manifest_paths();
    ASSERT_FALSE(paths.empty());
    const std::string origin = "app://localhost";
    bool script = false;
    for (const auto& list : {page["resources"], page["loaded"]}) {
        for (const auto& url : list) {
            const auto text = url.get<std::string>();
            if (!text.starts_with(origin)) {
                EXPECT_TRUE(text.starts_with("data:")) << text;
                continue;
            }
            const auto path = text.substr(origin.size());
            EXPECT_NE(std::ranges::find(paths, path), paths.end()) << path;
            script = script || (path.starts_with("/assets/") && path.ends_with(".js"));
        }
    }
    EXPECT_TRUE(script) << page;

    // Navigation away from our page does nothing.
    driver.execute("location.href = 'https://example.com/'; return null;");
    EXPECT_EQ(driver.execute("return location.href;"), "app://localhost/index.html");
}

TEST(ShellPageTest, ThePagesOwnCallsReachTheRealStateThroughItsBridge) {
    DesktopSession desktop;
    WebDriver driver(desktop, RAVLIN_RECORDER);
    ASSERT_TRUE(driver.ok());
    // The page asks the state whether someone is signed in; its sign-in screen leaves the
    // spinner only with the answer.
    const auto screen = driver.execute_async(R"JS(
        const done = arguments[arguments.length - 1];
        const started = Date.now();
        const check = () => {
          const button = document.querySelector('[data-testid="connect-button"]');
          if (button) return done({disabled: button.disabled, text: button.textContent});
          if (Date.now() - started > 15000) return done({timeout: document.body.innerHTML});
          setTimeout(check, 20);
        };
        check();
    )JS");
    ASSERT_TRUE(screen.contains("disabled")) << screen;
    EXPECT_EQ(screen["disabled"], false);
    EXPECT_FALSE(screen["text"].get<std::string>().empty());

    // The page's invoke entry point, as its bridge calls it: the state saves the change.
    const auto updated = driver.execute_async(
        invoke_script("'update_settings'", "{partial: {upload: {backup_retention_hours: 48}}}"));
    ASSERT_EQ(updated["ok"], true) << updated;
    EXPECT_EQ(updated["value"]["upload"]["backup_retention_hours"], 48) << updated;
    std::optional<json::Value> saved;
    for (const auto& entry : fs::recursive_directory_iterator(desktop.root() / "data")) {
        if (entry.path().filename() != "settings.json") continue;
        std::ifstream in(entry.path());
        std::stringstream text;
        text << in.rdbuf();
        if (auto parsed = json::parse(text.str())) saved = std::move(*parsed);
    }
    ASSERT_TRUE(saved.has_value());
    EXPECT_EQ((*saved)["upload"]["backup_retention_hours"], 48) << *saved;
    const auto again = driver.execute_async(invoke_script("'get_settings'", "{}"));
    EXPECT_EQ(again["value"]["upload"]["backup_retention_hours"], 48) << again;
}

}  // namespace
}  // namespace ravlin::fw::testing
