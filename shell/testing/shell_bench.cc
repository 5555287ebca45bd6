// Shell benchmarks (printed, never asserted), each under a private Xvfb desktop:
//   start-up to page load, against a minimal GTK + WebKitGTK program showing the same page;
//   sequential invoke round trips through the real view (get_settings of the application);
//   channel messages at a fixed rate: order, loss and delivery latency;
//   decoding and serving the largest embedded asset; the bytes the assets add.
// Usage: shell_bench [channel message count, default 20000]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "shell/assets/asset_table.h"
#include "tests/support/desktop.h"

using namespace ravlin::fw;
using ravlin::test::Child;
using ravlin::test::DesktopSession;
using ravlin::test::WebDriver;
using namespace std::chrono_literals;
using ravlin::json::Value;

namespace {

// Microseconds on the steady clock; only differences of two readings are used.
long long steady_us() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Median start-to-load time of `program`, in ms.
double startup_ms(DesktopSession& desktop, const std::vector<std::string>& argv) {
    // Five starts; only runs that printed their load line add a time, so fewer than five may be
    // kept.
    std::vector<double> runs;
    for (int i = 0; i < 5; ++i) {
        const auto start = steady_us();
        Child child(argv, desktop.child_options());
        // At most 500 lines, each waited for up to 30 s; a missing line ends this run without a
        // time.
        for (int lines = 0; lines < 500; ++lines) {
            const auto line = child.read_line(30s);
            if (!line) break;
            if (line->starts_with("loaded ")) {
                // The number after "loaded " (7 characters) is taken as a microsecond reading
                // against `start`: start 1000000 and "loaded 1250000" give 250.0 ms.
                runs.push_back(static_cast<double>(std::stoll(line->substr(7)) - start) / 1000.0);
                break;
            }
        }
        child.wait_for(5s);
    }
    std::ranges::sort(runs);
    // The middle of the sorted times: index 2 of five, the upper middle of four; -1 when none
    // loaded.
    return runs.empty() ? -1 : runs[runs.size() / 2];
}

void print_percentiles(const char* what, const Value& values) {
    std::vector<double> v;
    for (const auto& x : values) v.push_back(x.get<double>());
    std::ranges::sort(v);
    if (v.empty()) {
        std::printf("%s: no samples\n", what);
        return;
    }
    // p50 is v[n/2] and p99 v[n*99/100] by integer division: of 1000 samples, indexes 500 and 990;
    // with one sample all three are that sample.
    std::printf("%s: n=%zu p50=%.3f ms p99=%.3f ms max=%.3f ms\n", what, v.size(), v[v.size() / 2],
                v[v.size() * 99 / 100], v.back());
}

}  // namespace

// NOLINTNEXTLINE(bugprone-exception-escape): a benchmark; terminate's report is enough
int main(int argc, char** argv) {
    // A non-numeric argument gives 0 through atoi.
    const int messages = argc > 1 ? std::atoi(argv[1]) : 20000;

    std::size_t stored = 0;
    std::size_t size = 0;
    const Asset* largest = nullptr;
    // Sums stored and decoded sizes and keeps the largest asset by decoded size; on a tie the
    // first one stays.
    for (const auto& asset : embedded_assets()) {
        stored += asset.stored.size();
        size += asset.size;
        if (!largest || asset.size > largest->size) largest = &asset;
    }
    // Icon pixel bytes count as added to the executable together with the stored asset bytes.
    const auto icons = window_icon().pixels.size() + tray_icon().pixels.size();
    std::printf(
        "embedded assets: %zu files, %zu bytes stored for %zu bytes; icons %zu bytes; "
        "%zu bytes added to the executable\n",
        embedded_assets().size(), stored, size, icons, stored + icons);
    const auto decode_start = steady_us();
    // A hundred decodes timed together: total µs /100 /1000 is ms per decode, so 50000 µs prints
    // 0.500 ms.
    for (int i = 0; i < 100; ++i) (void)decode_asset(*largest);
    std::printf("decode of the largest asset %.*s (%zu bytes): %.3f ms\n",
                static_cast<int>(largest->path.size()), largest->path.data(), largest->size,
                static_cast<double>(steady_us() - decode_start) / 100.0 / 1000.0);

    DesktopSession desktop;
    // A failed baseline (-1) prints a ratio of 0.0 instead of a negative one.
    const double ours = startup_ms(desktop, {RAVLIN_TEST_HOST, "--exit-on-load"});
    const double baseline = startup_ms(desktop, {RAVLIN_BASELINE});
    std::printf(
        "start to page loaded: shell %.1f ms, minimal WebKitGTK %.1f ms, ratio %.2f "
        "(goal <= 1.2)\n",
        ours, baseline, baseline > 0 ? ours / baseline : 0.0);

    {
        // Each WebDriver lives only inside its braces, ending before the next one is made.
        WebDriver driver(desktop, RAVLIN_RECORDER);
        // 1000 awaited invokes, each timed with performance.now; the first rejection answers
        // {error} instead of the array.
        const auto times = driver.execute_async(R"JS(
            const done = arguments[arguments.length - 1];
            const R = window.__RAVLIN_INTERNALS__;
            (async () => {
              const times = [];
              for (let i = 0; i < 1000; i++) {
                const t = performance.now();
                try { await R.invoke("get_settings"); } catch (e) { return done({error: e}); }
                times.push(performance.now() - t);
              }
              done(times);
            })();
        )JS");
        if (times.is_array()) {
            print_percentiles("1000 sequential get_settings round trips (goal p50 <= 2 ms)", times);
        } else {
            std::printf("get_settings round trips: %s\n", ravlin::json::compact(times).c_str());
        }
        // Fetches the asset's path against the page's origin, answering the ms to the whole body
        // and its byte length.
        const auto serve = driver.execute_async(
            "const done = arguments[arguments.length - 1]; const t = performance.now();"
            "fetch('" +
            std::string(largest->path) +
            "').then(r => r.arrayBuffer())"
            ".then(b => done({ms: performance.now() - t, bytes: b.byteLength}));");
        std::printf("serving the largest asset to the page: %s\n",
                    ravlin::json::compact(serve).c_str());
    }

    {
        WebDriver driver(desktop, RAVLIN_TEST_HOST);
        // Ten minutes of script time: 20000 messages at one per 5000 µs take at least 100 s.
        driver.post("/timeouts", Value{{"script", 600000}});
        // The end packet's index is the count sent, and done fires once that many arrived; latency
        // is epoch ms (timeOrigin + now) minus sent_us/1000, and outOfOrder counts messages whose
        // i is not one past the previous.
        std::string script = R"JS(
            const done = arguments[arguments.length - 1];
            const R = window.__RAVLIN_INTERNALS__;
            const latencies = [];
            let next = 0, outOfOrder = 0, end = null;
            const id = R.transformCallback((p) => {
              if (p.end) { end = p.index; }
              else {
                if (p.message.i !== next) outOfOrder++;
                next = p.message.i + 1;
                latencies.push((performance.timeOrigin + performance.now()) - p.message.sent_us / 1000);
              }
              if (end !== null && latencies.length >= end) done({received: latencies.length, end, outOfOrder, latencies});
            });
            R.invoke("stream", {onEvent: "__CHANNEL__:" + id, count: @COUNT@, interval_us: 5000});
        )JS";
        // 7 is the length of "@COUNT@".
        script.replace(script.find("@COUNT@"), 7, std::to_string(messages));
        const auto result = driver.execute_async(script);
        // Without latencies, such as after an invoke error, the whole answer is printed.
        if (result.contains("latencies")) {
            std::printf("%d channel messages at 200/s: received %d of %d, out of order %d\n",
                        messages, result["received"].get<int>(), result["end"].get<int>(),
                        result["outOfOrder"].get<int>());
            print_percentiles("channel delivery latency", result["latencies"]);
        } else {
            std::printf("channel benchmark failed: %s\n", ravlin::json::compact(result).c_str());
        }
    }
    return 0;
}
