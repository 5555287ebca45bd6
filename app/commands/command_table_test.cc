// The command contract as tables: unknown names, argument refusals, exact results and error codes
// of every command on a fresh data folder, a rename, and the responder's exactly-once rule.
#include <gtest/gtest.h>

#include <fstream>

#include "app/commands/bridge.h"
#include "app/commands/testing/command_harness.h"
#include "common/page_channel.h"
#include "device/audio_backend.h"
#include "device/platform/scripted/scripted_platform.h"

namespace ravlin::commands {
namespace {

using testing::CommandHarness;

// Refusals arrive as a JSON string, so the expected text is encoded the same way, with quotes and
// escapes, before comparison.
std::string refusal(const std::string& text) { return json::compact(json::Value(text)); }

// The answer for no account: `is_authenticated` false and every other field null.
constexpr const char* kSignedOut =
    R"({"is_authenticated":false,"access_token":null,"refresh_token":null,)"
    R"("machine_session_id":null,"email":null,"expires_at":null})";
// The exact default answer, compared as text, so key order and number formatting matter: `1.0`,
// `150.0` and `0.7` must print exactly this way.
constexpr const char* kDefaultSettings =
    R"({"audio":{"mic_device_id":null,"noise_suppression_enabled":false,)"
    R"("suppression_level":0.7,"mic_volume":1.0,"system_volume":0.8,)"
    R"("voice_isolation_enabled":false,"music_suppression_enabled":false},)"
    R"("upload":{"auto_upload":true,"chunk_duration_secs":150.0,"keep_local_backup":true,)"
    R"("backup_retention_hours":24},"account":{"campaign_id":null,"session_name_template":"",)"
    R"("setup_completed":false,"setup_app_version":null}})";
// The error object returned when a sign-in link arrives without a pending sign-in started in this
// application.
constexpr const char* kNotStarted =
    R"({"code":"SIGN_IN_NOT_STARTED","message":"No sign-in was started in this application; )"
    R"(press the sign-in button first"})";
constexpr const char* kUuid = "0b6c2b58-3b7d-4f0e-8c44-7d2c1e9a5f10";

// Case changes, a trailing space, a prefix, an empty name, a suffix and a plugin-style name must
// all be refused, with the name echoed exactly as sent.
TEST(CommandDispatch, UnknownNamesAreRefusedWithTheNameAsSent) {
    CommandHarness harness;
    ASSERT_TRUE(harness.state);
    for (const std::string name : {"Start_Recording", "start_recording ", "start_record", "",
                                   "get_settingsx", "plugin:event|listen", "logou"}) {
        SCOPED_TRACE(name);
        auto box = std::make_shared<testing::AnswerBox>();
        // `dispatch_command` returns false for an unknown name and has already answered before it
        // returns; no task is queued.
        EXPECT_FALSE(dispatch_command(harness.state, Invoke{name, "{}", harness.origin()},
                                      Responder(name, box->reply_fn()), *harness.runtime));
        ASSERT_EQ(box->replies.size(), 1u);  // answered on the spot
        EXPECT_FALSE(box->replies[0].ok);
        EXPECT_EQ(box->replies[0].json, refusal("Command " + name + " not found"));
    }
}

// One refusal case; a null `text` means only the `partial` prefix of the refusal is checked, not
// the exact reason.
struct RefusalCase {
    const char* name;
    std::string args;
    const char* text;
};

TEST(CommandDispatch, ArgumentRefusals) {
    CommandHarness harness;
    // Keys are checked in order (`sessionId` before `name`, `code` before `email`), and reasons
    // never quote the value. Malformed channel values get the bare channel text without the
    // `invalid args` prefix; 99999999999 exceeds the 32-bit maximum of 4294967295. The last three
    // `update_settings` cases (negative hours, a duplicate section, an array in place of the
    // object) only pin the prefix.
    const RefusalCase cases[] = {
        {"update_session_name", R"({"name":"x"})",
         "invalid args `sessionId` for command `update_session_name`: command "
         "update_session_name missing required key sessionId"},
        {"update_session_name", R"({"sessionId":5,"name":"x"})",
         "invalid args `sessionId` for command `update_session_name`: invalid type: an integer, "
         "expected a string"},
        {"update_session_name", R"({"sessionId":"../../etc","name":"x"})",
         "invalid args `sessionId` for command `update_session_name`: not a canonical UUID"},
        {"update_session_name", std::string(R"({"sessionId":")") + kUuid + R"("})",
         "invalid args `name` for command `update_session_name`: command update_session_name "
         "missing required key name"},
        {"delete_recording_session", R"({"sessionId":null})",
         "invalid args `sessionId` for command `delete_recording_session`: invalid type: null, "
         "expected a string"},
        {"handle_auth_code", R"({"code":"c","email":7})",
         "invalid args `email` for command `handle_auth_code`: invalid type: an integer, expected "
         "a string"},
        {"handle_auth_code", R"({})",
         "invalid args `code` for command `handle_auth_code`: command handle_auth_code missing "
         "required key code"},
        {"handle_auth_session", R"({"session":["a"]})",
         "invalid args `session` for command `handle_auth_session`: invalid type: an array, "
         "expected a string"},
        {"start_recording", R"({})",
         "invalid args `onEvent` for command `start_recording`: command start_recording missing "
         "required key onEvent"},
        {"start_recording", R"({"onEvent":12})",
         "invalid args `onEvent` for command `start_recording`: invalid type: an integer, "
         "expected a string"},
        {"start_recording", R"({"onEvent":"12"})",
         "invalid channel value `12`, expected a string in the `__CHANNEL__:ID` format"},
        {"start_recording", R"({"onEvent":"__CHANNEL__:x1"})",
         "invalid channel value `__CHANNEL__:x1`, expected a string in the `__CHANNEL__:ID` "
         "format"},
        {"start_recording", R"({"onEvent":"__CHANNEL__:99999999999"})",
         "invalid channel value `__CHANNEL__:99999999999`, expected a string in the "
         "`__CHANNEL__:ID` format"},
        {"update_settings", R"({})",
         "invalid args `partial` for command `update_settings`: command update_settings missing "
         "required key partial"},
        {"update_settings", R"({"partial":{"upload":{"backup_retention_hours":-1}}})", nullptr},
        {"update_settings", R"({"partial":{"audio":{"mic_volume":1},"audio":{}}})", nullptr},
        {"update_settings", R"([1,2])", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.args);
        const Reply reply = harness.call(c.name, c.args);
        EXPECT_FALSE(reply.ok);
        auto value = json::parse(reply.json);
        ASSERT_TRUE(value);
        // Argument refusals are always a plain string, never a `{code, message}` object.
        ASSERT_TRUE(value->is_string()) << reply.json;  // a refusal, never an object
        if (c.text != nullptr) {
            EXPECT_EQ(value->get<std::string>(), c.text);
        } else {
            EXPECT_TRUE(value->get<std::string>().starts_with(
                "invalid args `partial` for command `update_settings`: "))
                << reply.json;
        }
    }
    // Nothing ran: no recording, settings untouched, no session record.
    EXPECT_EQ(harness.call("get_recording_status").json,
              R"({"state":"idle","duration_secs":0.0,"chunks_created":0,"chunks_uploaded":0,)"
              R"("chunks_pending":0})");
    // Defaults are still answered, and no settings.json exists, so no refused update wrote
    // anything.
    EXPECT_EQ(harness.call("get_settings").json, kDefaultSettings);
    EXPECT_FALSE(std::filesystem::exists(harness.state->data_dir() / "settings.json"));
}

// One expected answer: whether it succeeds, and the exact JSON text.
struct ResultCase {
    const char* name;
    std::string args;
    bool ok;
    std::string json;
};

TEST(CommandDispatch, ResultsAndErrorCodesOnAFreshDataFolder) {
    // A scripted audio platform with one 44100 Hz mono input and one output, both defaults;
    // `ScopedAudioPlatform` installs it for the rest of the test, so `get_audio_devices` lists
    // exactly these two. The expected listing shows the output at 48000 Hz stereo, which this test
    // does not set.
    device::platform::ScriptedPlatform* scripted = nullptr;
    auto platform = std::make_shared<device::platform::ScriptedPlatform>();
    scripted = platform.get();
    scripted->add_device(device::platform::ScriptedDeviceSetup::input("USB Mic", 44100, 1));
    scripted->add_device(device::platform::ScriptedDeviceSetup::output("Speakers"));
    scripted->set_default(device::platform::DataFlow::kCapture, "USB Mic");
    scripted->set_default(device::platform::DataFlow::kRender, "Speakers");
    device::ScopedAudioPlatform use(platform);

    testing::HarnessOptions options;
    // Screen capture reports granted, so `request_screen_recording` answers available.
    options.runtime.hooks.request_screen_capture = [] { return true; };
    CommandHarness harness(std::move(options));
    // The closing brace is cut off and a `name` member is appended, so the text becomes
    // `{"sessionId":"…","name":""}`; the empty name passes argument reading and fails only at the
    // lookup.
    const std::string session_arg = std::string(R"({"sessionId":")") + kUuid + R"("})";
    // The cases run in order and depend on each other. Sign-in links are refused, then
    // `start_sign_in` makes one pending, and `logout` clears it. Unknown keys to `get_settings`
    // are ignored. Stopping while idle succeeds, but pausing or resuming fails. Deleting an
    // unknown session succeeds with null.
    const ResultCase cases[] = {
        {"get_auth_status", "{}", true, kSignedOut},
        {"get_valid_token", "{}", true, kSignedOut},
        // A sign-in link is taken only while a sign-in started here is pending; logout ends it.
        {"get_sign_in_pending", "{}", true, "false"},
        {"handle_auth_code", R"({"code":"c1"})", false, kNotStarted},
        {"handle_auth_session", R"({"session":"s1","email":"a@b.c"})", false, kNotStarted},
        {"start_sign_in", "{}", true, "null"},
        {"get_sign_in_pending", "{}", true, "true"},
        {"get_settings", R"({"extra":1})", true, kDefaultSettings},
        {"get_recording_status", "{}", true,
         R"({"state":"idle","duration_secs":0.0,"chunks_created":0,"chunks_uploaded":0,)"
         R"("chunks_pending":0})"},
        {"get_recording_sessions", "{}", true, "[]"},
        {"retry_failed_uploads", "{}", true, "0"},
        {"pause_recording", "{}", false,
         R"({"code":"AUDIO_CAPTURE","message":"Audio capture error: Recording is not active"})"},
        {"resume_recording", "{}", false,
         R"({"code":"AUDIO_CAPTURE","message":"Audio capture error: Recording is not active"})"},
        {"stop_recording", "{}", true, "null"},
        {"update_session_name", session_arg.substr(0, session_arg.size() - 1) + R"(,"name":""})",
         false, R"({"code":"SESSION_NOT_FOUND","message":"Session not found"})"},
        {"delete_recording_session", session_arg, true, "null"},
        {"logout", "{}", true, "null"},
        {"get_sign_in_pending", "{}", true, "false"},
        {"get_audio_devices", "{}", true,
         R"([{"id":"USB Mic","name":"USB Mic","device_type":"input","is_default":true,)"
         R"("sample_rate":44100,"channels":1},{"id":"Speakers","name":"Speakers",)"
         R"("device_type":"output","is_default":true,"sample_rate":48000,"channels":2}])"},
        {"check_system_audio", "{}", true, R"({"available":true,"silent":false,"reason":null})"},
        {"request_screen_recording", "{}", true,
         R"({"available":true,"silent":false,"reason":null})"},
    };
    // Both the outcome and the exact text are compared, so any change to field order or formatting
    // fails here.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Reply reply = harness.call(c.name, c.args);
        EXPECT_EQ(reply.ok, c.ok);
        EXPECT_EQ(reply.json, c.json);
    }
}

// One merge sets several fields; the answer is the whole merged settings, the same text
// `get_settings` returns and the file holds.
TEST(CommandDispatch, SettingsChangesAreAnsweredWholeAndWritten) {
    CommandHarness harness;
    const std::string answer =
        harness
            .call("update_settings",
                  R"({"partial":{"audio":{"mic_device_id":"USB Mic","suppression_level":0.7},)"
                  R"("upload":{"chunk_duration_secs":300},"account":{"setup_completed":true,)"
                  R"("setup_app_version":"9.9"},"other":{}}})")
            .json;
    auto value = json::parse(answer);
    ASSERT_TRUE(value) << answer;
    EXPECT_EQ((*value)["audio"]["mic_device_id"], "USB Mic");
    // A value equal to its default is still part of the whole answer.
    EXPECT_NE(answer.find(R"("suppression_level":0.7,)"), std::string::npos) << answer;
    // The integer 300 is answered as the float `300.0`.
    EXPECT_NE(answer.find(R"("chunk_duration_secs":300.0,)"), std::string::npos) << answer;
    // The `setup_app_version` sent (`9.9`) is not kept; the answer carries `0.2.0`, and the
    // unknown `other` section is dropped.
    EXPECT_NE(answer.find(R"("setup_completed":true,"setup_app_version":"0.2.0")"),
              std::string::npos);
    EXPECT_EQ(harness.call("get_settings").json, answer);
    const std::string file = test::read_file(harness.state->data_dir() / "settings.json");
    // The file may be formatted differently; only its compacted form must equal the answer.
    EXPECT_EQ(json::compact(*json::parse(file)), answer);

    // null clears, an empty section changes nothing.
    const std::string cleared =
        harness
            .call("update_settings", R"({"partial":{"audio":{"mic_device_id":null},"upload":{}}})")
            .json;
    // An explicit null clears `mic_device_id`, while the empty `upload` section leaves the earlier
    // 300 in place.
    EXPECT_NE(cleared.find(R"("mic_device_id":null)"), std::string::npos);
    EXPECT_NE(cleared.find(R"("chunk_duration_secs":300.0)"), std::string::npos);
}

TEST(CommandDispatch, AFailedSettingsWriteAnswersIoAndKeepsTheChange) {
    CommandHarness harness;
    // A folder where settings.json should be: the rename over it fails.
    std::filesystem::create_directories(harness.state->data_dir() / "settings.json" / "x");
    const Reply reply =
        harness.call("update_settings", R"({"partial":{"account":{"campaign_id":"c1"}}})");
    EXPECT_FALSE(reply.ok);
    auto error = json::parse(reply.json);
    ASSERT_TRUE(error && error->is_object()) << reply.json;
    EXPECT_EQ((*error)["code"], "IO");
    // The message carries the system's text for writing over a directory.
    EXPECT_EQ((*error)["message"], "IO error: Is a directory");
    // The change stays in memory even though it was not written: `get_settings` still shows it.
    EXPECT_NE(harness.call("get_settings").json.find(R"("campaign_id":"c1")"), std::string::npos);
}

TEST(CommandDispatch, ARenamedSessionIsListedWithItsNewName) {
    CommandHarness harness;
    // The session is stored straight through the queue, so only the rename goes through the
    // command layer.
    ASSERT_TRUE(harness.state->queue()->save_session({.session_id = kUuid,
                                                      .note_id = std::nullopt,
                                                      .campaign_id = "c1",
                                                      .created_at = 1700000000,
                                                      .name = "Session"}));
    const Reply reply =
        harness.call("update_session_name", std::string(R"({"sessionId":")") + kUuid +
                                                R"(","name":"Board \"Q3\" review"})");
    EXPECT_TRUE(reply.ok);
    EXPECT_EQ(reply.json, "null");
    auto list = json::parse(harness.call("get_recording_sessions").json);
    ASSERT_TRUE(list && list->size() == 1u);
    EXPECT_EQ((*list)[0]["name"], "Board \"Q3\" review");
    // The listing uses camelCase keys (`campaignId`, `createdAt`), unlike the snake_case settings.
    EXPECT_EQ((*list)[0]["campaignId"], "c1");
    EXPECT_EQ((*list)[0]["createdAt"], 1700000000);
}

// Only the first answer of a responder counts, and later `ok` or `error` calls are ignored. A
// responder destroyed without answering sends a refusal naming its command.
TEST(Responder, AnswersExactlyOnceAndAnswersForItselfWhenDropped) {
    testing::AnswerBox box;
    {
        Responder responder("get_settings", box.reply_fn());
        responder.ok("1");
        responder.ok("2");
        responder.error({"m", "C"});
        EXPECT_TRUE(responder.answered());
    }
    ASSERT_EQ(box.replies.size(), 1u);
    EXPECT_EQ(box.replies[0].json, "1");

    testing::AnswerBox dropped;
    { Responder responder("stop_recording", dropped.reply_fn()); }
    ASSERT_EQ(dropped.replies.size(), 1u);
    EXPECT_FALSE(dropped.replies[0].ok);
    EXPECT_EQ(dropped.replies[0].json, refusal("command `stop_recording` ended without an answer"));

    // The envelope puts a success under `value` and a failure under `error`, inserting the text as
    // JSON rather than as a string.
    EXPECT_EQ(reply_envelope({true, "null"}), R"({"ok":true,"value":null})");
    EXPECT_EQ(reply_envelope({false, R"({"code":"C","message":"m"})"}),
              R"({"ok":false,"error":{"code":"C","message":"m"}})");
    // `command_error_json` takes the message first and the code second, and writes `code` before
    // `message`, escaping quotes and newlines.
    EXPECT_EQ(command_error_json({"a \"q\"\n", "SESSION_LIST"}),
              R"({"code":"SESSION_LIST","message":"a \"q\"\n"})");
}

// Packets are numbered from 0. A delivery the sink refuses still uses its index, so the numbering
// has no gap, and destroying the channel sends one `end` packet with the next index.
TEST(PageChannel, NumbersFromZeroThenSendsTheEndOnce) {
    auto sink = std::make_shared<testing::RecordingSink>();
    {
        PageChannel channel(sink, 42);
        EXPECT_TRUE(channel.send(R"({"a":1})"));
        sink->set_accept(false);
        EXPECT_FALSE(channel.send("2"));  // dropped, the numbering goes on
        sink->set_accept(true);
        EXPECT_TRUE(channel.send("null"));
    }
    EXPECT_EQ(
        sink->packets(42),
        (std::vector<std::string>{R"({"index":0,"message":{"a":1}})", R"({"index":1,"message":2})",
                                  R"({"index":2,"message":null})", R"({"index":3,"end":true})"}));
    // `parse_id` accepts exactly the decimal ids 0 to 4294967295 after the exact prefix
    // `__CHANNEL__:`. It refuses an id above that range, an empty id, a sign, a space and a
    // lowercase prefix.
    for (const auto& [text, id] : std::vector<std::pair<std::string, std::optional<std::uint32_t>>>{
             {"__CHANNEL__:0", 0u},
             {"__CHANNEL__:4294967295", 4294967295u},
             {"__CHANNEL__:4294967296", std::nullopt},
             {"__CHANNEL__:", std::nullopt},
             {"__CHANNEL__:-1", std::nullopt},
             {"__CHANNEL__: 1", std::nullopt},
             {"__channel__:1", std::nullopt},
         }) {
        EXPECT_EQ(page_channel::parse_id(text), id) << text;
    }
}

}  // namespace
}  // namespace ravlin::commands
