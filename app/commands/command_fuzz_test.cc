// A seeded fuzz loop over the argument objects of all 22 commands: wrong types, missing keys, huge
// strings, deep nesting, invalid UTF-8. Every invoke is answered exactly once; a refusal is a JSON
// string; update_settings either refuses with settings.json unchanged or merges and leaves it
// complete and readable.
#include <gtest/gtest.h>

#include <random>

#include "app/commands/testing/command_harness.h"
#include "app/settings.h"

namespace ravlin::commands {
namespace {

// The 22 command names, drawn with replacement each round so every name is about equally likely;
// the order only matters because `pick` indexes it.
constexpr const char* kNames[] = {"get_auth_status",
                                  "get_valid_token",
                                  "handle_auth_session",
                                  "handle_auth_code",
                                  "logout",
                                  "get_settings",
                                  "update_settings",
                                  "get_recording_status",
                                  "start_recording",
                                  "stop_recording",
                                  "pause_recording",
                                  "resume_recording",
                                  "get_recording_sessions",
                                  "update_session_name",
                                  "delete_recording_session",
                                  "retry_failed_uploads",
                                  "get_audio_devices",
                                  "check_system_audio",
                                  "probe_system_audio",
                                  "request_screen_recording",
                                  "start_sign_in",
                                  "get_sign_in_pending"};
// Keys the commands read, plus the settings section and field names, so random objects often reach
// real argument checks and real settings fields instead of being ignored as unknown keys.
constexpr const char* kKeys[] = {"session",
                                 "email",
                                 "code",
                                 "partial",
                                 "onEvent",
                                 "sessionId",
                                 "name",
                                 "audio",
                                 "upload",
                                 "account",
                                 "mic_device_id",
                                 "mic_volume",
                                 "chunk_duration_secs",
                                 "backup_retention_hours",
                                 "campaign_id",
                                 "setup_completed"};

// Builds argument text from a seeded `std::mt19937`, so a given seed always produces the same
// sequence of inputs and a failure can be replayed.
class Generator {
  public:
    explicit Generator(std::uint32_t seed) : m_random(seed) {}

    std::string value(int depth) {
        // `pick(10)` yields 0–9 and 9 falls to `default`; once `depth` passes 6 only cases 0–6
        // (scalars and strings) can come up, so objects and arrays stop nesting there.
        switch (pick(depth > 6 ? 7 : 10)) {
            case 0:
                return "null";
            case 1:
                return pick(2) ? "true" : "false";
            case 2:
                // `m_random()` spans 0 to 2^32−1; subtracting 2^31 moves that to −2^31 … 2^31−1,
                // e.g. 0 becomes −2147483648, so negative numbers and the 32-bit edges both occur.
                return std::to_string(static_cast<std::int64_t>(m_random()) - (1ll << 31));
            case 3:
                // `1e400` lies beyond the range of a double, and `-0.5` is a negative fraction
                // where counts or hours expect a whole non-negative number.
                return pick(2) ? "1e400" : "-0.5";
            case 4:
                return string();
            case 5:
                // A well-formed channel reference with an id from 0 to 99, which
                // `start_recording`-style readers accept.
                return R"("__CHANNEL__:)" + std::to_string(m_random() % 100) + "\"";
            case 6:
                // A canonical UUID, so `sessionId` checks sometimes pass and the command goes on
                // to its later keys.
                return R"("0b6c2b58-3b7d-4f0e-8c44-7d2c1e9a5f10")";
            case 7:
                return object(depth + 1);
            case 8: {
                std::string out = "[";
                // `pick(4)` gives 0–3 elements, so empty arrays occur; the comma goes before every
                // element except the first.
                for (int i = 0, n = pick(4); i < n; ++i) out += (i ? "," : "") + value(depth + 1);
                return out + "]";
            }
            default:
                // The counts of `[` and `]` are drawn separately (0–299 each), so the text is
                // usually unbalanced and not JSON at all, e.g. 3 and 1 gives `[[[1]`; equal counts
                // give deep but valid nesting.
                return std::string(static_cast<std::size_t>(pick(300)), '[') + "1" +
                       std::string(static_cast<std::size_t>(pick(300)), ']');
        }
    }

    std::string object(int depth) {
        std::string out = "{";
        // `pick(5)` gives 0–4 members, and keys are drawn with replacement, so duplicate keys such
        // as two `"audio"` members can appear.
        for (int i = 0, n = pick(5); i < n; ++i) {
            if (i) out += ",";
            // The object passes its own `depth` to `value`, which adds one only when it opens
            // another object or array.
            out += "\"" + std::string(kKeys[pick(std::size(kKeys))]) + "\":" + value(depth);
        }
        return out + "}";
    }

    std::string string() {
        std::string out = "\"";
        const int kind = pick(4);
        // Kind 0 is a 100,000-letter string; kind 1 is short and about a third of its bytes are
        // stray continuation bytes, making it invalid UTF-8; kinds 2 and 3 are short plain
        // lowercase strings.
        const std::size_t length = kind == 0 ? 100'000 : static_cast<std::size_t>(pick(12));
        for (std::size_t i = 0; i < length; ++i) {
            if (kind == 1 && pick(3) == 0) {
                out += static_cast<char>(0x80 + pick(0x40));  // a stray continuation byte
            } else {
                out += static_cast<char>('a' + pick(26));
            }
        }
        return out + "\"";
    }

    // Returns 0 … n−1; `n` must be positive, since zero would be a modulo by zero. Public so the
    // test can draw names and choices from the same stream.
    int pick(std::size_t n) { return static_cast<int>(m_random() % n); }

  private:
    std::mt19937 m_random;
};

// Runs 600 random invokes in sequence against one harness and checks every answer, then counts all
// answers after shutdown.
TEST(CommandFuzz, EveryInvokeIsAnsweredOnceAndSettingsStayWhole) {
    testing::HarnessOptions options;
    app::AuthEndpoints unreachable;  // nothing listens there; requests fail at once
    unreachable.workers_url = "http://127.0.0.1:9";
    unreachable.auth_url = "http://127.0.0.1:9";
    // Short timeouts keep the auth commands that do reach the network from holding up a round.
    unreachable.timeouts = {std::chrono::milliseconds(500), std::chrono::milliseconds(1000)};
    options.endpoints = unreachable;
    // The probe pause becomes a no-op and screen capture always reports granted, so the audio
    // probe and permission commands answer without waiting or prompting.
    options.runtime.hooks.probe_pause = [](std::chrono::milliseconds) {};
    options.runtime.hooks.request_screen_capture = [] { return true; };
    testing::CommandHarness harness(std::move(options));
    ASSERT_TRUE(harness.state);
    const auto settings_file = harness.state->data_dir() / "settings.json";
    // On a fresh data folder settings.json does not exist; one empty merge writes it, so every
    // later before/after comparison and `read_settings` call has a real file.
    ASSERT_TRUE(harness.call("update_settings", R"({"partial":{}})").ok);

    std::vector<std::shared_ptr<testing::AnswerBox>> boxes;
    // A fixed seed makes the 600 rounds identical on every run.
    Generator generate(20261216);
    for (int round = 0; round < 600; ++round) {
        const std::string name = kNames[generate.pick(std::size(kNames))];
        // One round in ten sends a lone value as the whole argument text, which may be a
        // non-object or not JSON at all; the rest send an object.
        std::string args = generate.pick(10) == 0 ? generate.value(0) : generate.object(0);
        // The fuzz loop never starts a real recording twice in a row without a stop.
        if (name == "start_recording") args = R"({"onEvent":"__CHANNEL__:1"})";
        // Only the first 200 characters are traced, because a generated string can be 100,000
        // characters long.
        SCOPED_TRACE(name + " " + args.substr(0, 200));
        const std::string before = test::read_file(settings_file);

        // Every box stays alive until the end, so an answer that arrives after its round still
        // lands in it and shows up in the final count.
        auto box = boxes.emplace_back(std::make_shared<testing::AnswerBox>());
        dispatch_command(harness.state, Invoke{name, args, harness.origin()},
                         Responder(name, box->reply_fn()), *harness.runtime);
        ASSERT_TRUE(box->wait(std::chrono::seconds(20)));
        Reply reply;
        {
            std::lock_guard lock(box->mutex);
            // Only the first reply is checked here; any later ones are caught by the size check
            // after shutdown.
            reply = box->replies.front();
        }
        auto value = json::parse(reply.json);
        // Every answer must be valid JSON, even when the arguments carried invalid UTF-8 or broken
        // syntax.
        ASSERT_TRUE(value) << reply.json.substr(0, 200);
        if (!reply.ok) {
            // A failure is either a refusal string or a `{code, message}` error object.
            EXPECT_TRUE(value->is_string() || value->is_object());
        }

        if (name == "update_settings") {
            const std::string after = test::read_file(settings_file);
            if (!reply.ok) {
                // With settings.json writable, a failing `update_settings` can only be an argument
                // refusal (a string), and the file must be byte-for-byte what it was before.
                EXPECT_TRUE(value->is_string());
                EXPECT_EQ(after, before);
            } else {
                // A successful merge must leave a file that the settings reader still accepts
                // whole.
                EXPECT_TRUE(app::read_settings(after)) << after;
            }
        }
        // Stops a recording that did start, so the next `start_recording` never finds one already
        // running.
        if (name == "start_recording" && reply.ok) harness.call("stop_recording");
    }
    // Late second answers would show up here.
    harness.runtime->shutdown();
    // Each invoke must have exactly one reply, including any a dropped responder sent for itself
    // during shutdown.
    for (const auto& box : boxes) EXPECT_EQ(box->replies.size(), 1u);
}

}  // namespace
}  // namespace ravlin::commands
