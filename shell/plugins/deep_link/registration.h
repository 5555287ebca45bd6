// Registers our deep-link scheme for the current user: a desktop entry
// "app.ravlin.recorder.desktop" in $XDG_DATA_HOME/applications (XDG_DATA_HOME when absolute, else
// ~/.local/share) whose MimeType is x-scheme-handler/ravlin-recorder and whose Exec runs
// `executable` with the link ("%u"), the icons under icons/hicolor/<n>x<n>/apps, then GIO makes
// it the default handler of the scheme (mimeapps.list in $XDG_CONFIG_HOME).
//
// A desktop that opens a ravlin-recorder link then starts the executable with the link as its one
// argument; a running instance gets it through the single-instance hand-over.
#pragma once

#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace ravlin::fw::plugins {

struct SchemeIcon {
    int size = 0;          // square edge in pixels: 32, 128, ...
    std::string_view png;  // the PNG file's bytes
};

struct RegistrationError {
    std::string message;  // for "Deep link registration failed (non-fatal): {}"
};

// Blocking (small file writes). Main thread at set-up. Rewrites the entry and the icons when they
// differ, so a moved executable is registered anew. A failure leaves earlier files in place. An
// executable path that is relative, not UTF-8 or holds a control character or a '%' is refused
// before anything is written; one with a blank or a backslash is registered with a warning (only
// openers that parse quotes, such as GIO, start it).
std::expected<void, RegistrationError> register_scheme(const std::filesystem::path& executable,
                                                       std::span<const SchemeIcon> icons = {});

// The desktop entry's file name, "app.ravlin.recorder.desktop".
std::string desktop_file_id();

// The text of the entry for `executable`: its Exec key names the program without quotes, reserved
// characters behind a backslash, so GIO and xdg-open's generic mode both start it; a path with a
// blank or a backslash in double quotes.
std::string desktop_entry_text(const std::filesystem::path& executable);

}  // namespace ravlin::fw::plugins
