// The headless driver's two streams: standard output carries the protocol only, one whole line per
// answer or channel packet, byte for byte the texts the in-process bridge gives the page for the
// same invokes; the log lines go to standard error in the application's own layout.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <regex>

#include "app/commands/bridge.h"
#include "app/commands/testing/command_harness.h"
#include "app/state.h"
#include "common/json.h"
#include "tests/e2e_headless/driver_process.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace ravlin::commands {
namespace {

using namespace std::chrono_literals;

struct Call {
    std::string cmd;
    std::string args;
};

// Batches of invokes whose answers depend on nothing but a fresh data folder and an absent sound
// server. The driver runs the invokes of a batch concurrently, so none changes what another sees.
const std::vector<std::vector<Call>> kBatches = {
    {
        {"get_settings", "{}"},
        {"get_recording_status", "{}"},
        {"get_recording_sessions", "{}"},
        {"get_auth_status", "{}"},
        {"get_valid_token", "{}"},
        {"stop_recording", "{}"},
        {"update_settings", R"({"partial":5})"},
        {"update_session_name", R"({"sessionId":"../x","name":"n"})"},
        {"no_such_command", "{}"},
    },
    {{"start_recording", R"({"onEvent":"__CHANNEL__:9"})"}},
};

// "id <n>" / "channel 9 <packet>" -> the text the page receives.
using Texts = std::map<std::string, std::string>;

// The same invokes through the bridge in this process, numbered from 1, on a fresh data folder.
Texts page_texts(const std::filesystem::path& data_dir) {
    Texts page;
    app::AppStateOptions state_options;
    state_options.data_dir = data_dir;
    auto state = app::AppState::create(std::move(state_options));
    EXPECT_TRUE(state.has_value());
    if (!state) return page;
    CommandRuntime runtime;
    auto sink = std::make_shared<testing::RecordingSink>();
    int id = 0;
    for (const auto& batch : kBatches) {
        for (const Call& call : batch) {
            auto box = std::make_shared<testing::AnswerBox>();
            dispatch_command(*state, Invoke{call.cmd, call.args, {"test page", sink}},
                             Responder(call.cmd, box->reply_fn()), runtime);
            EXPECT_TRUE(box->wait()) << call.cmd;
            std::lock_guard lock(box->mutex);
            if (!box->replies.empty()) {
                page["id " + std::to_string(++id)] = reply_envelope(box->replies.front());
            }
        }
    }
    EXPECT_TRUE(sink->wait_end(9));
    for (const auto& packet : sink->packets(9)) page["channel 9 " + packet] = packet;
    runtime.shutdown();
    return page;
}

TEST(HeadlessDriverOutput, AnswersAreThePageTextsAndLogsGoToStandardError) {
    test::TempDir dir;
    test::ScopedEnv env;
    env.set("PULSE_SERVER", "unix:" + (dir / "no-sound-server").string());
    std::vector<std::string> out;
    std::vector<std::string> err;
    {
        test::DriverProcess driver(dir / "driver", "", {"SPDLOG_LEVEL=debug", "NO_COLOR=1"});
        ASSERT_TRUE(driver.running());
        for (const auto& batch : kBatches) {
            std::vector<int> ids;
            ids.reserve(batch.size());
            for (const Call& call : batch) ids.push_back(driver.send(call.cmd, call.args));
            for (const int id : ids) EXPECT_TRUE(driver.answer(id).is_object()) << id;
        }
        EXPECT_TRUE(driver.wait_for(R"({"channel":9,)"));
        EXPECT_TRUE(driver.wait_for(R"("end":true)"));
        EXPECT_TRUE(driver.finish());
        out = driver.lines();
        err = driver.error_lines();
    }

    // Every line of standard output is one answer or packet; nothing else.
    Texts driver;
    const std::regex answer(R"(^\{"id":(\d+),(.*)$)");
    const std::regex packet(R"(^\{"channel":9,(.*)$)");
    for (const auto& line : out) {
        std::smatch m;
        if (std::regex_match(line, m, answer)) {
            driver["id " + m[1].str()] = "{" + m[2].str();
        } else if (std::regex_match(line, m, packet)) {
            driver["channel 9 {" + m[1].str()] = "{" + m[1].str();
        } else {
            ADD_FAILURE() << "not a protocol line: " << line;
        }
        EXPECT_TRUE(json::parse(line).has_value()) << line;
    }
    EXPECT_EQ(driver, page_texts(dir / "page"));

    // Log lines on standard error, in the logger's layout, and only there.
    const std::regex log_line(
        R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z +(TRACE|DEBUG|INFO|WARN|ERROR) [\w:.-]+: .*)");
    int logged = 0;
    for (const auto& line : err) {
        if (std::regex_match(line, log_line) && line.find("quillbox_lib::") != std::string::npos) {
            ++logged;
        }
    }
    EXPECT_GT(logged, 0);
}

// A line over 16 MiB is answered with a refusal without being held whole, and the next line is
// served; ids come back as the text they were sent as, whatever JSON value they are, also after a
// byte order mark.
TEST(HeadlessDriverOutput, RefusesOverlongLinesAndEchoesIdsAsSent) {
    test::TempDir dir;
    test::ScopedEnv env;
    env.set("PULSE_SERVER", "unix:" + (dir / "no-sound-server").string());
    const std::vector<std::string> ids = {
        "123456789012345678901234567890", "1.50", "-0", "1E2", R"("\u00e9")", R"([1, {"a":"}"}])",
    };
    std::vector<std::string> out;
    {
        test::DriverProcess driver(dir / "driver", "");
        ASSERT_TRUE(driver.running());
        driver.send_raw(R"({"id":1,"cmd":"get_settings","pad":")" + std::string(17u << 20, 'x') +
                        "\"}\n");
        for (const auto& id : ids) {
            driver.send_raw(R"({"cmd":"get_recording_status","id":)" + id + "}\n");
        }
        // A line that starts with a UTF-8 byte order mark keeps its id too.
        driver.send_raw(
            "\xEF\xBB\xBF"
            R"({"id":"bom","cmd":"get_recording_status"})"
            "\n");
        EXPECT_TRUE(driver.finish());
        out = driver.lines();
    }
    ASSERT_EQ(out.size(), 2 + ids.size());
    EXPECT_EQ(out[0], R"({"id":null,"ok":false,"error":"the line is longer than 16777216 bytes"})");
    // The answers of one batch come in any order.
    std::vector<std::string> echoed;
    for (std::size_t i = 1; i < out.size(); ++i) {
        const auto end = out[i].find(R"(,"ok":true,)");
        ASSERT_NE(end, std::string::npos) << out[i];
        ASSERT_TRUE(out[i].starts_with(R"({"id":)")) << out[i];
        echoed.push_back(out[i].substr(6, end - 6));
        EXPECT_TRUE(json::parse(out[i]).has_value()) << out[i];
    }
    std::ranges::sort(echoed);
    auto sent = ids;
    sent.emplace_back(R"("bom")");
    std::ranges::sort(sent);
    EXPECT_EQ(echoed, sent);
}

}  // namespace
}  // namespace ravlin::commands
