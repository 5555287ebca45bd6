/*
 * Tests the upload worker end to end against a fake service. A fixture queues session files in a
 * temporary store and runs workers with hooks that swap in the client factory and the pause. It
 * then checks job status, recorded requests, emitted events and log lines. The pause hook moves a
 * shared fake clock (m_now) instead of sleeping, and run_until_settled keeps starting workers
 * until no job is pending, so back-off sequences finish at once. TearDown checks that no stored
 * error holds the access token and that the fake service saw no violations; three free tests cover
 * wait_for_signal, classify_complete_error and retry_delay_secs directly.
 */
#include "app/upload/worker.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "app/records/capture_ledger.h"
#include "app/testing/store_sql.h"
#include "app/upload/testing/upload_test_support.h"
#include "audio-capture/encoding/testing/mp3_test_tools.h"
#include "tests/fake_service/fake_service.h"
#include "tests/support/bounded_call.h"
#include "tests/support/fake_service_test.h"
#include "tests/support/temp_dir.h"

namespace ravlin::app {
namespace {

using fake_service::Endpoint;
using fake_service::FakeService;
using fake_service::Fault;
using test::answer;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Start of the fake clock, in seconds; the access token below expires 3600 s after it, so it stays
// valid for every test.
constexpr std::int64_t kStart = 1'765'000'000;

class WorkerTest : public test::FakeServiceTest {
  protected:
    void SetUp() override {
        FakeServiceTest::SetUp();
        // Every later step talks to service(), so nothing more is set up once the base fixture has
        // failed.
        if (HasFatalFailure()) return;
        service().accept_access_token(m_token);
        // The queue reads the time only through this callback, so moving m_now moves the store's
        // "now" for retry_after checks.
        auto queue = UploadQueue::open(m_dir.path(), {[this] { return m_now.load(); }});
        ASSERT_TRUE(queue.has_value());
        m_queue = *queue;
        // The production time-outs, unless a row needs the client to give up soon.
        m_hooks.make_client = [this] {
            UploadClient client(base_url());
            // Read each time the worker makes a client, so a case sets m_short_timeouts just
            // around its run() and the 200 ms limits end a held request long before the fake's 6 s
            // hang.
            if (m_short_timeouts) {
                client.set_timeouts(http::Timeouts{200ms, 200ms}, http::Timeouts{200ms, 200ms});
            }
            return client;
        };
        // No real waiting: jump to the next retry time, or 3 s on.
        m_hooks.pause = [this](UploadSignalReceiver&, std::chrono::seconds pause) {
            ++m_pauses;
            // Example: m_now = 1000, pause 3 s and one pending job with retry_after 1001 gives
            // next = 1001; a retry_after at or before 1000 is ignored and 1003 would stay.
            std::int64_t next = m_now + pause.count();
            if (auto pending = m_queue->entries_with_status(UploadStatus::Pending)) {
                for (const auto& e : *pending) {
                    if (e.retry_after && *e.retry_after > m_now) {
                        next = std::min(next, *e.retry_after);
                    }
                }
            }
            // m_now is read again because another worker thread may have moved it meanwhile; the
            // max keeps the clock from being set back.
            m_now = std::max(next, m_now.load());
        };
    }
    void TearDown() override {
        // m_queue is still null when SetUp returned early, and then there is no store to check.
        if (m_queue != nullptr) {
            std::vector<std::string> errors;
            // Collects the last_error of every failed and pending job, so expect_no_known_secrets
            // can check them against secrets(), which holds m_token.
            for (const auto status : {UploadStatus::Failed, UploadStatus::Pending}) {
                if (auto all = m_queue->entries_with_status(status)) {
                    for (const auto& e : *all) errors.push_back(e.last_error.value_or(""));
                }
            }
            expect_no_known_secrets(errors);
            EXPECT_TRUE(service().violations().empty());
        }
        FakeServiceTest::TearDown();
    }
    [[nodiscard]] std::vector<std::string> secrets() const override { return {m_token}; }

    // Queues a session file of `bytes` as stop_recording does.
    QueueEntry enqueue(const std::string& session_id, const std::vector<std::uint8_t>& bytes) {
        const fs::path folder = m_dir.path() / "captures" / session_id;
        fs::create_directories(folder);
        const fs::path file = folder / ("session_" + session_id + ".mp3");
        std::ofstream(file, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
        service().expect_file("session_" + session_id + ".mp3", file.string());
        EXPECT_TRUE(m_queue->save_session(
            RecorderSession{session_id, std::nullopt, "camp-1", true, 0, m_now, "Game night"}));
        QueueEntry entry;
        entry.id = "job-" + session_id;
        entry.session_id = session_id;
        entry.file_path = file.string();
        entry.file_size = bytes.size();
        // The post-increment gives each queued entry its own created_at, one second after the
        // previous one.
        entry.created_at = entry.updated_at = m_now++;
        entry.campaign_id = "camp-1";
        entry.session_name = "Game night";
        EXPECT_TRUE(m_queue->put_entry(entry));
        return entry;
    }

    // The worker runs on this thread. With drain true it ends as soon as it finds nothing left to
    // take; tx lives until run_upload_worker returns.
    void run(bool drain = true) {
        auto [tx, rx] = watch_channel(drain);
        run_upload_worker(m_queue, m_token, m_events_tx, std::move(rx), m_hooks);
    }
    // A worker started by a stop ends while a retry waits for its time; the next one takes it.
    void run_until_settled() {
        // At most 100 workers are started; a job that is still pending after that fails the test
        // instead of looping.
        for (int i = 0; i < 100; ++i) {
            run();
            auto pending = m_queue->entries_with_status(UploadStatus::Pending);
            if (!pending || pending->empty()) return;
            for (const auto& e : *pending) {
                // Moves the clock to the latest retry time, so the next worker finds every waiting
                // job due.
                if (e.retry_after) m_now = std::max(m_now.load(), *e.retry_after);
            }
        }
        ADD_FAILURE() << "jobs still pending after 100 workers";
    }
    // Both value() calls throw when the read fails or the entry is missing, so the test errors out
    // rather than reading an empty entry.
    QueueEntry entry(const std::string& id) { return m_queue->get_entry(id).value().value(); }
    std::vector<UploadEvent> events() {
        std::vector<UploadEvent> out;
        while (auto e = m_events_rx.try_recv()) out.push_back(std::move(*e));
        return out;
    }
    // Reads the number after "trying again in " (16 characters) on each log line; stoi takes only
    // the leading digits, so whatever unit follows is ignored.
    std::vector<int> retry_delays() {
        std::vector<int> out;
        for (const auto& line : logs().lines()) {
            const auto at = line.find("trying again in ");
            if (at != std::string::npos) out.push_back(std::stoi(line.substr(at + 16)));
        }
        return out;
    }

    test::TempDir m_dir;
    // Atomic because SeveralWorkersTakeEachJobOnce runs three workers on their own threads, and
    // all of them move the clock through the shared pause hook.
    std::atomic<std::int64_t> m_now{kStart};
    std::atomic<int> m_pauses{0};
    const std::string m_token = FakeService::make_access_token("user-1", kStart + 3600);
    std::shared_ptr<UploadQueue> m_queue;
    UploadWorkerHooks m_hooks;
    bool m_short_timeouts = false;
    // m_events_tx and m_events_rx are references into this pair; members are set up in declaration
    // order, so they must stay below m_channel.
    std::pair<UploadEventSender, Receiver<UploadEvent>> m_channel =
        unbounded_channel<UploadEvent>();
    UploadEventSender& m_events_tx = m_channel.first;
    Receiver<UploadEvent>& m_events_rx = m_channel.second;
};

// The whole pipeline on one job: status and timestamps, the single completed upload, the session's
// stored note id, the three events in order and the milestone log lines.
TEST_F(WorkerTest, UploadsAQueuedSessionFile) {
    const auto job = enqueue("s1", testing::mp3_chunk(0.3));
    run();
    const auto done = entry(job.id);
    EXPECT_EQ(done.status, UploadStatus::Completed);
    EXPECT_TRUE(done.upload_id.has_value());
    EXPECT_TRUE(done.completed_at.has_value());
    const auto uploads = service().uploads();
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_TRUE(uploads[0].completed);
    EXPECT_EQ(uploads[0].filename, "session_s1.mp3");
    EXPECT_EQ(uploads[0].campaign_id, "camp-1");
    EXPECT_EQ(uploads[0].session_name, "Game night");
    EXPECT_EQ(m_queue->get_session("s1").value()->note_id, uploads[0].note_id);
    // The note id that the Complete answer gave is carried in SessionCompleted and also stored on
    // the session.
    EXPECT_EQ(events(), (std::vector<UploadEvent>{
                            {UploadEvent::Kind::Uploading, "s1", {}, {}},
                            {UploadEvent::Kind::Uploaded, "s1", {}, {}},
                            {UploadEvent::Kind::SessionCompleted, "s1", {}, uploads[0].note_id}}));
    for (const char* line :
         {"INFO quillbox_lib::upload::worker: Upload worker started",
          "Starting upload — session=s1 campaign=camp-1 file=",
          "Step 1: requesting presigned URL (transcription, name=Game night)...",
          "Step 2 OK — R2 upload complete", "Step 3 OK — file_id=file-",
          "Upload pipeline complete for session s1",
          "Upload worker shutting down (all uploads drained)", "Upload worker stopped"}) {
        EXPECT_TRUE(logs().contains(line)) << line;
    }
    // The presigned request carries no capture ledger when there is none.
    EXPECT_EQ(service().requests(Endpoint::Presigned)[0].body.find("recorder"), std::string::npos);
}

// The ledger beside a session file is read only as a small regular file: a link (here to a ledger
// that matches the upload) or a FIFO is passed over at once, and the file goes without it.
TEST_F(WorkerTest, ALedgerThatIsNoRegularFileIsPassedOver) {
    RecorderLedger matching;
    matching.capture_id = "link";
    matching.campaign_id = "camp-1";
    matching.actor_user_id = "user-1";
    const fs::path elsewhere = m_dir.path() / "elsewhere";
    ASSERT_TRUE(RecorderLedger::save(elsewhere, matching));
    // Each plant puts something that is not a regular file where the ledger would sit, beside a
    // session file queued just before it.
    const std::pair<const char*, std::function<void(const fs::path&)>> plants[] = {
        {"link", [&](const fs::path& at) { fs::create_symlink(elsewhere / kLedgerFileName, at); }},
        {"fifo", [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }},
    };
    for (const auto& [id, plant] : plants) {
        const auto job = enqueue(id, testing::mp3_chunk(0.3));
        plant(fs::path(job.file_path).parent_path() / kLedgerFileName);
    }
    // Opening a FIFO for reading can block until a writer appears, so the run is bounded at 60 s
    // instead of possibly never returning.
    test::call_within(60s, "the upload worker", [this] { run(); });
    EXPECT_EQ(service().uploads().size(), 2u);
    for (const auto& request : service().requests(Endpoint::Presigned)) {
        EXPECT_EQ(request.body.find("recorder"), std::string::npos) << request.body;
    }
    EXPECT_EQ(entry("job-link").status, UploadStatus::Completed);
    EXPECT_EQ(entry("job-fifo").status, UploadStatus::Completed);
}

// Each case breaks one request before Complete, or deletes the file. The job must fail on its
// first attempt (retry_count 1) with the given error prefix, and the last event must be
// UploadFailed carrying that same error.
TEST_F(WorkerTest, FailuresBeforeCompleteFailTheJobOnce) {
    struct Case {
        const char* name;
        Endpoint endpoint;
        std::optional<Fault> fault;  // nullopt: the file is deleted after queueing
        std::string error_prefix;
    } cases[] = {
        {"presigned 500", Endpoint::Presigned, answer(500, "down"),
         "Failed to get presigned URL: API error (500): down"},
        {"presigned malformed", Endpoint::Presigned, answer(200, "{"),
         "Failed to get presigned URL: API error (0): Deserialize presigned response: "},
        {"presigned time-out", Endpoint::Presigned, Fault{Fault::Kind::Hang, 0, {}, 6s},
         "Failed to get presigned URL: HTTP error: "},
        {"presigned closed", Endpoint::Presigned, Fault{Fault::Kind::Close, 0, {}, 0ms},
         "Failed to get presigned URL: HTTP error: "},
        {"storage 403", Endpoint::Storage, answer(403, ""),
         "Failed to upload to R2: API error (403): R2 upload failed: 403 Forbidden"},
        {"storage reset", Endpoint::Storage, Fault{Fault::Kind::ResetMidBody, 0, {}, 0ms},
         "Failed to upload to R2: HTTP error: "},
        {"file deleted", Endpoint::Storage, std::nullopt,
         "Failed to read file: No such file or directory"},
    };
    int n = 0;
    for (const auto& c : cases) {
        // Session ids f0, f1 and so on keep the cases apart in one store and one fake service.
        const auto job = enqueue("f" + std::to_string(n++), std::vector<std::uint8_t>(300'000, 7));
        // Only a hang needs short time-outs; the other faults end the request by themselves.
        const bool hangs = c.fault && c.fault->kind == Fault::Kind::Hang;
        if (c.fault) {
            service().script(c.endpoint, *c.fault);
        } else {
            fs::remove(job.file_path);
        }
        m_short_timeouts = hangs;
        run();
        m_short_timeouts = false;
        if (hangs) {
            // Confirms that the client really closed the held connection within 5 s after it gave
            // up.
            EXPECT_TRUE(service().wait_for_hang_up(c.endpoint, 5s)) << c.name;
        }
        const auto failed = entry(job.id);
        EXPECT_EQ(failed.status, UploadStatus::Failed) << c.name;
        EXPECT_EQ(failed.retry_count, 1u) << c.name;
        ASSERT_TRUE(failed.last_error.has_value());
        EXPECT_TRUE(failed.last_error->starts_with(c.error_prefix))
            << c.name << ": " << *failed.last_error;
        const auto sent = events();
        ASSERT_FALSE(sent.empty());
        EXPECT_EQ(
            sent.back(),
            (UploadEvent{UploadEvent::Kind::UploadFailed, job.session_id, *failed.last_error, {}}));
    }
    // No case may ever get as far as Complete.
    EXPECT_EQ(service().count(Endpoint::Complete), 0);
}

// Without a token the worker makes no request at all and writes no error, so the job is still due
// for a later worker.
TEST_F(WorkerTest, NoTokenLeavesTheJobPending) {
    const auto job = enqueue("t1", {1, 2, 3});
    auto [tx, rx] = watch_channel(true);
    run_upload_worker(m_queue, std::nullopt, m_events_tx, std::move(rx), m_hooks);
    EXPECT_EQ(entry(job.id).status, UploadStatus::Pending);
    EXPECT_EQ(entry(job.id).last_error, std::nullopt);
    EXPECT_TRUE(service().requests().empty());
}

TEST_F(WorkerTest, TruncatedFileUploadsWhatIsOnDisk) {
    const auto job = enqueue("tr", std::vector<std::uint8_t>(100'000, 9));
    // Shrinks the file after queueing, so the queued file_size (100 000) and the bytes on disk (4
    // 000) differ.
    fs::resize_file(job.file_path, 4'000);
    run();
    EXPECT_EQ(entry(job.id).status, UploadStatus::Completed);
    // The size sent to the service comes from the file as it is now, not from the queue entry.
    EXPECT_EQ(service().uploads()[0].declared_size, 4'000u);
}

// Each case scripts the given Complete answers, then the normal one. Delays double from 30 s;
// after five unconfirmed completes the file is uploaded again and the delays start over. For
// example, twenty 503s give four uploads, 19 logged delays, and the job given up at attempt 20. A
// 404 or 410 re-uploads at once but still logs one 30 s delay, and a 401 fails the job with no
// delay.
TEST_F(WorkerTest, UnconfirmedCompletesAreRetriedWithBackOff) {
    const std::string unavailable = R"({"error":"busy"})";
    struct Case {
        const char* name;
        std::vector<Fault> completes;  // then the normal answer
        std::vector<int> delays;
        UploadStatus status;
        int presigned;
        std::uint32_t retry_count;
        std::string last_error_prefix;
    } cases[] = {
        {"503 three times",
         {answer(503, unavailable), answer(503, unavailable), answer(503, unavailable)},
         {30, 60, 120},
         UploadStatus::Completed,
         1,
         3,
         "Failed to complete upload: API error (503)"},
        {"five unconfirmed: new upload",
         std::vector<Fault>(5, answer(503, unavailable)),
         {30, 60, 120, 240, 480},
         UploadStatus::Completed,
         2,
         5,
         ""},
        {"404 re-uploads at once", {answer(404, "{}")}, {30}, UploadStatus::Completed, 2, 1, ""},
        {"410 re-uploads at once", {answer(410, "{}")}, {30}, UploadStatus::Completed, 2, 1, ""},
        {"time-out and closed",
         {Fault{Fault::Kind::Hang, 0, {}, 6s}, Fault{Fault::Kind::Close, 0, {}, 0ms}},
         {30, 60},
         UploadStatus::Completed,
         1,
         2,
         ""},
        {"success false, malformed",
         {answer(200, R"({"success":false})"), answer(200, "[")},
         {30, 60},
         UploadStatus::Completed,
         1,
         2,
         ""},
        {"401 is permanent",
         {answer(401, "{}")},
         {},
         UploadStatus::Failed,
         1,
         1,
         "Failed to complete upload: API error (401): {}"},
        {"twenty failures: given up",
         std::vector<Fault>(20, answer(503, unavailable)),
         {30, 60, 120, 240, 480, 30, 60, 120, 240, 480, 30, 60, 120, 240, 480, 30, 60, 120, 240},
         UploadStatus::Failed,
         4,
         20,
         "Gave up after 20 attempts: Failed to complete upload: API error (503): "},
    };
    int n = 0;
    for (const auto& c : cases) {
        // Fresh logs per case, so retry_delays sees only this case's lines.
        restart_logs();
        // The fake service counts across cases, so only the change is compared.
        const int presigned_before = service().count(Endpoint::Presigned);
        const auto job = enqueue("r" + std::to_string(n++), std::vector<std::uint8_t>(5'000, 3));
        for (const auto& f : c.completes) service().script(Endpoint::Complete, f);
        const bool hangs = std::ranges::any_of(
            c.completes, [](const Fault& f) { return f.kind == Fault::Kind::Hang; });
        m_short_timeouts = hangs;
        // Stays m_short_timeouts while all of this case's workers run, because the hang may be met
        // by any of them.
        run_until_settled();
        m_short_timeouts = false;
        if (hangs) {
            // The held complete is not the latest one; its mark follows the hang-up shortly.
            const auto deadline = std::chrono::steady_clock::now() + 5s;
            bool hung_up = false;
            while (!hung_up && std::chrono::steady_clock::now() < deadline) {
                hung_up = std::ranges::any_of(service().requests(Endpoint::Complete),
                                              &fake_service::RecordedRequest::client_hung_up);
                // Polls every 5 ms until the 5 s deadline.
                if (!hung_up) std::this_thread::sleep_for(5ms);
            }
            EXPECT_TRUE(hung_up) << c.name;
        }
        const auto after = entry(job.id);
        EXPECT_EQ(after.status, c.status) << c.name;
        EXPECT_EQ(retry_delays(), c.delays) << c.name;
        EXPECT_EQ(service().count(Endpoint::Presigned) - presigned_before, c.presigned) << c.name;
        EXPECT_EQ(after.retry_count, c.retry_count) << c.name;
        if (!c.last_error_prefix.empty()) {
            EXPECT_TRUE(after.last_error.value_or("").starts_with(c.last_error_prefix))
                << c.name << ": " << after.last_error.value_or("");
        }
    }
}

// A Complete that fails with a session note stores that note, whether the failure is retried
// (retryable body) or permanent.
TEST_F(WorkerTest, NotesOfFailedCompletesAreRecorded) {
    struct Case {
        const char* name{};
        Fault fault;
        UploadStatus status{};
    } cases[] = {
        {"retryable 400", answer(400, R"({"retryable":true,"sessionNote":{"id":"note-retry"}})"),
         UploadStatus::Completed},
        {"permanent 400", answer(400, R"({"sessionNote":{"id":"note-perm"}})"),
         UploadStatus::Failed},
    };
    int n = 0;
    for (const auto& c : cases) {
        const auto job = enqueue("n" + std::to_string(n++), {1, 2, 3, 4});
        service().script(Endpoint::Complete, c.fault);
        // The first claim is the first attempt, and the second is the retry after the retryable
        // 400.
        int claims = 0;
        m_hooks.on_step = [&](std::string_view step) {
            // The retry's claim: the note of the retryable failure is already in the session.
            if (step == "claimed" && ++claims == 2) {
                EXPECT_EQ(m_queue->get_session(job.session_id).value()->note_id, "note-retry");
            }
        };
        run_until_settled();
        EXPECT_EQ(entry(job.id).status, c.status) << c.name;
        if (c.status == UploadStatus::Failed) {
            EXPECT_EQ(m_queue->get_session(job.session_id).value()->note_id, "note-perm");
        }
    }
}

// A job that already holds an upload id skips the presigned request and the storage upload and
// goes straight to Complete.
TEST_F(WorkerTest, StoredUploadIdGoesStraightToComplete) {
    auto job = enqueue("u1", {5, 5, 5});
    run();  // a first, complete run gives a real upload id
    job = entry(job.id);
    job.status = UploadStatus::Pending;
    // With two earlier complete attempts, the log line below must name attempt 3.
    job.complete_attempts = 2;
    ASSERT_TRUE(m_queue->put_entry(job));
    // Removed so that any read of the file would fail the job.
    fs::remove(job.file_path);  // not read again
    restart_logs();
    run();
    EXPECT_EQ(entry(job.id).status, UploadStatus::Completed);
    EXPECT_EQ(service().count(Endpoint::Presigned), 1);
    EXPECT_TRUE(logs().contains("Audio already in storage — completing upload_id=" +
                                *job.upload_id + " again (attempt 3)"));
    EXPECT_EQ(service().uploads().size(), 1u);  // the same upload, completed once
}

TEST_F(WorkerTest, WorkerEndsOnlyWhenDrainedAndSignalled) {
    // One channel, the one the worker listens to. Signal false: passes go on, also once the
    // sender is gone without a final true (the start-up worker whose sender a stop replaced).
    auto [tx, rx] = watch_channel(false);
    std::optional<UploadSignalSender> sender(std::move(tx));
    auto [late_tx, late_rx] = watch_channel(false);
    std::optional<UploadSignalSender> late_sender(std::move(late_tx));
    int pauses = 0;
    // The worker pauses 3 s between passes. At the second pause its sender goes away, and at the
    // fourth a new job arrives that the still-running worker must take; each pause moves the clock
    // 3 s.
    m_hooks.pause = [&](UploadSignalReceiver& signal, std::chrono::seconds pause) {
        EXPECT_EQ(pause, 3s);
        ++pauses;
        if (pauses == 2) {
            sender.reset();
            EXPECT_TRUE(signal.is_closed());  // the worker's own channel
        }
        if (pauses == 4) enqueue("late", {1, 2});
        m_now += 3;
    };
    int stopped = 0;
    m_hooks.on_stopped = [&] { ++stopped; };
    // A closed signal never reads true, so this worker would pass forever: the test ends it by
    // throwing out of the pause once the late job is done.
    struct Enough {};
    auto inner = m_hooks.pause;
    // Wraps the counting pause so that the sixth pause throws Enough, the only way out of a worker
    // whose signal can no longer read true.
    m_hooks.pause = [&](UploadSignalReceiver& signal, std::chrono::seconds pause) {
        inner(signal, pause);
        if (pauses == 6) throw Enough{};
    };
    EXPECT_THROW(run_upload_worker(m_queue, m_token, m_events_tx, std::move(rx), m_hooks), Enough);
    EXPECT_EQ(pauses, 6);
    EXPECT_EQ(entry("job-late").status, UploadStatus::Completed);
    // Leaving by an exception skips on_stopped and the stop log line.
    EXPECT_EQ(stopped, 0);
    EXPECT_EQ(logs().count("Upload worker stopped"), 0);

    // Signal true (sent, then the sender gone): the next pass that finds nothing ends it.
    pauses = 0;
    m_hooks.pause = inner;
    // The true is sent before the sender goes away, so the worker still reads it after the close.
    late_sender->send(true);
    late_sender.reset();
    run_upload_worker(m_queue, m_token, m_events_tx, std::move(late_rx), m_hooks);
    // The late job is already done, so the first pass finds nothing and the worker ends without a
    // single pause.
    EXPECT_EQ(pauses, 0);
    EXPECT_EQ(stopped, 1);
    EXPECT_EQ(logs().count("Upload worker stopped"), 1);
}

TEST(WaitForSignal, ANewValueWakesItAlsoAfterTheClose) {
    using Clock = std::chrono::steady_clock;
    // A value sent just before the sender went away ends the wait at once (a 60 s wait that
    // returned in well under that).
    {
        auto [tx, rx] = watch_channel(false);
        tx.send(true);
        tx.close();
        const auto start = Clock::now();
        wait_for_signal(rx, 60s);
        // Well under the 60 s wait, which shows the wait did not run to its end.
        EXPECT_LT(Clock::now() - start, 30s);
        // The value sent before the close is still readable afterwards.
        EXPECT_TRUE(rx.borrow_and_update());
    }
    // A value sent during the wait, from another thread, ends it too.
    {
        auto [tx, rx] = watch_channel(false);
        std::thread sender([&] { tx.send(true); });
        const auto start = Clock::now();
        wait_for_signal(rx, 60s);
        // Same bound: the other thread's send ended the wait early.
        EXPECT_LT(Clock::now() - start, 30s);
        sender.join();
    }
    // A bare close keeps the rhythm: the whole pause passes.
    {
        auto [tx, rx] = watch_channel(false);
        tx.close();
        const auto start = Clock::now();
        wait_for_signal(rx, 100ms);
        // Without a new value the whole 100 ms pause passes.
        EXPECT_GE(Clock::now() - start, 100ms);
    }
}

TEST_F(WorkerTest, AJobWithoutATokenStaysPendingUntilASignIn) {
    const auto job = enqueue("t1", {7, 7, 7});
    // Signed out: fresh_token gives nothing until the "sign-in" at the second pause.
    std::optional<std::string> token;
    // The worker starts with no token of its own and asks fresh_token before each job.
    m_hooks.fresh_token = [&] { return token; };
    auto [tx, rx] = watch_channel(false);
    int pauses = 0;
    m_hooks.pause = [&](UploadSignalReceiver&, std::chrono::seconds) {
        ++pauses;
        m_now += 3;
        if (pauses == 1) {
            EXPECT_EQ(entry(job.id).status, UploadStatus::Pending);
            EXPECT_EQ(entry(job.id).last_error, std::nullopt);
            EXPECT_EQ(service().count(Endpoint::Presigned), 0);
        }
        if (pauses == 2) token = m_token;
        // The third pause sends true, so the worker ends once it has drained the now-completed
        // job.
        if (pauses == 3) tx.send(true);
    };
    run_upload_worker(m_queue, std::nullopt, m_events_tx, std::move(rx), m_hooks);
    EXPECT_EQ(entry(job.id).status, UploadStatus::Completed);
    EXPECT_EQ(service().count(Endpoint::Presigned), 1);

    // A draining worker without a token ends at once and leaves the job pending for a later one.
    const auto waiting = enqueue("t2", {8, 8});
    // Signs out again, so the next draining worker has no token from any source.
    token.reset();
    m_hooks.pause = [&](UploadSignalReceiver&, std::chrono::seconds) {
        ADD_FAILURE() << "a worker that cannot take anything must not pause";
    };
    run();
    EXPECT_EQ(entry(waiting.id).status, UploadStatus::Pending);
    EXPECT_TRUE(logs().contains("Upload worker shutting down (no access token, the jobs wait)"));
    token = m_token;
    // A no-op pause, so the previous hook that fails on any pause is not called by the run below.
    m_hooks.pause = [](UploadSignalReceiver&, std::chrono::seconds) {};
    run();
    EXPECT_EQ(entry(waiting.id).status, UploadStatus::Completed);
}

TEST_F(WorkerTest, StoreFailuresAreLogged) {
    // The failed status of a job cannot be written once its record is unreadable.
    const auto job = enqueue("f1", {1});
    // Presigned answers 500, so the job must be marked failed on its first attempt.
    service().script(Endpoint::Presigned, answer(500, "{}"));
    m_hooks.on_step = [&](std::string_view step) {
        if (step == "claimed") {
            // Make every later write of the job fail: the record is no longer valid JSON.
            testing::sqlite_exec(
                m_queue->database_path(),
                "UPDATE default_tree SET value = 'x' WHERE key = '" + job.id + "'");
        }
    };
    run();
    // The failed write is logged; the run itself still returns.
    EXPECT_TRUE(logs().contains("Failed to mark entry as failed"));
}

// Three draining workers on their own threads share one store and one set of hooks; each of the
// six jobs must be uploaded and completed exactly once.
TEST_F(WorkerTest, SeveralWorkersTakeEachJobOnce) {
    std::vector<std::string> ids;
    ids.reserve(6);
    for (int i = 0; i < 6; ++i) {
        ids.push_back(enqueue("m" + std::to_string(i), std::vector<std::uint8_t>(20'000, 1)).id);
    }
    // Only moves the shared clock, with no waiting, so the workers do not block each other.
    m_hooks.pause = [this](UploadSignalReceiver&, std::chrono::seconds) { m_now += 3; };
    std::vector<std::thread> workers;
    workers.reserve(3);
    for (int w = 0; w < 3; ++w) {
        workers.emplace_back([this] {
            auto [tx, rx] = watch_channel(true);
            run_upload_worker(m_queue, m_token, m_events_tx, std::move(rx), m_hooks);
        });
    }
    for (auto& t : workers) t.join();
    for (const auto& id : ids) EXPECT_EQ(entry(id).status, UploadStatus::Completed) << id;
    // Six presigned requests and six completes show that no job was taken twice.
    EXPECT_EQ(service().count(Endpoint::Presigned), 6);
    EXPECT_EQ(service().count(Endpoint::Complete), 6);
}

// Classifies complete errors: a failure with no reply, 408, 429, 503, status 0 or a retryable body
// is retried; 404 and 410 mean upload again; any other 4xx or an auth error is permanent. A note
// id in the body is kept except for re-uploads.
TEST(CompleteVerdicts, Table) {
    struct Case {
        const char* name{};
        AppError error;
        CompleteFailureKind kind{};
        std::optional<std::string> note;
    } cases[] = {
        {"no reply", AppError::http("reset"), CompleteFailureKind::Retry, std::nullopt},
        {"retryable body", AppError::api(400, R"({"retryable":true,"sessionNote":{"id":"n"}})"),
         CompleteFailureKind::Retry, "n"},
        {"408", AppError::api(408, "{}"), CompleteFailureKind::Retry, std::nullopt},
        {"429 with note", AppError::api(429, R"({"sessionNote":{"id":"n"}})"),
         CompleteFailureKind::Retry, "n"},
        {"404", AppError::api(404, R"({"sessionNote":{"id":"n"}})"), CompleteFailureKind::Reupload,
         std::nullopt},
        {"410", AppError::api(410, ""), CompleteFailureKind::Reupload, std::nullopt},
        {"status 0", AppError::api(0, "x"), CompleteFailureKind::Retry, std::nullopt},
        {"503", AppError::api(503, "x"), CompleteFailureKind::Retry, std::nullopt},
        {"400", AppError::api(400, R"({"retryable":false,"sessionNote":{"id":"n"}})"),
         CompleteFailureKind::Permanent, "n"},
        {"auth", AppError::auth("Not authenticated"), CompleteFailureKind::Permanent, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto verdict = classify_complete_error(c.error);
        EXPECT_EQ(verdict.kind, c.kind) << c.name;
        EXPECT_EQ(verdict.note_id, c.note) << c.name;
    }
    // Doubling from 30 s, capped at 600: 30 × 2^5 = 960 would be more than the cap, so i = 5 and i
    // = 6 both give 600.
    const std::int64_t delays[] = {30, 60, 120, 240, 480, 600, 600};
    for (std::uint32_t i = 0; i < 7; ++i) EXPECT_EQ(retry_delay_secs(i), delays[i]);
}

}  // namespace
}  // namespace ravlin::app
