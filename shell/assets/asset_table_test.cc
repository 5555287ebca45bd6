/*
 * Checks the embedded table against the generator's manifest and the front-end files on disk. It
 * also checks that a damaged stream fails to decode, the icon sizes and the extension-to-type
 * mapping. Finally it runs the generator twice and expects identical outputs matching the built
 * manifest. Input paths come from the build as RAVLIN_* macros.
 */
#include "shell/assets/asset_table.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "shell/assets/mime.h"
#include "tests/support/program.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace ravlin::fw {
namespace {

using ravlin::test::read_file;

// Copies the glib string into the result and frees it right after.
std::string sha256(const std::string& data) {
    gchar* hex = g_compute_checksum_for_data(
        G_CHECKSUM_SHA256, reinterpret_cast<const guchar*>(data.data()), data.size());
    std::string out(hex);
    g_free(hex);
    return out;
}

TEST(AssetTableTest, EveryEntryDecodesToItsFileAndManifestLine) {
    std::istringstream manifest(read_file(RAVLIN_ASSET_MANIFEST));
    std::string line;
    std::size_t lines = 0;
    // Each manifest line is path, decoded size, stored size and hash, tab-separated; operator>>
    // splits on the tabs, so paths must not contain whitespace.
    while (std::getline(manifest, line)) {
        ++lines;
        std::istringstream fields(line);
        std::string path;
        std::string hash;
        std::size_t size = 0;
        std::size_t stored = 0;
        fields >> path >> size >> stored >> hash;
        const Asset* asset = find_asset(path);
        ASSERT_NE(asset, nullptr) << path;
        EXPECT_EQ(asset->size, size);
        EXPECT_EQ(asset->stored.size(), stored);
        EXPECT_EQ(asset->sha256, hash);
        const auto bytes = decode_asset(*asset);
        ASSERT_TRUE(bytes.has_value()) << path;
        EXPECT_EQ(sha256(*bytes), hash) << path;
        // path.substr(1) drops the leading '/' so the path joins under the front-end folder
        // instead of replacing it.
        EXPECT_EQ(*bytes, read_file(fs::path(RAVLIN_FRONTEND_DIR) / path.substr(1))) << path;
    }
    // Equal counts plus a successful lookup per line mean every table entry is listed, as long as
    // the manifest has no duplicate lines.
    EXPECT_EQ(lines, embedded_assets().size());
    ASSERT_NE(find_asset("/index.html"), nullptr);
    EXPECT_EQ(find_asset("/missing.html"), nullptr);
    // Lookups are exact: a path without its leading slash has no entry.
    EXPECT_EQ(find_asset("index.html"), nullptr);
}

TEST(AssetTableTest, DamagedStreamIsAnErrorNotGarbage) {
    const Asset* real = find_asset("/index.html");
    ASSERT_NE(real, nullptr);
    std::vector<std::uint8_t> broken(real->stored.begin(), real->stored.end());
    // Half the stream, so the decoder runs out of input before producing asset.size bytes.
    broken.resize(broken.size() / 2);
    Asset asset = *real;
    // The copy keeps path and size; only `stored` points at the shortened bytes, which outlive the
    // call.
    asset.stored = broken;
    EXPECT_FALSE(decode_asset(asset).has_value());
}

TEST(AssetTableTest, IconsAreDecodedRgbaOfTheirSizes) {
    const auto window = window_icon();
    EXPECT_EQ(window.width, 32);
    EXPECT_EQ(window.height, 32);
    // 32 * 32 pixels * 4 bytes = 4096, and 512 * 512 * 4 = 1048576 for the tray image.
    EXPECT_EQ(window.pixels.size(), 4096u);
    const auto tray = tray_icon();
    EXPECT_EQ(tray.width, 512);
    EXPECT_EQ(tray.height, 512);
    EXPECT_EQ(tray.pixels.size(), 1048576u);
}

TEST(AssetTableTest, GeneratorIsReproducibleByteForByte) {
    const ravlin::test::TempDir dir("ravlin-assetgen");
    std::string outputs[2][3];
    // Two runs into separate folders with the same inputs; the last argument fixes the .bin name
    // written into the .cc, so it does not depend on each run's output folder.
    for (int run = 0; run < 2; ++run) {
        const fs::path out = dir / std::to_string(run);
        fs::create_directories(out);
        const auto generated = ravlin::test::run_program(
            {RAVLIN_ASSET_GEN, RAVLIN_FRONTEND_DIR, std::string(RAVLIN_ICON_DIR) + "/32x32.png",
             std::string(RAVLIN_ICON_DIR) + "/icon.png", (out / "a.cc").string(),
             (out / "a.bin").string(), (out / "a.manifest").string(), "assets.bin"},
            std::chrono::seconds(60));
        ASSERT_EQ(generated.exit_code, 0) << generated.error_output;
        outputs[run][0] = read_file(out / "a.cc");
        outputs[run][1] = read_file(out / "a.bin");
        outputs[run][2] = read_file(out / "a.manifest");
    }
    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(outputs[0][i].empty());
        EXPECT_EQ(outputs[0][i], outputs[1][i]) << "output " << i;
    }
    // The first run's manifest must also equal the one the build produced, so the table under test
    // came from the same front end.
    EXPECT_EQ(outputs[0][2], read_file(RAVLIN_ASSET_MANIFEST));
}

TEST(MimeTest, ContentTypeByExtension) {
    // Extensions are matched case-insensitively and only after the last '/': "/dir.v1/file" has
    // none, and "/archive.tar.gz" is typed by "gz", which the table lacks.
    const std::pair<const char*, const char*> cases[] = {
        {"/index.html", "text/html; charset=utf-8"},
        {"/assets/index-B1qVbw8B.js", "text/javascript; charset=utf-8"},
        {"/assets/index.CSS", "text/css; charset=utf-8"},
        {"/logo-dark.png", "image/png"},
        {"/logo-icon.svg", "image/svg+xml"},
        {"/x/session_1.mp3", "audio/mpeg"},
        {"/fonts/a.woff2", "font/woff2"},
        {"/README", "application/octet-stream"},
        {"/dir.v1/file", "application/octet-stream"},
        {"/archive.tar.gz", "application/octet-stream"},
    };
    for (const auto& [path, type] : cases) EXPECT_EQ(content_type(path), type) << path;
}

}  // namespace
}  // namespace ravlin::fw
