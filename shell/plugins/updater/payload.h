// What a downloaded update must be before it may replace our executable: signed with our key for
// exactly the version the manifest offers (the signature's trusted comment is the version, as a
// release is signed: `minisign -S ... -t "<version>"`), and an executable of the running platform.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "shell/plugins/updater/manifest.h"
#include "shell/plugins/updater/minisign.h"

namespace ravlin::fw::plugins {

// A 64-bit little-endian ELF executable (or position-independent executable) for the machine we
// run on (x86-64): its header only. Errors name the part that does not fit, not the bytes.
std::expected<void, std::string> check_executable_image(const std::filesystem::path& file);

// The signature over `file` with `key` (which also authenticates the trusted comment), the signed
// version against the manifest's, then the executable image. Blocking (reads the file).
std::expected<void, std::string> verify_payload(const minisign::PublicKey& key,
                                                const Manifest& manifest,
                                                const std::filesystem::path& file);

}  // namespace ravlin::fw::plugins
