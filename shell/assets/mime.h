// Content types of the files the shell serves (embedded assets and local media files).
#pragma once

#include <string_view>

namespace ravlin::fw {

// By the path's extension (case-insensitive); "application/octet-stream" when unknown.
std::string_view content_type(std::string_view path);

}  // namespace ravlin::fw
