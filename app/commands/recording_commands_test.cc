// Recordings through the commands on scripted devices with the real encoder and the fake web
// service: a whole recording up to its upload, double and concurrent stops, a stop right after
// the start, a refused start.
#include <gtest/gtest.h>

#include <ctime>
#include <thread>

#include "app/commands/testing/fake_service_command_test.h"
#include "tests/fake_service/fake_service.h"
#include "tests/support/log_capture.h"

namespace ravlin::commands {
namespace {

using testing::CommandHarness;
using namespace std::chrono_literals;

// The campaign id set in the settings; the uploaded session's summary must carry it back.
constexpr const char* kCampaign = "0b6c2b58-3b7d-4f0e-8c44-7d2c1e9a5f10";
// Start arguments that bind the recording's events to page channel 7, which the tests read through
// the sink.
constexpr const char* kStartArgs = R"({"onEvent":"__CHANNEL__:7"})";

class RecordingCommandsTest : public testing::FakeServiceCommandTest {
  protected:
    RecordingCommandsTest()
        : FakeServiceCommandTest(std::chrono::seconds(5), std::chrono::seconds(10)) {}

    // Returns early after a fatal failure in the base setup. Otherwise it sets the campaign and
    // one-second chunks, so a few seconds of fed audio give several chunks.
    void SetUp() override {
        FakeServiceCommandTest::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        ASSERT_EQ(harness
                      ->call("update_settings",
                             std::string(R"({"partial":{"account":{"campaign_id":")") + kCampaign +
                                 R"("},"upload":{"chunk_duration_secs":1}}})")
                      .ok,
                  true);
    }

    // Signs in through the bridge-code flow with an access token whose expiry is far in the
    // future. The same parameter takes time(nullptr) + 60 below, so here no renewal is due.
    void sign_in() {
        const std::string token = fake_service::FakeService::make_access_token(
            "3f1c2a9e-5b7d-4e8f-9a0b-1c2d3e4f5a6b", 4'000'000'000);
        service->add_bridge_code("code-1", token, "refresh-1");
        ASSERT_EQ(harness->call("start_sign_in").json, "null");  // the sign-in button
        ASSERT_EQ(harness->call("handle_auth_code", R"({"code":"code-1","email":"a@b.c"})").json,
                  "null");
    }

    // Reads the sessions straight from the core's queue rather than through a command. A failed
    // read fails the test and yields an empty list.
    std::vector<app::SessionWithEntries> stored() {
        auto list = harness->state->queue()->list_sessions_with_entries();
        EXPECT_TRUE(list);
        return list ? *list : std::vector<app::SessionWithEntries>{};
    }

    // The page's view of the sessions, through the get_recording_sessions command.
    json::Value sessions() {
        auto value = json::parse(harness->call("get_recording_sessions").json);
        EXPECT_TRUE(value && value->is_array());
        return value ? *value : json::Value::array();
    }
};

// Feeds 150 blocks, pauses, then feeds 100 more. At the half second per 50 blocks noted further
// down, that is 2.5 s of audio, so at least two one-second chunks are encoded. One joined file per
// session is what gets stored and uploaded.
TEST_F(RecordingCommandsTest, AWholeRecordingIsUploadedAndListedWithItsNote) {
    sign_in();
    auto& sink = *harness->sink;
    harness->feed(150);
    ASSERT_EQ(harness->call("start_recording", kStartArgs).json, "null");
    ASSERT_TRUE(harness->wait_fed());
    ASSERT_EQ(harness->call("pause_recording").json, "null");
    // The pause is confirmed by the paused state arriving on channel 7, not just by the null
    // answer.
    ASSERT_TRUE(sink.wait_for_text(7, R"("state":"paused")"));
    ASSERT_EQ(harness->call("resume_recording").json, "null");
    harness->feed(100);
    ASSERT_TRUE(harness->wait_fed());
    EXPECT_EQ(json::parse(harness->call("get_recording_status").json)->at("state"), "recording");

    ASSERT_EQ(harness->call("stop_recording").json, "null");
    ASSERT_TRUE(sink.wait_end(7));

    // The page saw the recording from its first state to its last, then the end.
    const auto messages = sink.messages(7);
    ASSERT_GE(messages.size(), 4u);
    EXPECT_EQ(json::compact(messages.front()), R"({"type":"StateChanged","state":"recording"})");
    EXPECT_EQ(json::compact(messages.back()), R"({"type":"StateChanged","state":"idle"})");
    int encoded = 0;
    for (const auto& m : messages) encoded += m["type"] == "ChunkEncoded";
    EXPECT_GE(encoded, 2);

    // After the stop, the chunks are joined into one file per session: one stored session with one
    // entry, a non-empty file and a ledger.json beside it.
    const auto records = stored();
    ASSERT_EQ(records.size(), 1u);
    ASSERT_EQ(records[0].entries.size(), 1u);
    const std::string file = records[0].entries[0].file_path;
    ASSERT_TRUE(std::filesystem::exists(file));
    EXPECT_GT(std::filesystem::file_size(file), 0u);
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(file).parent_path() / "ledger.json"));

    // The worker uploads it; the list shows it completed with its note.
    json::Value summary;
    // Polls up to 200 times at 50 ms, about 10 s, for the upload worker to mark the session
    // completed with a note id.
    for (int i = 0; i < 200; ++i) {
        summary = sessions().at(0);
        if (summary["status"] == "completed" && !summary["noteId"].is_null()) break;
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(summary["status"], "completed");
    EXPECT_EQ(summary["campaignId"], kCampaign);
    EXPECT_EQ(summary["totalChunks"], 1);
    EXPECT_EQ(summary["uploadedChunks"], 1);
    EXPECT_EQ(summary["filePath"], file);
    ASSERT_TRUE(summary["noteId"].is_string());
    const auto uploads = service->uploads();
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0].note_id, summary["noteId"].get<std::string>());
    const auto objects = service->objects();
    ASSERT_EQ(objects.size(), 1u);
    const std::string bytes = test::read_file(file);
    // The object the service received must match the joined file in size and hash.
    EXPECT_EQ(objects.begin()->second.size, bytes.size());
    EXPECT_EQ(objects.begin()->second.hash, fake_service::fnv1a(bytes));
    // The fake service must have reported no violations.
    EXPECT_TRUE(service->violations().empty());
}

// Three stops race on threads and a fourth follows. Every one answers null, and the core still
// leaves exactly one stored entry and one session_ file under captures.
TEST_F(RecordingCommandsTest, DoubleAndConcurrentStopsGiveOneFileAndOneJob) {
    harness->feed(120);
    ASSERT_EQ(harness->call("start_recording", kStartArgs).json, "null");
    ASSERT_TRUE(harness->wait_fed());

    std::vector<std::thread> stops;
    std::vector<std::string> answers(3);
    stops.reserve(3);
    for (int i = 0; i < 3; ++i) {
        stops.emplace_back([&, i] { answers[i] = harness->call("stop_recording").json; });
    }
    for (auto& t : stops) t.join();
    for (const auto& a : answers) EXPECT_EQ(a, "null");
    EXPECT_EQ(harness->call("stop_recording").json, "null");

    const auto records = stored();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].entries.size(), 1u);
    std::size_t session_files = 0;
    for (const auto& entry :
         std::filesystem::recursive_directory_iterator(harness->state->data_dir() / "captures")) {
        session_files += entry.path().filename().string().starts_with("session_");
    }
    EXPECT_EQ(session_files, 1u);
    // Signed out: the job waits.
    EXPECT_EQ(records[0].entries[0].status, app::UploadStatus::Pending);
    // No presigned upload was requested, since no one signed in.
    EXPECT_EQ(service->count(fake_service::Endpoint::Presigned), 0);
}

TEST_F(RecordingCommandsTest, AStopRightAfterTheStartFindsItsSession) {
    // No block is fed: the capture has no sample, so no chunk file, and the joining fails as
    // specified, saying that no audio was recorded; the session without audio is then removed,
    // not listed as uploading with nothing to upload.
    ASSERT_EQ(harness->call("start_recording", kStartArgs).json, "null");
    // The session exists as soon as the start returns, before any audio.
    ASSERT_EQ(sessions().size(), 1u);
    const Reply answer = harness->call("stop_recording");
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.json,
              R"({"code":"CONCAT_FAILED","message":"Failed to concatenate chunks: Recording )"
              R"(error: No audio was recorded: no MP3 chunk to concatenate"})");
    // The failed join leaves no stored session, yet the page channel still ends.
    EXPECT_TRUE(stored().empty());
    EXPECT_TRUE(harness->sink->wait_end(7));
    EXPECT_EQ(sessions(), json::Value::array());
}

// A sign-in whose access token is within a minute of its expiry: every token check renews it.
void sign_in_near_expiry(fake_service::FakeService& service, CommandHarness& harness) {
    // The expiry is one minute from now, so each token check tries a renewal.
    const std::string token = fake_service::FakeService::make_access_token(
        "3f1c2a9e-5b7d-4e8f-9a0b-1c2d3e4f5a6b", std::time(nullptr) + 60);
    service.add_bridge_code("code-2", token, "refresh-unknown");
    ASSERT_EQ(harness.call("start_sign_in").json, "null");
    ASSERT_EQ(harness.call("handle_auth_code", R"({"code":"code-2"})").json, "null");
}

// Every refresh answers 503, so both the check at the start and the one before the upload fail.
// Each must log its warning exactly once, and neither may stop the recording or the upload.
TEST_F(RecordingCommandsTest, AFailingTokenRenewalAtStartAndStopIsOnlyAWarning) {
    sign_in_near_expiry(*service, *harness);
    service->script_always(fake_service::Endpoint::Refresh,
                           fake_service::Fault{fake_service::Fault::Kind::Answer, 503, "down"});
    test::LogCapture logs;
    harness->feed(150);
    ASSERT_EQ(harness->call("start_recording", kStartArgs).json, "null");
    ASSERT_TRUE(harness->wait_fed());
    EXPECT_EQ(logs.count("WARN quillbox_lib::commands: Token refresh before recording failed "
                         "(non-fatal): Authentication error: "),
              1);
    ASSERT_EQ(stored().size(), 1u);
    ASSERT_EQ(harness->call("stop_recording").json, "null");
    ASSERT_TRUE(harness->sink->wait_end(7));
    EXPECT_EQ(json::compact(harness->sink->messages(7).front()),
              R"({"type":"StateChanged","state":"recording"})");
    EXPECT_EQ(logs.count("WARN quillbox_lib::commands: Token refresh before upload failed "
                         "(non-fatal): Authentication error: "),
              1);
    // The service could not be reached for a renewal: the sign-in stays, and a worker uploads
    // with the kept token.
    EXPECT_TRUE(harness->state->auth_snapshot().is_authenticated);
    json::Value summary;
    for (int i = 0; i < 200; ++i) {
        summary = sessions().at(0);
        if (summary["status"] == "completed") break;
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(summary["status"], "completed");
    // No log line may contain "Not authenticated" at any point during the recording or the upload.
    EXPECT_EQ(logs.count("Not authenticated"), 0);
}

// 50 blocks give audio levels but not yet a chunk. A second start on channel 8 must be refused
// while the first recording runs on.
TEST_F(RecordingCommandsTest, ARefusedStartEndsItsChannelWithoutAMessage) {
    harness->feed(50);
    ASSERT_EQ(harness->call("start_recording", kStartArgs).json, "null");
    ASSERT_TRUE(harness->wait_fed());
    ASSERT_TRUE(harness->sink->wait_for_text(7, R"("type":"AudioLevel")"));
    const auto before = harness->sink->messages(7);
    for (const auto& m : before) ASSERT_NE(m["type"], "ChunkReady");  // half a second so far
    const Reply second = harness->call("start_recording", R"({"onEvent":"__CHANNEL__:8"})");
    EXPECT_FALSE(second.ok);
    EXPECT_EQ(
        second.json,
        R"({"code":"AUDIO_CAPTURE","message":"Audio capture error: Recording is already active"})");
    // The refused start's channel gets only the end notice, at index 0, and no message.
    ASSERT_TRUE(harness->sink->wait_end(8, 5s));
    EXPECT_EQ(harness->sink->packets(8), std::vector<std::string>{R"({"index":0,"end":true})"});

    // The first recording goes on: its channel stays open and receives what comes after the
    // refusal (its first chunk), and its stop joins it.
    harness->feed(100);
    // With the 100 more blocks, the first recording passes one second, so its first ChunkReady
    // reaches channel 7.
    ASSERT_TRUE(harness->wait_fed());
    EXPECT_TRUE(harness->sink->wait_for_text(7, R"("type":"ChunkReady")"));
    // A zero wait checks that channel 7 has not ended.
    EXPECT_FALSE(harness->sink->wait_end(7, 0ms));
    EXPECT_EQ(json::parse(harness->call("get_recording_status").json)->at("state"), "recording");
    EXPECT_EQ(harness->call("stop_recording").json, "null");
    ASSERT_TRUE(harness->sink->wait_end(7));
    EXPECT_GT(harness->sink->messages(7).size(), before.size());
    EXPECT_EQ(json::compact(harness->sink->messages(7).back()),
              R"({"type":"StateChanged","state":"idle"})");
    // Channel 8 got nothing after its end notice.
    EXPECT_EQ(harness->sink->packets(8).size(), 1u);
    const auto records = stored();
    // The refused start created no session of its own.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].entries.size(), 1u);
}

}  // namespace
}  // namespace ravlin::commands
