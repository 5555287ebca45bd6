/*
 * Creates a per-test folder with mkdtemp, which makes it 0700, and removes it with all its
 * contents on destruction. It also provides whole-file read and write helpers; write failures are
 * reported through gtest.
 */
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace ravlin::test {

TempDir::TempDir(std::string_view prefix) {
    const char* tmp = std::getenv("TMPDIR");
    // A relative TMPDIR is ignored in favour of /tmp.
    const std::filesystem::path base = tmp != nullptr && *tmp == '/' ? tmp : "/tmp";
    std::string pattern = (base / (std::string(prefix) + "-XXXXXX")).string();
    // On failure the test is marked failed but goes on. m_path stays empty, so the destructor does
    // nothing.
    if (::mkdtemp(pattern.data()) == nullptr) {
        ADD_FAILURE() << "mkdtemp " << pattern << ": " << std::strerror(errno);
        return;
    }
    m_path = pattern;
}

TempDir::~TempDir() {
    if (m_path.empty()) {
        return;
    }
    // A test may have taken permissions away; give them back so the removal can go through.
    std::error_code ec;
    // Owner rwx is added to each directory while the iterator stands on it, before the iterator
    // descends, so even an unreadable folder can be entered. Symlinks are left alone, and the
    // error_code overloads end the loop without throwing.
    for (auto it = std::filesystem::recursive_directory_iterator(
             m_path, std::filesystem::directory_options::skip_permission_denied, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_directory(ec) && !it->is_symlink(ec)) {
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ec);
        }
    }
    std::filesystem::permissions(m_path, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(m_path, ec);
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void write_file(const std::filesystem::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closing before the check makes a failed final flush count too.
    out.close();
    if (!out) {
        ADD_FAILURE() << "cannot write " << path;
    }
}

}  // namespace ravlin::test
