#include "shell/plugins/deep_link/registration.h"

#include <fmt/format.h>
#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

#include <algorithm>
#include <cstdlib>

#include "common/files.h"
#include "common/log.h"
#include "common/log_targets.h"
#include "common/utf8.h"
#include "shell/plugins/config.h"

namespace ravlin::fw::plugins {
namespace {

namespace fs = std::filesystem;

std::expected<fs::path, RegistrationError> data_home() {
    const char* value = std::getenv("XDG_DATA_HOME");
    if (value != nullptr && fs::path(value).is_absolute()) {
        return fs::path(value);
    }
    const char* home = std::getenv("HOME");
    if (home == nullptr || !fs::path(home).is_absolute()) {
        return std::unexpected(RegistrationError{"no home folder"});
    }
    return fs::path(home) / ".local" / "share";
}

spdlog::logger& registration_log() { return log::logger(log::target::kDeepLink); }

// Desktop Entry quoting of one Exec argument: double quotes, with `"`, `` ` ``, `$` and `\`
// escaped by a backslash and `%` doubled; then the value-level escaping of `\` itself.
std::string quote_exec_argument(const std::string& argument) {
    std::string quoted = "\"";
    for (char c : argument) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') {
            quoted += '\\';
        }
        quoted += c == '%' ? "%%" : std::string(1, c);
    }
    quoted += '"';
    std::string escaped;
    for (char c : quoted) {
        escaped += c == '\\' ? std::string("\\\\") : std::string(1, c);
    }
    return escaped;
}

// Debian's xdg-open without a desktop session takes the Exec value's first word as `read` splits
// it (backslash escapes undone, quotes kept as they are) and looks it up with `which`, which splits
// it again at blanks. So the program goes in without quotes, each reserved character behind a
// backslash (written "\\" at value level), which GIO's shell-like parsing reads the same way.
// A blank or a backslash only double quotes name for GIO, and xdg-open cannot read those.
constexpr std::string_view kEscapedInExec = "\"'`$<>~|&;*?#()";

bool needs_quotes(std::string_view path) {
    return path.find_first_of(" \\") != std::string_view::npos;
}

std::string exec_program(const std::string& path) {
    if (needs_quotes(path)) {
        return quote_exec_argument(path);
    }
    std::string program;
    for (char c : path) {
        if (kEscapedInExec.find(c) != std::string_view::npos) {
            program += "\\\\";
        }
        program += c;
    }
    return program;
}

std::expected<void, RegistrationError> write_if_changed(const fs::path& path,
                                                        std::string_view bytes) {
    if (auto existing = files::read_text_file(path); existing && *existing == bytes) {
        return {};
    }
    std::error_code error;
    fs::create_directories(path.parent_path(), error);
    if (error) {
        return std::unexpected(RegistrationError{
            fmt::format("cannot create {}: {}", path.parent_path().string(), error.message())});
    }
    if (auto written = files::write_atomic(path, bytes, fs::perms(0644)); !written) {
        return std::unexpected(RegistrationError{
            fmt::format("cannot write {}: {}", path.string(), written.error().message())});
    }
    return {};
}

}  // namespace

std::string desktop_file_id() { return std::string(kIdentifier) + ".desktop"; }

std::string desktop_entry_text(const fs::path& executable) {
    return fmt::format(
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Name={}\n"
        "Comment=Record tabletop role-playing sessions\n"
        "Exec={} %u\n"
        "Icon={}\n"
        "Terminal=false\n"
        "NoDisplay=true\n"
        "MimeType=x-scheme-handler/{};\n"
        "Categories=AudioVideo;Audio;Recorder;\n",
        kProductName, exec_program(executable.string()), kIdentifier, kDeepLinkScheme);
}

std::expected<void, RegistrationError> register_scheme(const fs::path& executable,
                                                       std::span<const SchemeIcon> icons) {
    // Desktop Entry values are UTF-8 without control characters: a newline, for one, would start
    // a key line of its own.
    const std::string path = executable.string();
    if (!executable.is_absolute() || !is_valid_utf8(path) ||
        std::ranges::any_of(path, [](unsigned char c) { return c < 0x20 || c == 0x7f; })) {
        return std::unexpected(RegistrationError{"the executable path is not usable"});
    }
    // GIO looks for the program before it expands field codes, so no opener starts a path with '%'.
    if (path.find('%') != std::string::npos) {
        return std::unexpected(
            RegistrationError{"the executable path holds a '%', which no desktop entry can start"});
    }
    if (needs_quotes(path)) {
        registration_log().warn(
            "The executable path holds a blank or a backslash: links open it through GIO, but not "
            "through xdg-open without a desktop session");
    }
    auto home = data_home();
    if (!home) {
        return std::unexpected(home.error());
    }
    for (const SchemeIcon& icon : icons) {
        if (icon.size <= 0 || icon.png.empty()) {
            continue;
        }
        fs::path path = *home / "icons" / "hicolor" / fmt::format("{0}x{0}", icon.size) / "apps" /
                        (std::string(kIdentifier) + ".png");
        if (auto written = write_if_changed(path, icon.png); !written) {
            return written;
        }
    }
    const fs::path entry = *home / "applications" / desktop_file_id();
    if (auto written = write_if_changed(entry, desktop_entry_text(executable)); !written) {
        return written;
    }

    // By id (not by file name), so that mimeapps.list names our entry and GIO makes no copy.
    g_autoptr(GDesktopAppInfo) info = g_desktop_app_info_new(desktop_file_id().c_str());
    if (info == nullptr) {
        // GIO's list of entries was read before ours was written; the file itself still names
        // the entry correctly.
        info = g_desktop_app_info_new_from_filename(entry.c_str());
    }
    if (info == nullptr) {
        return std::unexpected(RegistrationError{"GIO cannot read the desktop entry"});
    }
    g_autoptr(GError) error = nullptr;
    const std::string type = fmt::format("x-scheme-handler/{}", kDeepLinkScheme);
    if (!g_app_info_set_as_default_for_type(G_APP_INFO(info), type.c_str(), &error)) {
        return std::unexpected(
            RegistrationError{fmt::format("cannot make the entry the scheme's handler: {}",
                                          error != nullptr ? error->message : "unknown error")});
    }
    return {};
}

}  // namespace ravlin::fw::plugins
