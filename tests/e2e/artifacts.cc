// Files a test looks at or keeps: recorded MP3 files, screenshots and figures.
#include <algorithm>

#include "tests/e2e/harness.h"

namespace fs = std::filesystem;

namespace ravlin::e2e {

// Walks the tree with error codes and stops quietly at the first error, so a missing folder gives
// an empty list; the sort makes the order independent of listing order.
std::vector<fs::path> mp3_files_below(const fs::path& folder) {
    std::vector<fs::path> files;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(folder, error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        if (it->path().extension() == ".mp3") files.push_back(it->path());
    }
    std::ranges::sort(files);
    return files;
}

fs::path artifacts_dir() {
    const fs::path dir = fs::path(RAVLIN_E2E_ARTIFACTS);
    std::error_code error;
    // A creation error is ignored, and the path is returned either way.
    fs::create_directories(dir, error);
    return dir;
}

std::string base64_decode(const std::string& text) {
    static const std::string alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::uint32_t buffer = 0;
    int bits = 0;
    // Each alphabet character adds 6 bits, and a byte is written whenever 8 are pending. Four
    // characters give three bytes; "abc=" stops at '=' after 18 bits, giving two bytes and
    // dropping 2 bits. Characters outside the alphabet are skipped.
    for (const char c : text) {
        if (c == '=') break;
        const auto at = alphabet.find(c);
        if (at == std::string::npos) continue;  // line breaks
        buffer = (buffer << 6) | static_cast<std::uint32_t>(at);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((buffer >> bits) & 0xff));
        }
    }
    return out;
}

}  // namespace ravlin::e2e
