/*
 * Serves the generated table: embedded_assets wraps the generated array, find_asset
 * binary-searches it by path, and decode_asset brotli-decodes one entry into a buffer of its
 * recorded size. The icon getters return the generated images as they are.
 */
#include "shell/assets/asset_table.h"

#include <brotli/decode.h>

#include <algorithm>

#include "shell/assets/generated_assets.h"

namespace ravlin::fw {

std::span<const Asset> embedded_assets() { return {generated::kAssets, generated::kAssetCount}; }

const Asset* find_asset(std::string_view path) {
    const auto assets = embedded_assets();
    // lower_bound needs the table sorted by path in byte order, which the generator sorts it into;
    // string_view compares byte by byte.
    const auto it = std::ranges::lower_bound(assets, path, {}, &Asset::path);
    return it != assets.end() && it->path == path ? &*it : nullptr;
}

std::expected<std::string, std::string> decode_asset(const Asset& asset) {
    // The buffer has exactly the recorded size, so a longer stream fails instead of overflowing;
    // `decoded` then holds the bytes written.
    std::string out(asset.size, '\0');
    std::size_t decoded = out.size();
    const auto result = BrotliDecoderDecompress(asset.stored.size(), asset.stored.data(), &decoded,
                                                reinterpret_cast<std::uint8_t*>(out.data()));
    // Both checks are needed: a stream that succeeds but decodes to fewer bytes than recorded is
    // also an error.
    if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded != asset.size) {
        return std::unexpected("damaged embedded asset " + std::string(asset.path));
    }
    return out;
}

RgbaImage window_icon() { return generated::kWindowIcon; }
RgbaImage tray_icon() { return generated::kTrayIcon; }

}  // namespace ravlin::fw
