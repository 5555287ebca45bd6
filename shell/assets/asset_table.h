// The front end embedded in the executable: one entry per file of the built front end, stored
// brotli-compressed (generated at build time by ravlin-asset-gen, see assets.cmake) and decoded
// only when the page asks for it. Also the two decoded RGBA icons of the configuration.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace ravlin::fw {

struct Asset {
    std::string_view path;                 // begins with "/"
    std::span<const std::uint8_t> stored;  // brotli stream
    std::size_t size = 0;                  // decoded size
    std::string_view sha256;               // of the decoded bytes, lower-case hex
};

struct RgbaImage {
    int width = 0;
    int height = 0;
    std::span<const std::uint8_t> pixels;  // width * height * 4 bytes, rows from the top
};

// The generated table, sorted by path (byte order).
std::span<const Asset> embedded_assets();
// The entry of `path` ("/index.html"), or nullptr.
const Asset* find_asset(std::string_view path);
// The decoded bytes; fails when the stream is damaged or decodes to another size.
std::expected<std::string, std::string> decode_asset(const Asset& asset);

// The default window icon (32 x 32) and the tray image (512 x 512).
RgbaImage window_icon();
RgbaImage tray_icon();

}  // namespace ravlin::fw
