// The worker in a child process, killed with SIGKILL at each step of a job, then started again on
// the same folders: the job ends uploaded exactly once and every record stays readable.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <thread>

#include "app/upload/queue.h"
#include "audio-capture/encoding/testing/mp3_test_tools.h"
#include "tests/fake_service/fake_service.h"
#include "tests/support/child.h"
#include "tests/support/temp_dir.h"

namespace ravlin::app {
namespace {

using fake_service::FakeService;
namespace fs = std::filesystem;

// Runs the child to its end (bounded: killed after 30 s); the wait status, or -2 on the time-out.
int run_child(const std::vector<std::string>& args) {
    test::Child child(args, {.pipe_output = false});
    if (!child.started()) return -1;
    if (const auto status = child.wait_for(std::chrono::seconds(30))) return *status;
    child.kill();
    return -2;
}

// Each step where the child is killed is its own case, so one failing step hides no other.
class UploadCrash : public ::testing::TestWithParam<const char*> {};

TEST_P(UploadCrash, EndsUploadedExactlyOnce) {
    const std::string step = GetParam();
    auto service = FakeService::start();
    ASSERT_NE(service, nullptr);
    const std::string token = FakeService::make_access_token("u", 4102444800);
    test::TempDir dir;
    const std::string session = "crash-" + step;
    const fs::path file = dir.path() / ("session_" + session + ".mp3");
    std::ofstream(file, std::ios::binary) << std::string(200'000, 'm');
    service->expect_file("session_" + session + ".mp3", file.string());
    {
        auto queue = UploadQueue::open(dir.path());
        ASSERT_TRUE(queue.has_value());
        ASSERT_TRUE((*queue)->save_session(RecorderSession{session, {}, "c", true, 0, 1, "S"}));
        QueueEntry job;
        job.id = "job-" + session;
        job.session_id = session;
        job.file_path = file.string();
        job.file_size = 200'000;
        job.created_at = job.updated_at = 1;
        ASSERT_TRUE((*queue)->put_entry(job));
    }
    const std::vector<std::string> args = {UPLOAD_WORKER_CHILD, dir.path().string(),
                                           service->base_url(), token};
    auto killed = args;
    killed.push_back(step);
    const int first = run_child(killed);
    ASSERT_TRUE(WIFSIGNALED(first) && WTERMSIG(first) == SIGKILL) << "status " << first;
    auto again = args;
    again.emplace_back("none");
    const int second = run_child(again);
    ASSERT_TRUE(WIFEXITED(second) && WEXITSTATUS(second) == 0) << "status " << second;

    auto queue = UploadQueue::open(dir.path());
    ASSERT_TRUE(queue.has_value());
    const auto job = (*queue)->get_entry("job-" + session);
    ASSERT_TRUE(job.has_value() && job->has_value());
    EXPECT_EQ((*job)->status, UploadStatus::Completed);
    EXPECT_TRUE((*queue)->list_sessions().has_value());
    EXPECT_TRUE((*queue)->entries_with_status(UploadStatus::Completed).has_value());
    int completed = 0;
    for (const auto& upload : service->uploads()) {
        if (upload.filename == "session_" + session + ".mp3" && upload.completed) ++completed;
    }
    EXPECT_EQ(completed, 1);
    EXPECT_EQ((*queue)->get_session(session).value()->note_id.has_value(), true);
    EXPECT_TRUE(service->violations().empty());
}

INSTANTIATE_TEST_SUITE_P(Steps, UploadCrash,
                         ::testing::Values("claimed", "read", "presigned", "stored",
                                           "upload_id_saved", "completed_remote",
                                           "marked_completed"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return std::string(info.param);
                         });

}  // namespace
}  // namespace ravlin::app
