// The compiled-in configuration: identity, the one window. The version is the build's
// (ravlin::kAppVersion, from project()); the plugins' settings are in shell/plugins/config.h.
#pragma once

#include <string_view>

namespace ravlin::fw::config {

inline constexpr std::string_view kProductName = "Ravlin Recorder";
inline constexpr std::string_view kIdentifier = "app.ravlin.recorder";

inline constexpr std::string_view kMainWindow = "main";
inline constexpr std::string_view kWindowTitle = "Ravlin Recorder";
inline constexpr int kWindowWidth = 400;
inline constexpr int kWindowHeight = 600;
inline constexpr int kWindowMinWidth = 350;
inline constexpr int kWindowMinHeight = 500;

// The origin of our page, the only one commands are accepted from, and the page the window opens.
inline constexpr std::string_view kPageOrigin = "app://localhost";
inline constexpr std::string_view kPagePath = "/index.html";

inline constexpr std::string_view kDeepLinkScheme = "ravlin-recorder";

}  // namespace ravlin::fw::config
