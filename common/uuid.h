// UUID texts: the canonical form is lower-case hex, hyphenated 8-4-4-4-12.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ravlin::uuid {

// A random (version 4) UUID in canonical form. Thread-safe.
std::string new_v4();

// The text itself when it already is a canonical lower-case hyphenated UUID (any version), else
// nullopt. Nothing is normalised: upper case, braces or a missing hyphen are refused.
std::optional<std::string> canonical_uuid(std::string_view text);

}  // namespace ravlin::uuid
