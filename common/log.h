// Process-wide logging: one text line per event on standard output, filtered per target.
//
// Line layout: "2026-12-14T17:36:23.123456Z  INFO quillbox_lib::state: message".
// Targets are module paths ("quillbox_lib::upload::worker"); the filter gives each target the level
// of the longest directive prefix that matches it.
#pragma once

#include <spdlog/logger.h>

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ravlin::log {

enum class Level { Trace, Debug, Info, Warn, Error, Off };

struct Directive {
    std::string target;  // empty: every target
    Level level;
};

// A parsed filter. Thread-safe to read once built.
class Filter {
  public:
    // "info" everywhere, "debug" for targets beginning with quillbox_lib::upload.
    static Filter defaults();
    // Comma-separated directives, each "level" or "target=level". One bad directive refuses the
    // whole text (nullopt).
    static std::optional<Filter> parse(std::string_view text);
    // The filter from the environment: SPDLOG_LEVEL when set, valid and parseable, else defaults().
    static Filter from_environment();

    [[nodiscard]] Level level_for(std::string_view target) const;
    // The most verbose level any target can reach.
    [[nodiscard]] Level most_verbose() const;

  private:
    std::vector<Directive> m_directives;
};

// True unless NO_COLOR is set to a non-empty text.
bool colour_from_environment();

struct InstallError {
    std::string message;
};

// Installs the process-wide logger writing to standard output. A second install in the same
// process fails with "failed to set global default subscriber".
std::expected<void, InstallError> install(const Filter& filter, bool colour);

// Start-up's logger step: install(), then route_glib(). When the logger cannot be installed it
// writes the error on standard error and aborts the process. Main thread, once.
void install_or_die(const Filter& filter, bool colour);

// Routes GLib/GTK log records into the logger (target: the GLib log domain, or "glib"), filtered
// and laid out like every other line. Idempotent (GLib allows one writer per process).
void route_glib();

// The logger of a target. Callable from any thread, before or after install(); before install the
// lines go to standard output with the default filter and no colour.
spdlog::logger& logger(std::string_view target);

// Tests: replace the sink of every logger (existing and future) and the filter. Not thread-safe
// against concurrent logging of the same targets; call from test set-up.
void set_sink_for_tests(std::shared_ptr<spdlog::sinks::sink> sink, const Filter& filter,
                        bool colour);

// Formats one line exactly as the sink writes it (without the trailing newline).
std::string format_line(std::chrono::system_clock::time_point time, Level level,
                        std::string_view target, std::string_view message, bool colour);

}  // namespace ravlin::log
