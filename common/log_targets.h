// The log targets of the program, each named once. A target is a module path: the filter's
// directives (SPDLOG_LEVEL) match its prefixes.
#pragma once

#include <string_view>

namespace ravlin::log::target {

// The program's own lines that belong to no module below.
inline constexpr std::string_view kApp = "quillbox_lib";
inline constexpr std::string_view kState = "quillbox_lib::state";
inline constexpr std::string_view kSettings = "quillbox_lib::settings";
inline constexpr std::string_view kCommands = "quillbox_lib::commands";
inline constexpr std::string_view kCaptureLedger = "quillbox_lib::capture_ledger";
inline constexpr std::string_view kUpload = "quillbox_lib::upload";
inline constexpr std::string_view kUploadWorker = "quillbox_lib::upload::worker";
inline constexpr std::string_view kUploadApi = "quillbox_lib::upload::api";
inline constexpr std::string_view kUpdater = "quillbox_lib::updater";
inline constexpr std::string_view kProcess = "quillbox_lib::process";
inline constexpr std::string_view kOpener = "quillbox_lib::opener";
inline constexpr std::string_view kDeepLink = "quillbox_lib::deep_link";
inline constexpr std::string_view kSingleInstance = "quillbox_lib::single_instance";
inline constexpr std::string_view kCapture = "audio_capture::capture";
inline constexpr std::string_view kCapturePlatform = "audio_capture::capture::platform";
inline constexpr std::string_view kDevice = "ravlin::device";

}  // namespace ravlin::log::target
