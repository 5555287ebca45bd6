// ravlin-shell-testhost: the real window, web view and transport with a test command set, for
// the transport's smoke tests and benchmarks (the application's own commands are not involved).
//   echo   -> its arguments
//   fail   -> rejects with {"code":"TEST","message":"failed on purpose"}
//   stream {onEvent: "__CHANNEL__:<id>", count, interval_us} -> answers null, then sends `count`
//          messages {"i":n,"sent_us":<wall clock, us>} on the channel from a thread, then the end.
// --exit-on-load prints "loaded <steady clock us>" when the page finished loading and exits.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "common/data_dirs.h"
#include "common/json.h"
#include "common/log.h"
#include "common/log_targets.h"
#include "common/page_channel.h"
#include "shell/gtk/gtk_framework.h"
#include "shell/media/asset_scope.h"
#include "shell/transport/outbox.h"

namespace {

using namespace ravlin;

// Steady-clock microseconds have no fixed epoch, so the "loaded" value is only useful as a
// difference from other steady-clock readings, such as the one webkit_baseline_main prints.
std::int64_t steady_us() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Wall-clock microseconds: the page compares them with performance.timeOrigin + now().
std::int64_t epoch_us() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Starts a detached thread that sends `count` messages to channel `id` and then an end marker. The
// thread keeps `outbox` by reference, so the outbox must outlive it. Each packet carries its
// position in "index" and the page-facing payload in "message".
void stream(fw::Outbox& outbox, std::uint32_t id, int count, int interval_us) {
    std::thread([&outbox, id, count, interval_us] {
        auto next = std::chrono::steady_clock::now();
        for (int i = 0; i < count; ++i) {
            json::Value packet = json::Value::object();
            packet["index"] = i;
            packet["message"] = {{"i", i}, {"sent_us", epoch_us()}};
            outbox.deliver(id, json::compact(packet));
            // Deadlines are counted from the first reading, not from after each send, so slow
            // sends or sleeps don't add up. With interval_us 1000, the deadlines fall at start+1
            // ms, +2 ms, +3 ms, and so on.
            next += std::chrono::microseconds(interval_us);
            // When interval_us is 0, the messages go out in one burst with no sleeping.
            if (interval_us > 0) std::this_thread::sleep_until(next);
        }
        // The end marker takes the next index. For count 3, the messages are 0, 1 and 2, followed
        // by {"index":3,"end":true}.
        outbox.deliver(id, json::compact(json::Value{{"index", count}, {"end", true}}));
    }).detach();
}

}  // namespace

int main(int argc, char** argv) {
    log::install_or_die(log::Filter::from_environment(), log::colour_from_environment());
    fw::GtkOptions options;
    bool exit_on_load = false;
    // Flags may appear anywhere after argv[0]. Unknown arguments are ignored.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--automation") == 0) options.automation = true;
        if (std::strcmp(argv[i], "--exit-on-load") == 0) exit_on_load = true;
    }
    if (exit_on_load) {
        options.on_page_loaded = [] {
            std::printf("loaded %lld\n", static_cast<long long>(steady_us()));
            std::fflush(stdout);
            // _Exit skips destructors and stdio cleanup, so the fflush above is what makes the
            // line reach a pipe.
            std::_Exit(0);
        };
    }
    // Both folders are needed. If either one is missing, the options keep their defaults.
    if (auto data = data_dirs::data_folder(), app_data = data_dirs::app_data_folder();
        data && app_data) {
        options.scope = fw::AssetScope::for_data_folders(*data, *app_data);
        options.website_data_dir = fw::web_view_data_folder(*app_data).string();
    }
    auto framework = fw::make_gtk_framework(std::move(options));
    // The commands lambda cannot copy the unique_ptr, so it keeps this raw pointer. The pointer
    // stays valid because `framework` lives in main for the whole start_app call.
    fw::Framework* raw = framework.get();

    fw::StartParts start;
    start.setup = [](fw::App& app) -> std::expected<void, std::string> {
        // The tray's "quit" item exits with 0. A failed tray setup is only logged, and setup still
        // reports success.
        auto tray = app.tray().set_menu(
            {{"quit", "Quit"}}, [&app](std::string_view) { app.exit(0); }, [] {});
        if (!tray) log::logger(log::target::kApp).error("Failed to setup tray: {}", tray.error());
        return {};
    };
    // Each branch calls `reply` exactly once: echo, fail, the stream refusal or acceptance, and
    // the unknown-name case.
    start.commands = [raw](const std::string& name, const std::string& args_json,
                           fw::ReplyFn reply) {
        if (name == "echo") {
            reply(true, args_json);
            return;
        }
        if (name == "fail") {
            reply(false, R"({"code":"TEST","message":"failed on purpose"})");
            return;
        }
        if (name == "stream") {
            const auto args = json::parse(args_json);
            const auto refuse = [&] {
                reply(false, fw::refusal_json("invalid args for command `stream`"));
            };
            if (!args) {
                refuse();
                return;
            }
            const auto channel = json::field<std::string>(*args, "onEvent");
            const auto count = json::field<int>(*args, "count");
            // The command is refused only when the outer result is empty. An empty inner value
            // means no interval, which becomes 0 below.
            const auto interval = json::optional_field<int>(*args, "interval_us");
            // A channel string that page_channel::parse_id cannot read leaves `id` empty, so the
            // command is refused.
            const auto id = channel ? page_channel::parse_id(*channel) : std::nullopt;
            if (!id || !count || !interval) {
                refuse();
                return;
            }
            // The null answer is sent before the thread starts, so the page gets the reply before
            // any message.
            reply(true, "null");
            stream(raw->app().outbox(), *id, *count, interval->value_or(0));
            return;
        }
        // Unknown names are refused with a message that carries the name.
        reply(false, fw::refusal_json("Command " + name + " not found"));
    };
    start.build_context = [] { return fw::Context{"app.ravlin.recorder", 0}; };
    return fw::start_app(*framework, std::move(start));
}
