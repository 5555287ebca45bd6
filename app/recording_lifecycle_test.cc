// The recording lifecycle of AppState: the session record written by the start, every way out of
// finish_recording, overlapping stops, pause/resume/status, logout, and the worker starts of
// app/uploads.h. Scripted capture devices, the fake web service, a fixed clock; the store is
// checked (and broken where a case needs it) through SQLite directly.
#include <gtest/gtest.h>

#include <fstream>
#include <latch>
#include <thread>

#include "app/records/capture_ledger.h"
#include "app/state.h"
#include "app/testing/lifecycle_fixture.h"
#include "app/uploads.h"
#include "tests/support/program.h"
#include "tests/support/tokens.h"

namespace ravlin::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fake_service::Endpoint;
using fake_service::Fault;
using testing::sqlite_exec;
using testing::sqlite_scalar;

using testing::kMachineSession;
using testing::kNow;
using testing::LifecycleTest;

// Checks the session record the start writes, then a start refused because one is already
// recording, then a start after a finish that picks up a campaign set in the settings.
TEST_F(LifecycleTest, TheStartStoresTheSessionRecordBeforeTheCaptureRuns) {
    const std::string id = start();
    ASSERT_FALSE(id.empty());
    auto record = m_state->queue()->get_session(id).value();
    ASSERT_TRUE(record);
    // With no campaign set, the record carries "default" and is not yet complete. Its time is the
    // fixture's fixed kNow, and its name is default_session_name(kNow), so the whole record can be
    // compared for equality.
    EXPECT_EQ(*record, (RecorderSession{id, std::nullopt, "default", false, 0, kNow,
                                        default_session_name(kNow)}));
    EXPECT_TRUE(record->name.starts_with("Session "));

    // A refused second start leaves no record behind.
    auto [tx, rx] = unbounded_channel<capture::CaptureEvent>();
    // The first session is still recording, so this start fails. The record count stays at one and
    // current_session_id still names the first session, which shows that the refusal wrote nothing
    // and replaced nothing.
    ASSERT_FALSE(m_state->start_recording(std::move(tx)));
    EXPECT_EQ(sqlite_scalar(database(), "SELECT count(*) FROM recorder_sessions"), "1");
    EXPECT_EQ(m_state->current_session_id(), id);

    // A campaign chosen in the settings is stored as given.
    write_chunk(id, 0);
    // The first session is finished with one chunk written, so its join has audio and a new start
    // is allowed.
    ASSERT_TRUE(m_state->finish_recording());
    PartialSettings change;
    change.account = PartialAccountSettings{"Campaign-7", std::nullopt, std::nullopt};
    ASSERT_TRUE(m_state->update_settings(change));
    // The second start reads the campaign from the updated settings and stores "Campaign-7" as
    // given, not the "default" fallback.
    const std::string second = start();
    EXPECT_EQ(session_field(second, "campaign_id"), "Campaign-7");
}

// Each case starts a fresh session in the same fixture, optionally breaks the store or the chunk
// folder, finishes it, and then checks the answer, the session file, the job count and the
// record's completion flag.
TEST_F(LifecycleTest, EveryWayOutOfTheStop) {
    struct Case {
        const char* name;
        bool chunk;
        std::function<void(LifecycleTest&, const std::string& id)> before_stop;
        std::optional<StopOutcome> outcome;  // else the error answer below
        std::string code;
        std::string message_prefix;
        bool session_file;
        int jobs;
        std::string complete;  // the record's is_recording_complete afterwards ("" no record)
        std::optional<std::uintmax_t> session_bytes = std::nullopt;  // the session file's size
    };
    // Each case produces either a StopOutcome or an error. An error's code and message start are
    // compared through to_command_error. Several database cases compare only a prefix, because the
    // SQLite text follows it.
    const Case cases[] = {
        {"signed out", true, nullptr, StopOutcome::SignedOut, "", "", true, 1, "1"},
        {"no chunk file: removed", false, nullptr, std::nullopt, "CONCAT_FAILED",
         "Failed to concatenate chunks: Recording error: No audio was recorded: no MP3 chunk to "
         "concatenate",
         false, 0, ""},
        {"job store refuses", true,
         [](LifecycleTest& t, const std::string&) {
             // The trigger aborts every insert into default_tree, where jobs are kept. The join
             // has already written the session file and marked the record complete, so only the
             // enqueue fails.
             sqlite_exec(t.database(),
                         "CREATE TRIGGER refuse BEFORE INSERT ON default_tree BEGIN "
                         "SELECT RAISE(ABORT, 'disk full'); END");
         },
         std::nullopt, "ENQUEUE_FAILED", "Failed to enqueue upload: Database error: ", true, 0,
         "1"},
        {"unreadable session record", true,
         [](LifecycleTest& t, const std::string& id) {
             // A value of '{' is not readable JSON, so reading the record fails with a
             // serialization error. The stop gives up before joining, so no session file and no
             // job exist.
             sqlite_exec(t.database(),
                         "UPDATE recorder_sessions SET value = '{' WHERE key = '" + id + "'");
         },
         std::nullopt, "SESSION_GET", "Serialization error: ", false, 0, ""},
        {"the completed record cannot be stored", true,
         [](LifecycleTest& t, const std::string&) {
             // Only inserts into recorder_sessions are refused. The stop still joins and enqueues,
             // but the completed record is never stored, so the flag reads "0" and no log line
             // says so.
             sqlite_exec(t.database(),
                         "CREATE TRIGGER refuse BEFORE INSERT ON recorder_sessions BEGIN "
                         "SELECT RAISE(ABORT, 'disk full'); END");
         },
         StopOutcome::SignedOut, "", "", true, 1, "0"},
        {"record lost after the start: recreated", true,
         [](LifecycleTest& t, const std::string& id) {
             // The record is deleted after the start. The stop recreates it from what the start
             // kept and still joins and enqueues, so the flag ends up at "1".
             sqlite_exec(t.database(), "DELETE FROM recorder_sessions WHERE key = '" + id + "'");
         },
         StopOutcome::SignedOut, "", "", true, 1, "1"},
        {"every chunk invalid: no audio, removed", false,
         [](LifecycleTest& t, const std::string& id) {
             // The chunk files exist but neither holds a valid MP3 frame: one is text and one is
             // empty. Each file is logged as left out, and the join then finds no audio at all.
             fs::create_directories(t.folder(id) / "chunks");
             std::ofstream(t.folder(id) / "chunks" / "chunk_0000.mp3") << "not an MP3 frame";
             std::ofstream(t.folder(id) / "chunks" / "chunk_0001.mp3") << "";
         },
         std::nullopt, "CONCAT_FAILED",
         "Failed to concatenate chunks: Recording error: No audio was recorded: no MP3 chunk to "
         "concatenate",
         false, 0, ""},
    };
    // The loop shares one store across cases, so the trigger from an earlier case is dropped first
    // to keep a refusal from reaching the next case.
    for (const Case& c : cases) {
        sqlite_exec(database(), "DROP TRIGGER IF EXISTS refuse");
        const std::string id = start();
        ASSERT_FALSE(id.empty()) << c.name;
        if (c.chunk) write_chunk(id, 0);
        if (c.before_stop) c.before_stop(*this, id);
        // The chunk and the breakage are set up before the finish, so the stop sees them exactly
        // as the case describes.
        auto finished = m_state->finish_recording();
        if (c.outcome) {
            ASSERT_TRUE(finished) << c.name << ": " << finished.error().error.display();
            EXPECT_EQ(*finished, *c.outcome) << c.name;
        } else {
            ASSERT_FALSE(finished) << c.name;
            // to_command_error turns the stop's failure into the code and message a caller
            // receives.
            const CommandError answer = to_command_error(finished.error());
            EXPECT_EQ(answer.code, c.code) << c.name;
            EXPECT_TRUE(answer.message.starts_with(c.message_prefix))
                << c.name << ": " << answer.message;
        }
        // The joined file is expected at session_<id>.mp3 inside the session's folder.
        const fs::path session_file = folder(id) / ("session_" + id + ".mp3");
        EXPECT_EQ(fs::exists(session_file), c.session_file) << c.name;
        if (c.session_bytes) {
            EXPECT_EQ(fs::file_size(session_file), *c.session_bytes) << c.name;
        }
        // Without a signed-in user there is no notebook, so no ledger either.
        EXPECT_FALSE(fs::exists(folder(id) / kLedgerFileName)) << c.name;
        // jobs_of counts the job records for this id, so each case checks its own session even
        // though earlier jobs remain.
        EXPECT_EQ(jobs_of(id), c.jobs) << c.name;
        EXPECT_EQ(session_field(id, "is_recording_complete"), c.complete) << c.name;
        // For an enqueued session, the job is pending and points at the session file with its
        // actual size. It also carries the fixed clock's time, the default name and the default
        // campaign.
        if (c.jobs == 1) {
            EXPECT_EQ(job_field(id, "status"), "pending") << c.name;
            EXPECT_EQ(job_field(id, "file_path"), session_file.string()) << c.name;
            EXPECT_EQ(job_field(id, "file_size"), std::to_string(fs::file_size(session_file)));
            EXPECT_EQ(job_field(id, "created_at"), std::to_string(kNow)) << c.name;
            EXPECT_EQ(job_field(id, "session_name"), default_session_name(kNow)) << c.name;
            EXPECT_EQ(job_field(id, "campaign_id"), "default") << c.name;
        }
    }
    // Drops the trigger again in case the last case set one.
    sqlite_exec(database(), "DROP TRIGGER IF EXISTS refuse");
    // The count is 3 because the signed-out, record-not-stored and record-recreated cases are the
    // three that reach the signed-out outcome.
    EXPECT_EQ(logs().count("WARN quillbox_lib::commands: Not authenticated - upload not started. "
                           "File saved locally."),
              3);
    EXPECT_EQ(logs().count(" not marked complete"), 0);  // a failed store of the record is silent
    EXPECT_EQ(logs().count("Chunk 0 is not valid MP3, left out of the session file"), 1);
    EXPECT_EQ(logs().count("Chunk 1 is not valid MP3, left out of the session file"), 1);
    // The count is 2, one from the case with no chunk file and one from the case where every chunk
    // is invalid.
    EXPECT_EQ(logs().count("ERROR quillbox_lib::commands: Failed to concatenate chunks: Recording "
                           "error: No audio was recorded: no MP3 chunk to concatenate"),
              2);
    // The log line says "combined file" while the answer says "upload". It comes only from the
    // job-store case.
    EXPECT_EQ(logs().count("ERROR quillbox_lib::commands: Failed to enqueue combined file: "
                           "Database error: "),
              1);
    // The count is 4: every case that reached the join with a valid chunk, which leaves out the
    // two no-audio cases and the unreadable record.
    EXPECT_EQ(logs().count("INFO quillbox_lib::commands: Chunks concatenated: "), 4);
}

// A start whose session record cannot be stored still records (the ERROR line says why); the
// stop then joins and enqueues from the start's copy, also when the record is still refused at
// the stop.
TEST_F(LifecycleTest, AStartWhoseSessionRecordIsRefusedStillRecordsAndStops) {
    // Runs twice. In the first pass the store works again before the stop; in the second it is
    // still refused at the stop.
    for (const bool refused_at_stop : {false, true}) {
        SCOPED_TRACE(refused_at_stop ? "still refused at the stop" : "store back at the stop");
        // Refusing both INSERT and UPDATE blocks every way the record could be written.
        for (const char* event : {"INSERT", "UPDATE"}) {
            sqlite_exec(database(), std::string("CREATE TRIGGER refuse_") + event + " BEFORE " +
                                        event +
                                        " ON recorder_sessions BEGIN SELECT RAISE(ABORT, "
                                        "'disk full'); END");
        }
        const std::string id = start();
        ASSERT_FALSE(id.empty());
        EXPECT_EQ(m_state->current_session_id(), id);
        EXPECT_EQ(m_state->recording_status(), capture::CaptureState::Recording);
        // session_field gives "" when no record exists, so an empty answer shows the start stored
        // nothing while it still reported Recording.
        EXPECT_EQ(session_field(id, "session_id"), "");
        // Log counts accumulate over both passes, so the second pass sees its own ERROR line added
        // to the first pass's line.
        EXPECT_EQ(logs().count("ERROR quillbox_lib::commands: Failed to save recorder session: "
                               "Database error: "),
                  refused_at_stop ? 2 : 1);
        // Dropping the triggers before the stop lets it store the record it recreates.
        if (!refused_at_stop) {
            sqlite_exec(database(), "DROP TRIGGER refuse_INSERT; DROP TRIGGER refuse_UPDATE");
        }

        write_chunk(id, 0);
        auto finished = m_state->finish_recording();
        ASSERT_TRUE(finished) << finished.error().error.display();
        EXPECT_EQ(*finished, StopOutcome::SignedOut);
        // The id differs in each pass, so exactly one "recreated" line matches each session,
        // whether or not the store accepts the recreated record.
        EXPECT_EQ(logs().count("WARN quillbox_lib::commands: Session record of " + id +
                               " was missing, recreated"),
                  1);
        EXPECT_EQ(jobs_of(id), 1);
        EXPECT_EQ(job_field(id, "session_name"), default_session_name(kNow));
        EXPECT_TRUE(fs::exists(folder(id) / ("session_" + id + ".mp3")));
        // If the store still refuses, the recreated record is never kept, so no record exists and
        // the field reads "".
        EXPECT_EQ(session_field(id, "is_recording_complete"), refused_at_stop ? "" : "1");
        EXPECT_EQ(logs().count(" not marked complete"), 0);
        sqlite_exec(database(), "DROP TRIGGER IF EXISTS refuse_INSERT");
        sqlite_exec(database(), "DROP TRIGGER IF EXISTS refuse_UPDATE");
    }
}

// No start has happened, yet current_session_id still returns an id, and the warning names it. The
// stop then touches neither table.
TEST_F(LifecycleTest, StopWithoutAStartFindsNoSession) {
    const std::string id = m_state->current_session_id();
    auto finished = m_state->finish_recording();
    ASSERT_TRUE(finished);
    EXPECT_EQ(*finished, StopOutcome::NoSession);
    EXPECT_EQ(logs().count("WARN quillbox_lib::commands: No session found for " + id), 1);
    EXPECT_EQ(sqlite_scalar(database(), "SELECT count(*) FROM recorder_sessions"), "0");
    EXPECT_EQ(sqlite_scalar(database(), "SELECT count(*) FROM default_tree"), "0");
}

// A second stop on an enqueued session must find its job even though the job table also holds a
// row that cannot be decoded.
TEST_F(LifecycleTest, ASecondStopFindsTheJobEvenBesideAnUnreadableJobOfAnotherSession) {
    const std::string id = start();
    write_chunk(id, 0);
    ASSERT_EQ(m_state->finish_recording().value(), StopOutcome::SignedOut);
    // Another session's job record that no reader can decode.
    sqlite_exec(database(), "INSERT INTO default_tree (key, value) VALUES ('zz-broken', '[')");
    fs::remove(folder(id) / ("session_" + id + ".mp3"));
    // The second stop answers AlreadyEnqueued, leaves one job and recreates no file.
    auto again = m_state->finish_recording();
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, StopOutcome::AlreadyEnqueued);
    EXPECT_EQ(jobs_of(id), 1);
    EXPECT_FALSE(fs::exists(folder(id) / ("session_" + id + ".mp3")));  // nothing joined again
    EXPECT_EQ(logs().count("INFO quillbox_lib::commands: Session " + id +
                           " already stopped and enqueued"),
              1);
}

// Two threads finish the same session at the same moment. Exactly one joins and enqueues; the
// other answers AlreadyEnqueued.
TEST_F(LifecycleTest, OverlappingStopsGiveOneSessionFileAndOneJob) {
    const std::string id = start();
    write_chunk(id, 0);
    write_chunk(id, 1);
    // The latch of 2 releases both threads only once both have arrived, so the two finishes
    // overlap.
    std::latch go(2);
    std::vector<StopOutcome> outcomes(2);
    std::vector<std::thread> stops;
    stops.reserve(2);
    for (int i = 0; i < 2; ++i) {
        stops.emplace_back([&, i] {
            go.arrive_and_wait();
            auto finished = m_state->finish_recording();
            // An ASSERT inside the thread's lambda ends only that lambda, but its failure still
            // counts for the test.
            ASSERT_TRUE(finished);
            outcomes[static_cast<size_t>(i)] = *finished;
        });
    }
    for (auto& stop : stops) stop.join();
    // Sorting makes the comparison independent of which thread won. The expected vector is written
    // in sorted order, so AlreadyEnqueued orders before SignedOut.
    std::ranges::sort(outcomes);
    EXPECT_EQ(outcomes, (std::vector{StopOutcome::AlreadyEnqueued, StopOutcome::SignedOut}));
    EXPECT_EQ(jobs_of(id), 1);
    // The join and the enqueue log line each appear once, which shows only one finish did the
    // work.
    EXPECT_EQ(logs().count("INFO quillbox_lib::commands: Chunks concatenated: "), 1);
    EXPECT_EQ(logs().count(" stopped — combined file ("), 1);
}

// What a restart or an update install asks: busy while recording, and while a stop is still
// joining and enqueueing (a finish held at its gate), until that finish has ended.
TEST_F(LifecycleTest, AFinishUnderWayCountsAsBusyUntilItHasEnded) {
    // Nothing is recording or finishing before the start, so the state is not busy.
    EXPECT_FALSE(m_state->recording_or_finishing());
    const std::string id = start();
    write_chunk(id, 0);
    EXPECT_TRUE(m_state->recording_or_finishing());

    std::latch at_gate(1);
    std::latch release(1);
    // m_before_join runs inside the finish just before the join. at_gate tells this thread the
    // finish has arrived there, and release holds it in place until the checks below are done.
    m_before_join = [&] {
        at_gate.count_down();
        release.wait();
    };
    std::thread stop([&] { EXPECT_TRUE(m_state->finish_recording()); });
    at_gate.wait();
    // At the gate the capture itself is already idle, but the state still counts as busy, and no
    // job exists yet.
    EXPECT_EQ(m_state->recording_status(), capture::CaptureState::Idle);
    EXPECT_TRUE(m_state->recording_or_finishing());
    EXPECT_EQ(jobs_of(id), 0);
    release.count_down();
    stop.join();
    EXPECT_EQ(jobs_of(id), 1);
    // Once the finish has returned, the job exists and the state is no longer busy.
    EXPECT_FALSE(m_state->recording_or_finishing());
}

// A signed-in stop enqueues the job and the worker uploads it to the fake service.
TEST_F(LifecycleTest, AFullStopUploadsTheSessionFile) {
    sign_in();
    const std::string id = start();
    write_chunk(id, 0);
    write_chunk(id, 1);
    const fs::path session_file = folder(id) / ("session_" + id + ".mp3");
    // The fake service is told which local file the upload must match, so the stored bytes can be
    // checked against it.
    service().expect_file("session_" + id + ".mp3", session_file.string());
    auto finished = m_state->finish_recording();
    ASSERT_TRUE(finished);
    EXPECT_EQ(*finished, StopOutcome::Enqueued);
    // Waits for the upload worker to end before the job status and the service's uploads are read.
    wait_for_worker_end();
    EXPECT_EQ(job_field(id, "status"), "completed");
    ASSERT_EQ(service().uploads().size(), 1U);
    const auto upload = service().uploads()[0];
    EXPECT_EQ(upload.filename, "session_" + id + ".mp3");
    EXPECT_TRUE(upload.stored && upload.completed);
    EXPECT_EQ(upload.session_name, default_session_name(kNow));
    EXPECT_EQ(upload.declared_size, fs::file_size(session_file));
    // The fake service recorded no breach of its upload protocol during this exchange.
    EXPECT_TRUE(service().violations().empty());
    EXPECT_EQ(
        logs().count("INFO quillbox_lib::commands: Session " + id + " stopped — combined file (" +
                     std::to_string(fs::file_size(session_file)) + " bytes) enqueued for upload"),
        1);
    EXPECT_EQ(logs().count("Not authenticated"), 0);
    // The joined file decodes (ffmpeg, an independent decoder): two chunks of 0.5 s, each with
    // the encoder's start delay and end padding.
    const auto probe =
        test::run_program({"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of",
                           "csv=p=0", session_file.string()},
                          30s);
    ASSERT_EQ(probe.exit_code, 0) << probe.error_output;
    // Each of the two chunks lasts 0.5 s, so about 1.0 s is expected. The 0.2 s tolerance allows
    // for the encoder's delay and padding in each chunk.
    EXPECT_NEAR(std::stod(probe.output), 1.0, 0.2);
}

// A signed-in user with a campaign makes the recording a notebook recording, so the stop writes
// ledger.json and notebook.json next to the chunks.
TEST_F(LifecycleTest, ANotebookRecordingGetsItsLedgerAndFinalNotebook) {
    ASSERT_TRUE(
        m_state->store_tokens(test::make_token(testing::kUser, kNow + 3600), "r", std::nullopt));
    PartialSettings change;
    change.account = PartialAccountSettings{testing::kCampaign, std::nullopt, std::nullopt};
    ASSERT_TRUE(m_state->update_settings(change));
    const std::string id = start();
    write_chunk(id, 0);
    // The service refuses this token: the worker's job fails, which is not this test's matter.
    ASSERT_TRUE(m_state->finish_recording());
    // The worker is waited out even though its upload fails, so the files are checked only after
    // all work on the session has finished.
    wait_for_worker_end();
    EXPECT_TRUE(fs::exists(folder(id) / "ledger.json"));
    EXPECT_TRUE(fs::exists(folder(id) / "notebook.json"));
    auto ledger = RecorderLedger::load(folder(id));
    ASSERT_TRUE(ledger);
    // The ledger names the session as its capture and carries the campaign from the settings, and
    // the job carries that campaign too.
    EXPECT_EQ(ledger->capture_id, id);
    EXPECT_EQ(ledger->campaign_id, testing::kCampaign);
    EXPECT_EQ(job_field(id, "campaign_id"), testing::kCampaign);
}

// A stop whose join takes up no MP3 frame (a 0-byte chunk file, one of junk, a first frame cut
// short) is a session without audio, also for a signed-in notebook recording: CONCAT_FAILED
// saying no audio was recorded, its record removed, no session file, no ledger, no job, nothing
// uploaded. The chunk files stay.
TEST_F(LifecycleTest, AStopWhoseJoinTakesUpNoFrameIsASessionWithoutAudio) {
    ASSERT_TRUE(
        m_state->store_tokens(test::make_token(testing::kUser, kNow + 3600), "r", std::nullopt));
    PartialSettings change;
    change.account = PartialAccountSettings{testing::kCampaign, std::nullopt, std::nullopt};
    ASSERT_TRUE(m_state->update_settings(change));
    // Builds a real 0.1 s MP3 chunk only to cut its first frame short for the last case.
    const auto frame = testing::mp3_chunk(0.1);
    // Scans for the frame sync: a 0xff byte followed by a byte whose top three bits are set. The
    // cut keeps this header plus ten bytes, too few for a whole frame.
    std::size_t header = 0;  // the first frame's sync word
    while (header + 1 < frame.size() &&
           !(frame[header] == 0xff && (frame[header + 1] & 0xe0) == 0xe0)) {
        ++header;
    }
    const struct Case {
        const char* name;
        std::vector<std::string> chunks;
    } cases[] = {
        {"a 0-byte file", {""}},
        {"junk", {"not an MP3 frame"}},
        {"junk and a 0-byte file", {"not an MP3 frame", ""}},
        {"a first frame cut short", {std::string(frame.begin(), frame.begin() + header + 10)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = start();
        ASSERT_FALSE(id.empty());
        fs::create_directories(folder(id) / "chunks");
        for (std::size_t index = 0; index < c.chunks.size(); ++index) {
            // The file names follow the chunk_NNNN.mp3 pattern, four digits wide, that the join
            // reads.
            std::ofstream(folder(id) / "chunks" / fmt::format("chunk_{:04}.mp3", index),
                          std::ios::binary)
                << c.chunks[index];
        }
        auto finished = m_state->finish_recording();
        ASSERT_FALSE(finished);
        EXPECT_EQ(to_command_error(finished.error()),
                  (CommandError{"Failed to concatenate chunks: Recording error: No audio was "
                                "recorded: no MP3 chunk to concatenate",
                                "CONCAT_FAILED"}));
        // A session without audio is removed from the list and logged as such, once per session
        // id.
        EXPECT_EQ(logs().count("INFO quillbox_lib::commands: Session " + id +
                               " has no audio: removed from the list"),
                  1);
        EXPECT_EQ(session_field(id, "session_id"), "");
        EXPECT_EQ(jobs_of(id), 0);
        EXPECT_FALSE(fs::exists(folder(id) / ("session_" + id + ".mp3")));
        EXPECT_FALSE(fs::exists(folder(id) / kLedgerFileName));
        // The join leaves chunk files alone: chunk 0 still has exactly the bytes written.
        EXPECT_EQ(fs::file_size(folder(id) / "chunks" / "chunk_0000.mp3"), c.chunks[0].size());
    }
    EXPECT_TRUE(service().uploads().empty());
}

TEST_F(LifecycleTest, PauseResumeAndStatus) {
    EXPECT_EQ(m_state->recording_status(), capture::CaptureState::Idle);
    // Both pause and resume are refused while idle, each with the same AUDIO_CAPTURE answer.
    for (auto call : {&AppState::pause_recording, &AppState::resume_recording}) {
        auto refused = (m_state.get()->*call)();
        ASSERT_FALSE(refused);
        const CommandError answer = to_command_error(refused.error());
        EXPECT_EQ(answer,
                  (CommandError{"Audio capture error: Recording is not active", "AUDIO_CAPTURE"}));
    }
    start();
    // m_events.back() is the event channel handed to the most recent start.
    auto& events = m_events.back();
    // Reads events until a StateChanged arrives. If none comes within 30 s, it records a failure
    // and returns Stopping, which matches no expected state.
    auto next_state = [&] {
        while (auto event = events.recv_for(30s)) {
            if (const auto* changed = std::get_if<capture::StateChanged>(&*event)) {
                return changed->state;
            }
        }
        ADD_FAILURE() << "no state change";
        return capture::CaptureState::Stopping;
    };
    EXPECT_EQ(next_state(), capture::CaptureState::Recording);
    EXPECT_EQ(m_state->recording_status(), capture::CaptureState::Recording);
    ASSERT_TRUE(m_state->pause_recording());
    EXPECT_EQ(next_state(), capture::CaptureState::Paused);
    EXPECT_EQ(m_state->recording_status(), capture::CaptureState::Paused);
    ASSERT_TRUE(m_state->resume_recording());
    EXPECT_EQ(next_state(), capture::CaptureState::Recording);
    EXPECT_EQ(m_state->recording_status(), capture::CaptureState::Recording);
    // The stop is synchronous, so the status reads Idle straight after it, and pause is refused
    // again.
    ASSERT_TRUE(m_state->stop_recording());
    EXPECT_EQ(m_state->recording_status(), capture::CaptureState::Idle);
    EXPECT_FALSE(m_state->pause_recording());
}

// The revoke counts and warning counts are cumulative across cases. Each machine-session logout
// sends one revoke, whatever the answer, while a bridge-code sign-in sends none.
TEST_F(LifecycleTest, LogoutRevokesTheMachineSessionAndForgetsTheSignIn) {
    struct Case {
        const char* name{};
        bool machine_session{};
        std::optional<Fault> revoke_fault;
        int revokes{};
        std::size_t warnings{};
    };
    const Case cases[] = {
        {"machine session", true, std::nullopt, 1, 0},
        {"revoke answered 500", true, Fault{Fault::Kind::Answer, 500, "{}", 0ms}, 2, 0},
        {"auth service unreachable", true, Fault{Fault::Kind::Close, 0, std::nullopt, 0ms}, 3, 1},
        {"bridge-code sign-in: no request", false, std::nullopt, 3, 1},
    };
    for (const Case& c : cases) {
        if (c.machine_session) {
            ASSERT_TRUE(m_state->store_machine_session(m_token, kNow + 3600, kMachineSession,
                                                       "gm@example.com"));
        } else {
            sign_in();
        }
        if (c.revoke_fault) service().script(Endpoint::Revoke, *c.revoke_fault);
        ASSERT_TRUE(m_state->logout()) << c.name;
        EXPECT_EQ(m_state->auth_snapshot(), AuthState{}) << c.name;
        EXPECT_EQ(service().count(Endpoint::Revoke), c.revokes) << c.name;
        EXPECT_EQ(logs().count("WARN quillbox_lib::state: Failed to revoke machine session "
                               "(non-fatal): HTTP request failed: "),
                  c.warnings)
            << c.name;
    }
    // The first revoke is a DELETE whose path carries the machine session id.
    EXPECT_EQ(service().requests(Endpoint::Revoke)[0].path_arg, kMachineSession);
    EXPECT_EQ(service().requests(Endpoint::Revoke)[0].method, "DELETE");
    // The signed-out state is what the next start reads.
    m_state.reset();
    m_state = create();
    EXPECT_EQ(m_state->auth_snapshot(), AuthState{});
}

TEST_F(LifecycleTest, ALogoutWhoseFileCannotBeWrittenStillSignsOutInMemory) {
    sign_in();
    // Replacing auth.json with a folder makes the logout's save fail.
    const fs::path auth = m_state->data_dir() / "auth.json";
    fs::remove(auth);
    fs::create_directory(auth);  // the save cannot replace a folder
    auto out = m_state->logout();
    ASSERT_FALSE(out);
    const CommandError answer = to_command_error(out.error());
    EXPECT_EQ(answer.code, "IO");
    // The message is the "IO error: " prefix and the system's own text, with no path added.
    EXPECT_EQ(answer.message, "IO error: Is a directory");  // the system's text only
    // The failed save still leaves the in-memory auth cleared.
    EXPECT_EQ(m_state->auth_snapshot(), AuthState{});
}

// For Stop, the answer takes its code from the cause: DATABASE for a database cause, AUDIO_CAPTURE
// for a capture cause. Every other kind answers with its own code. Concat and Enqueue also add a
// prefix to the message, while SessionGet keeps the cause's text.
TEST_F(LifecycleTest, StopFailuresAnswerTheirOwnCodes) {
    const AppError cause = AppError::database("disk I/O error");
    struct Case {
        StopFailure::Kind kind{};
        CommandError answer;
    } cases[] = {
        {StopFailure::Kind::Stop, {"Database error: disk I/O error", "DATABASE"}},
        {StopFailure::Kind::SessionGet, {"Database error: disk I/O error", "SESSION_GET"}},
        {StopFailure::Kind::Concat,
         {"Failed to concatenate chunks: Database error: disk I/O error", "CONCAT_FAILED"}},
        {StopFailure::Kind::Enqueue,
         {"Failed to enqueue upload: Database error: disk I/O error", "ENQUEUE_FAILED"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(to_command_error(StopFailure{c.kind, cause}), c.answer);
    }
    const capture::CaptureError refused = capture::CaptureError::capture("gone");
    EXPECT_EQ(to_command_error(StopFailure{StopFailure::Kind::Stop, AppError(refused)}).code,
              "AUDIO_CAPTURE");
}

// Without a token the worker does not start and answers NoToken.
TEST_F(LifecycleTest, WorkerStartsNeedATokenAndResumeNeedsASignIn) {
    auto [events, dropped] = unbounded_channel<UploadEvent>();
    {
        // The signal channel lives only in this block, so its sender is dropped once the NoToken
        // check is done.
        auto [signal_tx, signal_rx] = watch_channel(true);
        EXPECT_EQ(start_upload_worker(m_state, std::nullopt, events, signal_rx, worker_hooks()),
                  WorkerStart::NoToken);
    }
    // A job stopped while signed out waits; the start-up resume needs a sign-in, then uploads it.
    const std::string id = start();
    write_chunk(id, 0);
    ASSERT_EQ(m_state->finish_recording().value(), StopOutcome::SignedOut);
    // A resume while signed out starts no worker and answers false, and the job stays pending.
    EXPECT_EQ(resume_unfinished_uploads(m_state, worker_hooks()).value(), false);
    sign_in();
    // After the sign-in the resume starts a worker. Its hooks report completion on m_completed,
    // which the next line waits on.
    EXPECT_EQ(resume_unfinished_uploads(m_state, hooks_reporting_completion()).value(), true);
    ASSERT_TRUE(m_completed.second.recv_for(60s));
    EXPECT_EQ(job_field(id, "status"), "completed");
    EXPECT_EQ(logs().count("INFO quillbox_lib: Found pending uploads from previous session, "
                           "starting upload worker"),
              1);
    // The start-up worker ends only once a stop replaces its signal: here, the release.
    m_state->release_upload_signal();
    wait_for_worker_end();
}

}  // namespace
}  // namespace ravlin::app
