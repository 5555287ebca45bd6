/*
 * Keeps one process-wide registry of spdlog loggers, one per target, all writing through a single
 * routing sink whose destination can be swapped while other threads log. A Filter, built from
 * comma-separated directives, gives each logger its level from the longest target prefix that
 * matches. logger() creates loggers lazily under the registry mutex, so logging works before
 * install(); install() then sets the filter, the plain or coloured stdout destination and every
 * level, and can succeed only once. LineFormatter and format_line turn each record into one line,
 * and route_glib sends GLib records into the same loggers.
 */
#include "common/log.h"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <glib.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>

#include "common/log_targets.h"

namespace ravlin::log {
namespace {

// Case-insensitive, so "WARNING" and "Warn" both give Warn. An unknown word gives nullopt, which
// makes Filter::parse refuse the whole text.
std::optional<Level> parse_level(std::string_view text) {
    std::string lower(text);
    std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (lower == "trace") return Level::Trace;
    if (lower == "debug") return Level::Debug;
    if (lower == "info") return Level::Info;
    if (lower == "warn" || lower == "warning") return Level::Warn;
    // spdlog's own names for the error levels; the program has no level above ERROR.
    if (lower == "error" || lower == "err" || lower == "critical") return Level::Error;
    if (lower == "off") return Level::Off;
    return std::nullopt;
}

// A target must be non-empty and contain only letters, digits and _ : - . characters.
bool valid_target(std::string_view target) {
    return !target.empty() && std::ranges::all_of(target, [](unsigned char c) {
        return std::isalnum(c) || c == '_' || c == ':' || c == '-' || c == '.';
    });
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

// The return after the switch covers enum values outside the named cases.
spdlog::level::level_enum to_spdlog(Level level) {
    switch (level) {
        case Level::Trace:
            return spdlog::level::trace;
        case Level::Debug:
            return spdlog::level::debug;
        case Level::Info:
            return spdlog::level::info;
        case Level::Warn:
            return spdlog::level::warn;
        case Level::Error:
            return spdlog::level::err;
        case Level::Off:
            return spdlog::level::off;
    }
    return spdlog::level::off;
}

// spdlog's critical folds into Error. off, and anything else, becomes Off.
Level from_spdlog(spdlog::level::level_enum level) {
    switch (level) {
        case spdlog::level::trace:
            return Level::Trace;
        case spdlog::level::debug:
            return Level::Debug;
        case spdlog::level::info:
            return Level::Info;
        case spdlog::level::warn:
            return Level::Warn;
        case spdlog::level::err:
        case spdlog::level::critical:
            return Level::Error;
        default:
            return Level::Off;
    }
}

std::string_view level_name(Level level) {
    switch (level) {
        case Level::Trace:
            return "TRACE";
        case Level::Debug:
            return "DEBUG";
        case Level::Info:
            return "INFO";
        case Level::Warn:
            return "WARN";
        case Level::Error:
            return "ERROR";
        case Level::Off:
            return "OFF";
    }
    return "";
}

// Each level gets an ANSI colour code that format_line closes with a reset. Off gets none.
std::string_view level_colour(Level level) {
    switch (level) {
        case Level::Trace:
            return "\x1b[35m";
        case Level::Debug:
            return "\x1b[34m";
        case Level::Info:
            return "\x1b[32m";
        case Level::Warn:
            return "\x1b[33m";
        case Level::Error:
            return "\x1b[31m";
        case Level::Off:
            return "";
    }
    return "";
}

// Formats through format_line so that sink output and the public helper produce the same line. It
// appends the newline that format_line leaves out.
class LineFormatter final : public spdlog::formatter {
  public:
    explicit LineFormatter(bool colour) : m_colour(colour) {}

    void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
        std::string line =
            format_line(msg.time, from_spdlog(msg.level),
                        std::string_view(msg.logger_name.data(), msg.logger_name.size()),
                        std::string_view(msg.payload.data(), msg.payload.size()), m_colour);
        line.push_back('\n');
        dest.append(line.data(), line.data() + line.size());
    }

    // spdlog may copy formatters; the clone keeps the colour choice.
    [[nodiscard]] std::unique_ptr<spdlog::formatter> clone() const override {
        return std::make_unique<LineFormatter>(m_colour);
    }

  private:
    bool m_colour;
};

// The one sink every logger holds. It forwards to the current destination, which install() and
// set_sink_for_tests() replace while other threads may be logging: a logger's own sink list is
// never changed after creation (spdlog does not guard it).
class RoutingSink final : public spdlog::sinks::sink {
  public:
    // The target is copied out under the lock and used after the lock is released. A concurrent
    // set_target therefore cannot free a sink that is still being written to, and writes do not
    // hold the mutex.
    void log(const spdlog::details::log_msg& msg) override {
        if (auto target = current()) target->log(msg);
    }
    void flush() override {
        if (auto target = current()) target->flush();
    }
    // Formatting belongs to the destination sink, so pattern and formatter changes aimed at the
    // router are dropped.
    void set_pattern(const std::string&) override {}
    void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

    void set_target(std::shared_ptr<spdlog::sinks::sink> target) {
        std::lock_guard lock(m_mutex);
        m_target = std::move(target);
    }

  private:
    std::shared_ptr<spdlog::sinks::sink> current() {
        std::lock_guard lock(m_mutex);
        return m_target;
    }

    std::mutex m_mutex;
    std::shared_ptr<spdlog::sinks::sink> m_target;
};

// A thread-safe stdout sink whose lines are laid out by LineFormatter.
std::shared_ptr<spdlog::sinks::sink> stdout_sink(bool colour) {
    auto sink = std::make_shared<spdlog::sinks::stdout_sink_mt>();
    sink->set_formatter(std::make_unique<LineFormatter>(colour));
    return sink;
}

// All fields are guarded by mutex except glib_max, which glib_writer reads without taking the
// lock.
struct Registry {
    std::mutex mutex;
    Filter filter = Filter::defaults();
    // Set by the first successful install() and never cleared, so later installs fail.
    bool installed = false;
    std::shared_ptr<RoutingSink> routing = std::make_shared<RoutingSink>();
    // GLib's records more verbose than this are dropped before any logger is looked up: the most
    // verbose level the filter lets through for any target.
    std::atomic<Level> glib_max = Filter::defaults().most_verbose();
    // Loggers are never erased and the registry is never destroyed, so references returned by
    // logger() stay valid for the life of the process.
    std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;

    // Levels are atomics in spdlog, so changing them races with nothing.
    void apply_levels() {
        for (auto& [name, logger] : loggers) logger->set_level(to_spdlog(filter.level_for(name)));
        glib_max.store(filter.most_verbose());
    }
};

// Built on first use with a plain stdout destination, so lines logged before install() are still
// written.
Registry& registry() {
    static Registry* instance = [] {
        auto* r = new Registry;  // never destroyed: threads may log during exit
        r->routing->set_target(stdout_sink(false));
        return r;
    }();
    return *instance;
}

}  // namespace

// kUpload gets Debug through prefix matching, and everything else gets Info from the global
// directive.
Filter Filter::defaults() {
    Filter filter;
    filter.m_directives = {{"", Level::Info}, {std::string(target::kUpload), Level::Debug}};
    return filter;
}

// Splits on commas and trims each part. For example, "debug, net=warn,," gives {"", Debug} then
// {"net", Warn}, and the empty parts are skipped. An empty or all-comma text yields no directives
// and is refused.
std::optional<Filter> Filter::parse(std::string_view text) {
    Filter filter;
    size_t start = 0;
    while (start <= text.size()) {
        size_t comma = text.find(',', start);
        std::string_view part = trim(text.substr(
            start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
        // Setting start past the end after the last part is what ends the loop, since start <=
        // size also admits a final empty part.
        start = comma == std::string_view::npos ? text.size() + 1 : comma + 1;
        if (part.empty()) continue;  // "a,,b" and trailing commas are tolerated
        size_t eq = part.find('=');
        if (eq == std::string_view::npos) {
            // A directive is a level or "target=level"; a bare word that is not a level is refused.
            auto level = parse_level(part);
            if (!level) return std::nullopt;
            filter.m_directives.push_back({"", *level});
            continue;
        }
        std::string_view target = trim(part.substr(0, eq));
        auto level = parse_level(trim(part.substr(eq + 1)));
        if (!level || !valid_target(target)) return std::nullopt;
        filter.m_directives.push_back({std::string(target), *level});
    }
    if (filter.m_directives.empty()) return std::nullopt;
    return filter;
}

// A SPDLOG_LEVEL value that is not valid UTF-8, or that does not parse, falls back to defaults()
// rather than turning logging off.
Filter Filter::from_environment() {
    const char* value = std::getenv("SPDLOG_LEVEL");
    if (value == nullptr) return defaults();
    std::string_view text(value);
    if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return defaults();
    return parse(text).value_or(defaults());
}

// Matching is by plain string prefix, so "net" also matches "network". The empty global target
// matches everything. With {"", Info} and {"net", Debug}, "net::tcp" gets Debug and "ui" gets
// Info. Because of >=, a later directive of the same length wins: "info,warn" gives Warn
// everywhere.
Level Filter::level_for(std::string_view target) const {
    // Without a global directive, targets that no directive names are off.
    const Directive* best = nullptr;
    for (const auto& d : m_directives) {
        if (!target.starts_with(d.target)) continue;
        if (best == nullptr || d.target.size() >= best->target.size()) best = &d;
    }
    return best ? best->level : Level::Off;
}

// Levels are ordered Trace < … < Off, so the minimum is the most verbose. With no directives the
// result is Off.
Level Filter::most_verbose() const {
    Level most = Level::Off;
    for (const auto& d : m_directives) most = std::min(most, d.level);
    return most;
}

// An unset or empty NO_COLOR leaves colour on. A non-empty value turns it off only when it is
// valid UTF-8.
bool colour_from_environment() {
    const char* value = std::getenv("NO_COLOR");
    if (value == nullptr || *value == '\0') return true;
    return !g_utf8_validate(value, -1, nullptr);
}

// The stamp is UTC with microseconds, and the level is right-aligned to five characters (" INFO",
// "ERROR"). With colour, the stamp and target are dimmed and the level is coloured.
std::string format_line(std::chrono::system_clock::time_point time, Level level,
                        std::string_view target, std::string_view message, bool colour) {
    // floor, not the cast's truncation: times before 1970 keep a non-negative fraction.
    auto micros = std::chrono::floor<std::chrono::microseconds>(time);
    auto secs = std::chrono::floor<std::chrono::seconds>(micros);
    auto frac = (micros - secs).count();
    std::string stamp = fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:06d}Z",
                                    fmt::gmtime(std::chrono::system_clock::to_time_t(secs)), frac);
    if (!colour) return fmt::format("{} {:>5} {}: {}", stamp, level_name(level), target, message);
    return fmt::format("\x1b[2m{}\x1b[0m {}{:>5}\x1b[0m \x1b[2m{}:\x1b[0m {}", stamp,
                       level_colour(level), level_name(level), target, message);
}

// Checking and setting installed under the registry mutex makes exactly one call succeed. The sink
// swap and level updates happen in the same critical section.
std::expected<void, InstallError> install(const Filter& filter, bool colour) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    if (r.installed) {
        return std::unexpected(InstallError{"failed to set global default subscriber"});
    }
    r.installed = true;
    r.filter = filter;
    r.routing->set_target(stdout_sink(colour));
    r.apply_levels();
    return {};
}

// GLib routing is set up only after a successful install. On failure, stderr is flushed before
// abort so the message is not lost.
void install_or_die(const Filter& filter, bool colour) {
    if (auto installed = install(filter, colour); !installed) {
        std::fprintf(stderr, "fatal: %s\n", installed.error().message.c_str());
        std::fflush(stderr);
        std::abort();
    }
    route_glib();
}

namespace {

// Picks the domain and message from GLib's structured fields. A negative length means a
// NUL-terminated value, and an empty domain keeps "glib" as the target.
GLogWriterOutput glib_writer(GLogLevelFlags flags, const GLogField* fields, gsize n_fields,
                             gpointer) {
    std::string_view domain = "glib";
    std::string_view message;
    for (gsize i = 0; i < n_fields; ++i) {
        if (fields[i].key == nullptr || fields[i].value == nullptr) continue;
        std::string_view key(fields[i].key);
        if (key != "GLIB_DOMAIN" && key != "MESSAGE") continue;
        const auto* text = static_cast<const char*>(fields[i].value);
        std::string_view value =
            fields[i].length < 0 ? std::string_view(text)
                                 : std::string_view(text, static_cast<size_t>(fields[i].length));
        if (key == "GLIB_DOMAIN") {
            if (!value.empty()) domain = value;
        } else {
            message = value;
        }
    }
    // Flags are checked from most to least severe. Debug and any unrecognised flag stay at Debug.
    Level level = Level::Debug;
    if (flags & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) {
        level = Level::Error;
    } else if (flags & G_LOG_LEVEL_WARNING) {
        level = Level::Warn;
    } else if (flags & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) {
        level = Level::Info;
    }
    // Records more verbose than any target allows are dropped before logger() takes the registry
    // mutex. Dropped and logged records are both reported to GLib as handled.
    if (level < registry().glib_max.load()) return G_LOG_WRITER_HANDLED;
    logger(domain).log(to_spdlog(level), "{}", message);
    return G_LOG_WRITER_HANDLED;
}

}  // namespace

// call_once lets repeated calls, from any thread, install the writer a single time.
void route_glib() {
    // GLib aborts on a second g_log_set_writer_func.
    static std::once_flag once;
    std::call_once(once, [] { g_log_set_writer_func(glib_writer, nullptr, nullptr); });
}

// Returns the cached logger when one exists. A new logger writes only through the shared routing
// sink, and gets its level from the current filter.
spdlog::logger& logger(std::string_view target) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.loggers.find(target);
    if (it != r.loggers.end()) return *it->second;
    auto created = std::make_shared<spdlog::logger>(std::string(target), r.routing);
    created->set_level(to_spdlog(r.filter.level_for(target)));
    // Flushing at trace level means the logger flushes after every record it writes.
    created->flush_on(spdlog::level::trace);
    auto& ref = *created;
    r.loggers.emplace(std::string(target), std::move(created));
    return ref;
}

// Unlike install(), this does not set installed, so install() can still succeed afterwards. The
// given sink gets a LineFormatter so its lines match the normal layout.
void set_sink_for_tests(std::shared_ptr<spdlog::sinks::sink> sink, const Filter& filter,
                        bool colour) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    sink->set_formatter(std::make_unique<LineFormatter>(colour));
    r.filter = filter;
    r.routing->set_target(std::move(sink));
    r.apply_levels();
}

}  // namespace ravlin::log
