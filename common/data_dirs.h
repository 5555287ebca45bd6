// Where the application keeps its data: the per-user data home (XDG_DATA_HOME when it is an
// absolute path, else ~/.local/share), read from the environment on every call, so tests point it
// at a temporary folder by setting XDG_DATA_HOME or HOME. Nothing is created here.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace ravlin::data_dirs {

// The per-user data home. Fails when neither an absolute XDG_DATA_HOME nor a home folder is known.
std::expected<std::filesystem::path, std::string> data_home();

// <data home>/ravlin/quillbox/data: settings, sign-in, the store and the captures.
std::expected<std::filesystem::path, std::string> data_folder();

// <data home>/app.ravlin.recorder: the application's own folder.
std::expected<std::filesystem::path, std::string> app_data_folder();

}  // namespace ravlin::data_dirs
