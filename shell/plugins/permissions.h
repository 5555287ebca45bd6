// The permission tables the page's plugin invokes are checked against, resolved at build time,
// and the opener's URL scope.
//
// The grant holds for the window labelled "main" showing our own local page only; the shell checks
// the window and the origin, then asks `is_permitted_command` for the name. Every plugin command
// not listed is refused (the exit command of the process plugin included).
#pragma once

#include <span>
#include <string_view>

namespace ravlin::fw::plugins {

// The 100 permitted plugin commands, written "plugin:<plugin>|<command>", sorted.
std::span<const std::string_view> permitted_commands();

// True when `command` ("plugin:opener|open_url") is in the table. Exact match.
bool is_permitted_command(std::string_view command);

// The opener scope: "mailto:*", "tel:*", "http://*", "https://*" ("*" matches the rest of the URL).
std::span<const std::string_view> opener_scope();

// True when `url` is a well-formed absolute URL (no whitespace or control characters) that matches
// one of the scope's patterns; the scheme is compared case-insensitively.
bool in_opener_scope(std::string_view url);

}  // namespace ravlin::fw::plugins
