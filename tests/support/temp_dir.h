// A private temporary folder for one test, and whole-file helpers for what tests write and read.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace ravlin::test {

// A 0700 folder under $TMPDIR (else /tmp), removed with everything in it when the object goes.
// Construction fails the test (and leaves path() empty) when no folder can be made.
class TempDir {
  public:
    explicit TempDir(std::string_view prefix = "ravlin");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    [[nodiscard]] const std::filesystem::path& path() const { return m_path; }
    std::filesystem::path operator/(const std::filesystem::path& name) const {
        return m_path / name;
    }

  private:
    std::filesystem::path m_path;
};

// The whole file as bytes; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);
// Creates or truncates the file with exactly these bytes; fails the test when it cannot.
void write_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace ravlin::test
