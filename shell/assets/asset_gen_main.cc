// ravlin-asset-gen: turns the built front end into the embedded asset table.
//
//   ravlin-asset-gen <front-end folder> <window icon .png> <tray icon .png>
//                    <out .cc> <out .bin> <out manifest> [<.bin path named in the .cc>]
//
// Every regular file below the folder becomes one entry (path from the folder's root, byte order),
// brotli-compressed at quality 11 with a 22-bit window; the icons are decoded to raw RGBA. The
// compressed bytes and pixels go into the .bin, which the .cc pulls in with .incbin (a large array
// initialiser would cost the compiler minutes); the manifest lists path, size, stored size and
// SHA-256 per entry for the tests. The output depends only on the input bytes and names, so two
// runs give the same files byte for byte.
#include <brotli/encode.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Entry {
    std::string path;
    std::string data;
    std::string stored;
    std::string sha256;
    std::size_t offset = 0;
};

struct Icon {
    int width = 0;
    int height = 0;
    std::string rgba;
    std::size_t offset = 0;
};

[[noreturn]] void die(const std::string& message) {
    std::cerr << "ravlin-asset-gen: " << message << "\n";
    std::exit(1);
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) die("cannot read " + path.string());
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void write_if_changed(const fs::path& path, const std::string& bytes) {
    std::error_code error;
    if (fs::exists(path, error) && read_file(path) == bytes) return;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) die("cannot write " + path.string());
}

std::string compress(const std::string& data) {
    std::string out(BrotliEncoderMaxCompressedSize(data.size()) + 16, '\0');
    std::size_t size = out.size();
    if (!BrotliEncoderCompress(11, 22, BROTLI_MODE_GENERIC, data.size(),
                               reinterpret_cast<const std::uint8_t*>(data.data()), &size,
                               reinterpret_cast<std::uint8_t*>(out.data()))) {
        die("brotli failed");
    }
    out.resize(size);
    return out;
}

std::string sha256_hex(const std::string& data) {
    g_autofree gchar* hex = g_compute_checksum_for_data(
        G_CHECKSUM_SHA256, reinterpret_cast<const guchar*>(data.data()), data.size());
    return hex;
}

Icon load_icon(const fs::path& path) {
    g_autoptr(GError) error = nullptr;
    g_autoptr(GdkPixbuf) pixbuf = gdk_pixbuf_new_from_file(path.c_str(), &error);
    if (!pixbuf) die("cannot decode " + path.string() + ": " + error->message);
    g_autoptr(GdkPixbuf) rgba = gdk_pixbuf_get_has_alpha(pixbuf)
                                    ? GDK_PIXBUF(g_object_ref(pixbuf))
                                    : gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0);
    Icon icon;
    icon.width = gdk_pixbuf_get_width(rgba);
    icon.height = gdk_pixbuf_get_height(rgba);
    const int stride = gdk_pixbuf_get_rowstride(rgba);
    const guchar* pixels = gdk_pixbuf_read_pixels(rgba);
    for (int y = 0; y < icon.height; ++y) {
        icon.rgba.append(
            reinterpret_cast<const char*>(pixels + static_cast<std::ptrdiff_t>(y) * stride),
            static_cast<std::size_t>(icon.width) * 4);
    }
    return icon;
}

// A C++ string literal of `text` (paths are plain ASCII here, but escape to be safe).
std::string literal(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\%03o", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 7 && argc != 8) {
        die("usage: <folder> <window icon> <tray icon> <out.cc> <out.bin> <manifest> [bin name]");
    }
    const fs::path root = argv[1];
    const fs::path bin_path = argv[5];
    const std::string bin_name = argc == 8 ? argv[7] : fs::absolute(bin_path).string();

    std::vector<Entry> entries;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(root, error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        if (!it->is_regular_file()) continue;
        Entry entry;
        entry.path = "/";
        entry.path += fs::relative(it->path(), root).generic_string();
        entry.data = read_file(it->path());
        entries.push_back(std::move(entry));
    }
    if (error) die("cannot list " + root.string() + ": " + error.message());
    if (entries.empty()) die("no files below " + root.string());
    std::ranges::sort(entries, [](const Entry& a, const Entry& b) { return a.path < b.path; });

    std::string blob;
    std::string manifest;
    for (auto& entry : entries) {
        entry.stored = compress(entry.data);
        entry.sha256 = sha256_hex(entry.data);
        entry.offset = blob.size();
        blob += entry.stored;
        manifest += entry.path + "\t" + std::to_string(entry.data.size()) + "\t" +
                    std::to_string(entry.stored.size()) + "\t" + entry.sha256 + "\n";
    }
    Icon icons[2] = {load_icon(argv[2]), load_icon(argv[3])};
    for (auto& icon : icons) {
        blob.resize((blob.size() + 15) / 16 * 16, '\0');
        icon.offset = blob.size();
        blob += icon.rgba;
    }

    std::string cc;
    cc += "// Generated by ravlin-asset-gen. Do not edit.\n";
    cc += "#include <cstdint>\n\n#include \"shell/assets/generated_assets.h\"\n\n";
    if (bin_name.find_first_of("\"\\\n") != std::string::npos) die("unusable .bin path");
    cc +=
        "__asm__(\".section .rodata\\n.balign 16\\n.global ravlin_asset_blob\\n"
        ".hidden ravlin_asset_blob\\n.type ravlin_asset_blob, @object\\n"
        "ravlin_asset_blob:\\n.incbin \\\"" +
        bin_name + R"(\"\n.size ravlin_asset_blob, )" + std::to_string(blob.size()) +
        "\\n.previous\\n\");\n\n";
    cc += "extern \"C\" const std::uint8_t ravlin_asset_blob[];\n\n";
    cc += "namespace ravlin::fw::generated {\n\nconst Asset kAssets[] = {\n";
    for (const auto& entry : entries) {
        cc += "    {" + literal(entry.path) + ", {ravlin_asset_blob + " +
              std::to_string(entry.offset) + ", " + std::to_string(entry.stored.size()) + "}, " +
              std::to_string(entry.data.size()) + ", " + literal(entry.sha256) + "},\n";
    }
    cc += "};\nconst std::size_t kAssetCount = " + std::to_string(entries.size()) + ";\n";
    const char* names[2] = {"kWindowIcon", "kTrayIcon"};
    for (int i = 0; i < 2; ++i) {
        cc += "const RgbaImage " + std::string(names[i]) + " = {" + std::to_string(icons[i].width) +
              ", " + std::to_string(icons[i].height) + ", {ravlin_asset_blob + " +
              std::to_string(icons[i].offset) + ", " + std::to_string(icons[i].rgba.size()) +
              "}};\n";
    }
    cc += "\n}  // namespace ravlin::fw::generated\n";

    write_if_changed(bin_path, blob);
    write_if_changed(argv[4], cc);
    write_if_changed(argv[6], manifest);
    return 0;
}
