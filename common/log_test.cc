/*
 * Tests the logging module from the outside: how SPDLOG_LEVEL becomes a per-target filter, the
 * exact layout of a written line, colour chosen by NO_COLOR, swapping sink and filter while other
 * threads keep logging, the one-time install to standard output, and the routing of GLib messages.
 * Most tests go through capture, which puts a fresh LineSink and filter in place through
 * set_sink_for_tests. Each test therefore reads only the lines written after its own capture call.
 * Environment changes go through a ScopedEnv made for one test or one table row.
 */
#include "common/log.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/log_capture.h"
#include "tests/support/scoped_env.h"

namespace ravlin::log {
namespace {

using namespace std::chrono;
using ravlin::test::LineSink;
using ravlin::test::ScopedEnv;

// Swaps the sink and filter used by every logger, including loggers obtained earlier, and returns
// the sink so the test can read what was written; colour is passed on to the layout.
std::shared_ptr<LineSink> capture(const Filter& filter, bool colour = false) {
    auto sink = std::make_shared<LineSink>();
    set_sink_for_tests(sink, filter, colour);
    return sink;
}

// The text starts with a UTC time stamp of the form 2026-12-14T17:36:23.123456Z ('0': a digit).
bool matches_stamp(std::string_view text) {
    // Each '0' stands for any digit and every other character must match exactly, so the form is
    // 27 characters long; text after the stamp is not looked at.
    constexpr std::string_view kForm = "0000-00-00T00:00:00.000000Z";
    // Shorter text, an empty capture included, fails here before any index is read.
    if (text.size() < kForm.size()) return false;
    for (std::size_t i = 0; i < kForm.size(); ++i) {
        bool ok = kForm[i] == '0' ? (text[i] >= '0' && text[i] <= '9') : text[i] == kForm[i];
        if (!ok) return false;
    }
    return true;
}

// Which of the program's levels pass for a target (E, W, I, D in that order).
std::string passes(const Filter& filter, std::string_view target) {
    Level level = filter.level_for(target);
    std::string out;
    for (auto [l, c] : {std::pair{Level::Error, 'E'},
                        {Level::Warn, 'W'},
                        {Level::Info, 'I'},
                        {Level::Debug, 'D'}}) {
        // A level passes when the target's threshold is at or below it; the rows require Debug <
        // Info < Warn < Error, with 'off' above Error, so threshold Info gives "EWI-" and Debug
        // gives "EWID".
        out.push_back(level <= l ? c : '-');
    }
    return out;
}

// One table row: the SPDLOG_LEVEL value (nullopt unsets it, which is not the same as the empty
// string), the target asked about, and the expected passes() string.
struct FilterCase {
    const char* name{};
    std::optional<std::string> env;  // SPDLOG_LEVEL
    const char* target{};
    const char* expected{};  // levels that pass
};

// The rows fix these rules. Unset or empty gives the defaults: debug for upload targets, info
// elsewhere. A value with any unparsable directive falls back to the defaults as a whole. A bare
// level applies to every target, and level names ignore case and accept "err". With only target
// directives, unmatched targets are off. The longest matching prefix wins whatever the order.
// Spaces around directives are ignored.
TEST(LogFilter, FromEnvironmentTable) {
    const FilterCase cases[] = {
        FilterCase{"UnsetState", std::nullopt, "quillbox_lib::state", "EWI-"},
        FilterCase{"UnsetUploadWorker", std::nullopt, "quillbox_lib::upload::worker", "EWID"},
        FilterCase{"UnsetUpload", std::nullopt, "quillbox_lib::upload", "EWID"},
        FilterCase{"UnsetCapture", std::nullopt, "audio_capture::capture", "EWI-"},
        FilterCase{"EmptyIsDefault", "", "quillbox_lib::upload::api", "EWID"},
        FilterCase{"WarnState", "warn", "quillbox_lib::state", "EW--"},
        FilterCase{"WarnSilencesUploadToo", "warn", "quillbox_lib::upload::worker", "EW--"},
        FilterCase{"UpperCaseLevel", "WARN", "quillbox_lib", "EW--"},
        FilterCase{"ValidPlusUnparsable", "debug,quillbox_lib=loud", "quillbox_lib::state", "EWI-"},
        FilterCase{"ValidPlusUnparsableUpload", "error,not a target", "quillbox_lib::upload",
                   "EWID"},
        FilterCase{"UnknownLevelAlone", "verbose", "quillbox_lib", "EWI-"},
        FilterCase{"InvalidUtf8", "\xff\xfe", "quillbox_lib::upload", "EWID"},
        FilterCase{"TargetDirective", "warn,quillbox_lib::state=debug", "quillbox_lib::state",
                   "EWID"},
        FilterCase{"TargetDirectiveOthers", "warn,quillbox_lib::state=debug",
                   "quillbox_lib::settings", "EW--"},
        FilterCase{"OnlyTargetDirectiveOthersOff", "quillbox_lib=info", "audio_capture::capture",
                   "----"},
        FilterCase{"LongestPrefixWins",
                   "quillbox_lib=error,quillbox_lib::upload=debug,quillbox_lib::upload::api=warn",
                   "quillbox_lib::upload::api", "EW--"},
        FilterCase{"LongestPrefixWinsMiddle",
                   "quillbox_lib=error,quillbox_lib::upload=debug,quillbox_lib::upload::api=warn",
                   "quillbox_lib::upload::worker", "EWID"},
        FilterCase{"LongestPrefixWinsShort", "quillbox_lib=error,quillbox_lib::upload=debug",
                   "quillbox_lib::state", "E---"},
        FilterCase{"OrderDoesNotMatter", "quillbox_lib::upload=debug,quillbox_lib=error",
                   "quillbox_lib::upload", "EWID"},
        FilterCase{"Off", "off", "quillbox_lib", "----"},
        FilterCase{"SpdlogErrName", "err", "quillbox_lib", "E---"},
        FilterCase{"SpacesAroundDirectives", " info , quillbox_lib::state = debug ",
                   "quillbox_lib::state", "EWID"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnv env;
        // Each row sets or unsets the variable itself, so the outcome does not depend on the
        // earlier rows.
        env.set("SPDLOG_LEVEL", c.env);
        EXPECT_EQ(passes(Filter::from_environment(), c.target), c.expected);
    }
}

TEST(LogFilter, MostVerboseLevel) {
    // most_verbose is the lowest threshold over the default and every directive, so the defaults
    // report Debug and "error,quillbox_lib=trace" reports Trace.
    EXPECT_EQ(Filter::defaults().most_verbose(), Level::Debug);
    EXPECT_EQ(Filter::parse("warn")->most_verbose(), Level::Warn);
    EXPECT_EQ(Filter::parse("error,quillbox_lib=trace")->most_verbose(), Level::Trace);
    // Unlike from_environment, parse gives no filter for an empty string or for a directive with
    // an empty target.
    EXPECT_FALSE(Filter::parse("info,=debug"));
    EXPECT_FALSE(Filter::parse(""));
}

// With the defaults the state target drops its debug line while the upload worker keeps its own,
// so four calls give three lines.
TEST(LogLines, DefaultFilterDecidesWhatIsWritten) {
    ScopedEnv env;
    env.set("SPDLOG_LEVEL", std::nullopt);
    auto sink = capture(Filter::from_environment());
    logger("quillbox_lib::state").info("state info");
    logger("quillbox_lib::state").debug("state debug");
    logger("quillbox_lib::upload::worker").debug("worker debug {}", 7);
    logger("audio_capture::capture").info("capture info");
    auto lines = sink->lines();
    ASSERT_EQ(lines.size(), 3u);
    // The level is right-aligned to five characters after one space, so INFO has two spaces before
    // it and DEBUG one.
    EXPECT_TRUE(lines[0].ends_with("  INFO quillbox_lib::state: state info\n")) << lines[0];
    EXPECT_TRUE(lines[1].ends_with(" DEBUG quillbox_lib::upload::worker: worker debug 7\n"))
        << lines[1];
    EXPECT_TRUE(lines[2].ends_with("  INFO audio_capture::capture: capture info\n")) << lines[2];
}

TEST(LogLines, WarnFilterAppliesToLoggersMadeBeforeAndAfter) {
    // logger returns a reference; this one is fetched before the warn filter is installed and must
    // still obey it.
    auto& before = logger("quillbox_lib::upload");
    auto sink = capture(*Filter::parse("warn"));
    before.debug("dropped");
    before.info("dropped");
    before.warn("kept");
    logger("quillbox_lib::new_target").error("also kept");
    auto lines = sink->lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("  WARN quillbox_lib::upload: kept"), std::string::npos);
    EXPECT_NE(lines[1].find(" ERROR quillbox_lib::new_target: also kept"), std::string::npos);
}

TEST(LogLines, ExactLayout) {
    // A fixed UTC instant, so the expected text has no clock in it.
    auto time = sys_days{2026y / 12 / 14} + 17h + 36min + 23s + 123456us;
    EXPECT_EQ(format_line(time, Level::Info, "quillbox_lib::state", "message", false),
              "2026-12-14T17:36:23.123456Z  INFO quillbox_lib::state: message");
    EXPECT_EQ(format_line(time, Level::Debug, "quillbox_lib::upload::api", "a=1", false),
              "2026-12-14T17:36:23.123456Z DEBUG quillbox_lib::upload::api: a=1");
    // An empty message keeps the ": " separator.
    EXPECT_EQ(format_line(time, Level::Warn, "t", "", false),
              "2026-12-14T17:36:23.123456Z  WARN t: ");
    EXPECT_EQ(format_line(time, Level::Error, "t", "x", false),
              "2026-12-14T17:36:23.123456Z ERROR t: x");
    // Single-digit fields are zero-padded, and the microseconds are padded to six digits.
    EXPECT_EQ(
        format_line(sys_days{2026y / 1 / 2} + 3h + 4min + 5s + 6us, Level::Info, "t", "x", false),
        "2026-01-02T03:04:05.000006Z  INFO t: x");
    // A time before the 1970 epoch prints its own calendar fields and fraction.
    EXPECT_EQ(format_line(sys_days{1969y / 12 / 31} + 23h + 59min + 59s + 999999us, Level::Info,
                          "t", "x", false),
              "1969-12-31T23:59:59.999999Z  INFO t: x");
    // Sub-microsecond parts are cut, not rounded.
    EXPECT_EQ(format_line(sys_days{2026y / 12 / 14} + 999999999ns, Level::Info, "t", "x", false),
              "2026-12-14T00:00:00.999999Z  INFO t: x");
}

// Unset or empty NO_COLOR keeps colour on; "1" and "anything" turn it off.
TEST(LogLines, ColourFollowsNoColor) {
    struct Row {
        std::optional<std::string> no_color;
        bool colour{};
    };
    const Row rows[] = {
        {std::nullopt, true}, {"", true}, {"1", false}, {"anything", false}, {"\xff", true}};
    auto time = sys_days{2026y / 12 / 14} + 17h;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.no_color.value_or("<unset>"));
        ScopedEnv env;
        env.set("NO_COLOR", r.no_color);
        bool colour = colour_from_environment();
        EXPECT_EQ(colour, r.colour);
        std::string line = format_line(time, Level::Warn, "quillbox_lib", "msg", colour);
        // A coloured line must begin with an escape at index 0, and a plain line must contain
        // none.
        EXPECT_EQ(line.find("\x1b["), r.colour ? 0u : std::string::npos) << line;
        if (colour) {
            // Stripped of its escapes the coloured line is the plain one.
            std::string plain;
            for (std::size_t i = 0; i < line.size(); ++i) {
                if (line[i] == '\x1b') {
                    // Jumps from the ESC to the next 'm', and the loop's ++i then steps past it,
                    // so every escape of the form ESC [ ... m is removed.
                    i = line.find('m', i);
                    continue;
                }
                plain.push_back(line[i]);
            }
            EXPECT_EQ(plain, format_line(time, Level::Warn, "quillbox_lib", "msg", false));
        }
    }
    // The colour flag given to capture also reaches lines written through a logger, not only
    // format_line.
    auto sink = capture(Filter::defaults(), true);
    logger("quillbox_lib").info("coloured");
    ASSERT_EQ(sink->lines().size(), 1u);
    EXPECT_TRUE(sink->lines()[0].starts_with("\x1b[")) << sink->lines()[0];
}

// Four writers log without pause while the main thread swaps sink, filter and colour 50 times. The
// test needs every swap to finish while they run and the last sink to receive lines.
TEST(LogLines, ThreadsKeepLoggingWhileTheSinkAndFilterChange) {
    capture(Filter::defaults());
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    writers.reserve(4);
    for (int t = 0; t < 4; ++t) {
        writers.emplace_back([t, &stop] {
            std::string target = "quillbox_lib::thread" + std::to_string(t);
            while (!stop.load()) logger(target).info("line from {}", t);
        });
    }
    std::shared_ptr<LineSink> last;
    for (int i = 0; i < 50; ++i) {
        // Odd i installs the defaults and even i a warn filter; colour is on when i is a multiple
        // of 3, so i=3 gives the defaults with colour and i=6 a warn filter with colour.
        last = capture(i % 2 ? Filter::defaults() : *Filter::parse("warn"), i % 3 == 0);
        logger("quillbox_lib::swapper" + std::to_string(i)).warn("swap {}", i);
    }
    last = capture(Filter::defaults());
    // Once the last sink is in place every line reaches it.
    std::size_t before = last->lines().size();
    // This line is written on the main thread, so the final check holds even if no writer runs
    // again after the count is taken.
    logger("quillbox_lib::thread0").info("after");
    // The writers stop only after the last swap, so they race every swap.
    stop = true;
    for (auto& w : writers) w.join();
    EXPECT_GT(last->lines().size(), before);
}

TEST(LogInstall, WritesToStandardOutputAndASecondInstallFails) {
    ::testing::internal::CaptureStdout();
    // With info as the default and warn for the state target, the state info line is filtered and
    // the capture should hold one line.
    auto first = install(*Filter::parse("info,quillbox_lib::state=warn"), false);
    logger("quillbox_lib").info("to stdout {}", 1);
    logger("quillbox_lib::state").info("filtered");
    std::string out = ::testing::internal::GetCapturedStdout();
    // Checked after GetCapturedStdout, so a failed assertion does not leave standard output
    // captured.
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_TRUE(matches_stamp(out)) << out;
    // std::min keeps substr from throwing when the output is shorter than the 27-character stamp.
    EXPECT_EQ(out.substr(std::min(out.size(), std::size_t{27})),
              "  INFO quillbox_lib: to stdout 1\n");
    // Once a logger is installed, a second install fails with this message whatever its filter.
    auto second = install(Filter::defaults(), false);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message, "failed to set global default subscriber");
}

TEST(LogInstallDeathTest, InstallOrDieAbortsWhenALoggerIsInstalled) {
    // The threadsafe style runs the statement in a fresh process, which has no earlier install, so
    // the first install there makes install_or_die fail and abort with the install error.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            (void)install(Filter::defaults(), false);
            install_or_die(Filter::defaults(), false);
        },
        "failed to set global default subscriber");
}

TEST(LogGlib, MessagesAreRoutedWithTheFilterAndLayout) {
    route_glib();
    route_glib();  // a second call must not reach GLib (it would abort)
    // Gtk=warn drops the Gtk message-level line, while GLib-GIO keeps its message-level line under
    // the default info threshold.
    auto sink = capture(*Filter::parse("info,Gtk=warn"));
    g_log("GLib-GIO", G_LOG_LEVEL_MESSAGE, "hello %d", 5);
    g_log("Gtk", G_LOG_LEVEL_MESSAGE, "filtered");
    g_log("Gtk", G_LOG_LEVEL_WARNING, "careful");
    // A message with no domain is written under the target "glib".
    g_log(nullptr, G_LOG_LEVEL_INFO, "no domain");
    g_log("GLib-GIO", G_LOG_LEVEL_DEBUG, "debug filtered");
    // Structured logging takes the same route, and CRITICAL is written as ERROR.
    g_log_structured("Wk", G_LOG_LEVEL_CRITICAL, "MESSAGE", "structured %s", "x");
    auto lines = sink->lines();
    // Six calls give four lines: the Gtk message and the GLib-GIO debug line are filtered.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_TRUE(lines[0].ends_with("Z  INFO GLib-GIO: hello 5\n")) << lines[0];
    EXPECT_TRUE(lines[1].ends_with("Z  WARN Gtk: careful\n")) << lines[1];
    EXPECT_TRUE(lines[2].ends_with("Z  INFO glib: no domain\n")) << lines[2];
    EXPECT_TRUE(lines[3].ends_with("Z ERROR Wk: structured x\n")) << lines[3];
}

}  // namespace
}  // namespace ravlin::log
