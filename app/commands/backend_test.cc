// The back end both programs run, ended during a recording while an upload worker still holds the
// state: the chunk in memory is written and its events reach the page before the channel's end,
// and the session left incomplete is finished by the next open.
#include "app/commands/backend.h"

#include <gtest/gtest.h>

#include "app/commands/testing/command_harness.h"

namespace ravlin::commands {
namespace {

namespace fs = std::filesystem;

TEST(BackendTest, EndingItDuringARecordingKeepsTheLastChunkForTheNextStart) {
    testing::CommandHarness harness;
    harness.state.reset();  // the store is the back end's
    auto opened = Backend::open(harness.state_options());
    ASSERT_TRUE(opened) << opened.error().error.display();
    std::unique_ptr<Backend> backend = std::move(*opened);
    std::shared_ptr<app::AppState> held = backend->state();  // as an upload worker holds it

    testing::AnswerBox started;
    backend->dispatch(Invoke{"start_recording", R"({"onEvent":"__CHANNEL__:3"})", harness.origin()},
                      Responder("start_recording", started.reply_fn()));
    ASSERT_TRUE(started.wait());
    ASSERT_EQ(started.replies.front().json, "null");
    harness.feed(50);
    ASSERT_TRUE(harness.wait_fed());

    backend.reset();
    EXPECT_EQ(held->recording_status(), capture::CaptureState::Idle);
    ASSERT_TRUE(harness.sink->wait_end(3));
    fs::path chunk;
    for (const auto& message : harness.sink->messages(3)) {
        if (message["type"] == "ChunkEncoded" && message["index"] == 0) {
            chunk = message["path"].get<std::string>();
        }
    }
    ASSERT_FALSE(chunk.empty()) << "the chunk in memory was not encoded before the channel ended";
    ASSERT_TRUE(fs::exists(chunk));
    EXPECT_GT(fs::file_size(chunk), 0u);

    const fs::path folder = chunk.parent_path().parent_path();
    const fs::path session_file = folder / ("session_" + folder.filename().string() + ".mp3");
    EXPECT_FALSE(fs::exists(session_file));
    held.reset();
    auto next = Backend::open(harness.state_options());
    ASSERT_TRUE(next) << next.error().error.display();
    EXPECT_TRUE(fs::exists(session_file));
}

}  // namespace
}  // namespace ravlin::commands
