/*
 * Checks AssetScope::resolve against a real temporary tree: which paths it admits, how percent
 * escapes are decoded, and how the roots behave when folders are swapped before or after the scope
 * is made. The fixture builds a data folder with a capture file, the sign-in file, settings, the
 * upload store and web view data, plus symlinks leading out of and into the scope. The roots test
 * also opens every file that is admitted.
 */
#include "shell/media/asset_scope.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace ravlin::fw {
namespace {

class AssetScopeTest : public ::testing::Test {
  protected:
    // The data folder itself is no root; only its captures folder is. So settings.json is out of
    // scope without being denied.
    void SetUp() override {
        m_root = m_temp.path();
        data = m_root / "data";
        app_data = m_root / "app.ravlin.recorder";
        session = data / "captures" / "0f8fad5b-d9cb-469f-a165-70867728950e" /
                  "session_0f8fad5b-d9cb-469f-a165-70867728950e.mp3";
        fs::create_directories(session.parent_path());
        fs::create_directories(app_data / "cache");
        fs::create_directories(data / "upload_queue");
        fs::create_directories(app_data / "webview" / "localstorage");
        touch(session);
        touch(app_data / "cache" / "note.txt");
        touch(data / "auth.json");
        touch(data / "settings.json");
        touch(data / "upload_queue" / "store.db");
        touch(app_data / "webview" / "cookies.sqlite");
        touch(app_data / "webview" / "localstorage" / "app_localhost_0.localstorage");
        // link-out sits under a root but leads to the sign-in file; link-in.mp3 leads from the app
        // folder into captures; link-cookies leads into the denied webview folder.
        fs::create_symlink(data / "auth.json", data / "captures" / "link-out");
        fs::create_symlink(session, app_data / "link-in.mp3");
        fs::create_symlink(app_data / "webview" / "cookies.sqlite", app_data / "link-cookies");
    }

    static void touch(const fs::path& path) { std::ofstream(path) << "x"; }

    [[nodiscard]] AssetScope scope() const { return AssetScope::for_data_folders(data, app_data); }

    test::TempDir m_temp{"ravlin-scope"};
    fs::path m_root, data, app_data, session;
};

TEST_F(AssetScopeTest, ServesSessionFilesAndAppDataOnly) {
    const auto s = scope();
    struct Case {
        std::string encoded;
        bool served;
    };
    const std::string d = data.string();
    // resolve() canonicalizes before it checks anything. So "../", whether written out or as
    // "..%2F", ends at data/auth.json outside both roots, and cache/.. ends in the denied webview
    // folder. %00 decodes to NUL, "%4" lacks its second hex digit, and "%zz" has no hex digit, so
    // each of them is refused.
    const Case cases[] = {
        {session.string(), true},
        {(app_data / "cache" / "note.txt").string(), true},
        {(app_data / "link-in.mp3").string(), true},  // a symlink that stays inside
        {"/etc/passwd", false},
        {d + "/captures/../auth.json", false},
        {d + "/captures/..%2Fauth.json", false},
        {d + "/captures/link-out", false},
        {d + "/settings.json", false},
        {d + "/upload_queue/store.db", false},
        {(app_data / "webview" / "cookies.sqlite").string(), false},  // the web view's data
        {(app_data / "webview" / "localstorage" / "app_localhost_0.localstorage").string(), false},
        {(app_data / "cache" / ".." / "webview" / "cookies.sqlite").string(), false},
        {(app_data / "link-cookies").string(), false},
        {session.string() + "%00.mp3", false},
        {"captures/x.mp3", false},
        {(data / "captures").string(), false},  // a folder
        {d + "/captures/missing.mp3", false},
        {d + "/captures/%zz", false},
        {d + "/captures/%4", false},
    };
    for (const auto& c : cases) {
        const auto result = s.resolve(c.encoded);
        EXPECT_EQ(result.has_value(), c.served) << c.encoded;
    }
}

TEST_F(AssetScopeTest, DecodesPercentEscapesOnce) {
    const auto s = scope();
    std::string encoded;
    // Every separator is encoded as %2F, and one decoding pass restores the absolute path.
    for (char c : session.string()) encoded += c == '/' ? std::string("%2F") : std::string(1, c);
    const auto result = s.resolve(encoded);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->path, fs::canonical(session));
    // "%252F" decodes to "%2F" once, which is no separator: not a file.
    std::string twice;
    for (char c : session.string()) twice += c == '/' ? std::string("%252F") : std::string(1, c);
    // After one pass the text begins with "%" rather than "/", so it is refused as not absolute.
    EXPECT_FALSE(s.resolve(twice).has_value());
}

TEST(AssetScopeRootsTest, RootsAreFixedWhenTheScopeIsMadeAndASymlinkRootServesNothing) {
    using Change = std::function<void(const fs::path& dir)>;
    struct Request {
        const char* path;  // below the temporary folder, or absolute
        bool served;
    };
    struct Case {
        const char* name;
        Change before;  // before the scope is made
        Change after;   // after it is made
        std::vector<Request> requests;
    };
    // Moves the real captures folder aside and puts a symlink to target in its place; a relative
    // target is taken below the temporary folder.
    const auto swap_captures_for = [](const fs::path& target) {
        return [target](const fs::path& dir) {
            fs::rename(dir / "data" / "captures", dir / "data" / "captures.old");
            fs::create_symlink(target.is_absolute() ? target : dir / target,
                               dir / "data" / "captures");
        };
    };
    const Change nothing = [](const fs::path&) {};
    // A root fixed at construction stays where it was, so a later symlink in its place leads the
    // canonical file outside every root. A root that is a symlink at start is dropped, while app
    // still serves. A missing root is fixed as written, so a real folder made there later serves
    // and a later symlink does not.
    const Case cases[] = {
        {"captures replaced by a symlink to / after start",
         nothing,
         swap_captures_for("/"),
         {{"data/captures/etc/passwd", false}, {"/etc/passwd", false}}},
        {"captures replaced by a symlink to a folder outside after start",
         nothing,
         swap_captures_for("outside"),
         {{"data/captures/s/a.mp3", false}, {"outside/s/a.mp3", false}}},
        {"captures a symlink at start",
         swap_captures_for("outside"),
         nothing,
         {{"data/captures/s/a.mp3", false}, {"outside/s/a.mp3", false}, {"app/a.mp3", true}}},
        {"captures made after start",
         [](const fs::path& dir) { fs::remove_all(dir / "data" / "captures"); },
         [](const fs::path& dir) {
             fs::create_directories(dir / "data" / "captures" / "s");
             test::write_file(dir / "data" / "captures" / "s" / "a.mp3", "late");
         },
         {{"data/captures/s/a.mp3", true}}},
        {"captures made after start as a symlink to /",
         [](const fs::path& dir) { fs::remove_all(dir / "data" / "captures"); },
         [](const fs::path& dir) { fs::create_symlink("/", dir / "data" / "captures"); },
         {{"data/captures/etc/passwd", false}}},
        {"nothing changed", nothing, nothing,
         {{"data/captures/s/a.mp3", true}, {"app/a.mp3", true}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir temp("ravlin-scope-roots");
        const fs::path dir = temp.path();
        for (const auto* folder : {"data/captures/s", "outside/s", "app"}) {
            fs::create_directories(dir / folder);
        }
        test::write_file(dir / "data" / "captures" / "s" / "a.mp3", "session");
        test::write_file(dir / "outside" / "s" / "a.mp3", "outside");
        test::write_file(dir / "app" / "a.mp3", "app");
        c.before(dir);
        // Made between the before and after steps, so each case checks a scope fixed on the tree
        // as it stood first.
        const auto scope = AssetScope::for_data_folders(dir / "data", dir / "app");
        c.after(dir);
        for (const auto& r : c.requests) {
            // Absolute paths such as /etc/passwd are used as they are; the others are joined to
            // the temporary folder.
            const fs::path path = fs::path(r.path).is_absolute() ? fs::path(r.path) : dir / r.path;
            const auto resolved = scope.resolve(path.string());
            EXPECT_EQ(resolved.has_value(), r.served) << r.path;
            if (!resolved) continue;
            // Every file that resolve() admits must also open, so resolve() and open() agree on
            // the roots.
            const auto fd = AssetScope::open(*resolved);
            EXPECT_TRUE(fd.has_value()) << r.path;
            if (fd) ::close(*fd);
        }
    }
}

}  // namespace
}  // namespace ravlin::fw
