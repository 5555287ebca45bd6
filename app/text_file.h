// Reading a whole small file (settings.json, auth.json, ledger.json). Blocking.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

namespace ravlin::app {

// The file's bytes; the system's error when it cannot be opened or read (a folder included).
std::expected<std::string, std::error_code> read_text_file(const std::filesystem::path& path);

}  // namespace ravlin::app
