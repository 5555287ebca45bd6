// Sessions an earlier run left incomplete (a quit, kill or crash during the recording), finished by
// the next start: what each kind of leftover becomes, a recording of the running process left
// alone, the upload of a finished one, and stops whose join runs out of space. The leftovers are
// laid out as a run ends mid-recording: the session record not complete, chunk files, the
// notebook.json the writer thread last saved. The store is read through SQLite directly.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <map>

#include "app/records/capture_ledger.h"
#include "app/state.h"
#include "app/testing/lifecycle_fixture.h"
#include "app/upload/session_summary.h"
#include "app/uploads.h"
#include "audio-capture/encoding/mp3_probe.h"
#include "audio-capture/encoding/testing/mp3_test_tools.h"
#include "common/uuid.h"
#include "tests/support/bounded_call.h"
#include "tests/support/descriptor_limit.h"
#include "tests/support/file_size_limit.h"
#include "tests/support/tokens.h"

namespace ravlin::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::kNow;
using testing::LifecycleTest;
using testing::sqlite_scalar;

constexpr std::int64_t kWallMs = 1'764'990'000'000;

std::vector<std::uint8_t> read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

class RecoveryTest : public LifecycleTest {
  public:
    // The next start of the program: a new state on the same data folder, then its recovery.
    void restart() {
        m_state.reset();
        m_state = create();
        ASSERT_NE(m_state, nullptr);
        m_state->finish_incomplete_sessions();
    }
    // A session record as the start stores it.
    std::string add_session(bool complete) {
        const std::string id = uuid::new_v4();
        EXPECT_TRUE(m_state->queue()->save_session(
            {id, std::nullopt, testing::kCampaign, complete, 0, kNow, default_session_name(kNow)}));
        return id;
    }
    fs::path session_file(const std::string& id) { return folder(id) / ("session_" + id + ".mp3"); }
    // `count` chunk files; their bytes one after another.
    std::vector<std::uint8_t> write_chunks(const std::string& id, int count, double seconds = 0.5) {
        fs::create_directories(folder(id) / "chunks");
        std::vector<std::uint8_t> joined;
        for (int index = 0; index < count; ++index) {
            const auto bytes = write_chunk(id, index, seconds);
            joined.insert(joined.end(), bytes.begin(), bytes.end());
        }
        return joined;
    }
    // notebook.json as the writer thread leaves it when the run ends mid-recording: the started
    // mark and the chunks written so far, each of `frames`, no stopped mark.
    CaptureNotebook write_notebook(const std::string& id, int chunks,
                                   std::uint64_t frames = 24000) {
        CaptureNotebook notebook(id, testing::kCampaign, testing::kUser);
        notebook.apply(capture::TimelineMark{capture::TimelineKind::Started, kWallMs, 500, 0});
        for (int index = 0; index < chunks; ++index) {
            notebook.apply(capture::ChunkEncoded{"", 0, frames, static_cast<std::uint32_t>(index)});
        }
        EXPECT_TRUE(notebook.save(folder(id)));
        return notebook;
    }
    std::string complete_of(const std::string& id) {
        return session_field(id, "is_recording_complete");
    }
};

TEST_F(RecoveryTest, EachKindOfLeftoverIsFinishedAsAStopWouldFinishIt) {
    struct Case {
        const char* name;
        bool complete;  // the record as the earlier run left it
        int chunks;
        enum { None, Written, Unreadable } notebook;
        bool job_before;  // a job was stored, the record not marked complete
        // Afterwards:
        bool removed;  // the session record (else marked complete)
        int jobs;
        bool session_file;
        bool ledger;
        const char* log;  // the session's line, after "Session <id> "
    };
    const Case cases[] = {
        {"chunks and notebook", false, 2, Case::Written, false, false, 1, true, true,
         "left incomplete by an earlier run finished: "},
        {"chunks without notebook", false, 2, Case::None, false, false, 1, true, false,
         "left incomplete by an earlier run finished: "},
        {"chunks and an unreadable notebook", false, 1, Case::Unreadable, false, false, 1, true,
         false, "left incomplete by an earlier run finished: "},
        {"no chunk file", false, 0, Case::None, false, true, 0, false, false,
         "left incomplete by an earlier run has no audio: removed from the list"},
        {"no capture folder", false, -1, Case::None, false, true, 0, false, false,
         "left incomplete by an earlier run has no audio: removed from the list"},
        {"already enqueued", false, 1, Case::None, true, false, 1, false, false,
         "left incomplete by an earlier run was already enqueued"},
    };
    struct Left {
        std::string id;
        std::vector<std::uint8_t> joined;
        std::string notebook_text;
    };
    std::vector<Left> left;
    for (const Case& c : cases) {
        Left l{add_session(c.complete), {}, {}};
        if (c.chunks >= 0) l.joined = write_chunks(l.id, c.chunks);
        if (c.notebook == Case::Written) {
            l.notebook_text = write_notebook(l.id, c.chunks).to_json_text();
        } else if (c.notebook == Case::Unreadable) {
            std::ofstream(folder(l.id) / kNotebookFileName) << R"({"version": 1, "capture)";
        }
        if (c.job_before) {
            QueueEntry job;
            job.id = uuid::new_v4();
            job.session_id = l.id;
            job.file_path = session_file(l.id).string();
            job.campaign_id = testing::kCampaign;
            ASSERT_TRUE(m_state->queue()->put_entry(job));
        }
        left.push_back(std::move(l));
    }

    restart();

    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        const Left& l = left[i];
        SCOPED_TRACE(c.name);
        EXPECT_EQ(complete_of(l.id), c.removed ? "" : "1");
        EXPECT_EQ(jobs_of(l.id), c.jobs);
        EXPECT_EQ(fs::exists(session_file(l.id)), c.session_file);
        EXPECT_EQ(fs::exists(folder(l.id) / kLedgerFileName), c.ledger);
        if (c.session_file) {
            EXPECT_TRUE(read_bytes(session_file(l.id)) == l.joined);
            EXPECT_EQ(job_field(l.id, "status"), "pending");
            EXPECT_EQ(job_field(l.id, "file_path"), session_file(l.id).string());
            EXPECT_EQ(job_field(l.id, "file_size"), std::to_string(l.joined.size()));
            EXPECT_EQ(job_field(l.id, "campaign_id"), testing::kCampaign);
            EXPECT_EQ(job_field(l.id, "session_name"), default_session_name(kNow));
        }
        if (c.ledger) {
            // The notebook has no stopped mark: the recording's end is synthesized, uncertain.
            auto ledger = RecorderLedger::load(folder(l.id));
            ASSERT_TRUE(ledger) << ledger.error().display();
            EXPECT_EQ(ledger->capture_id, l.id);
            EXPECT_EQ(ledger->campaign_id, testing::kCampaign);
            EXPECT_EQ(ledger->actor_user_id, testing::kUser);
            EXPECT_EQ(ledger->clock, LedgerClock::Uncertain);
            EXPECT_EQ(ledger->started_at, format_epoch_ms(kWallMs));
            ASSERT_FALSE(ledger->segments.empty());
            EXPECT_TRUE(std::holds_alternative<RecordedSegment>(ledger->segments.front()));
            const auto probe = capture::probe_mp3(testing::mp3_chunk(0.5));
            ASSERT_TRUE(probe);
            EXPECT_EQ(ledger->audio_duration_ms, c.chunks * probe->samples / 48);
            EXPECT_EQ(test::read_file(folder(l.id) / kNotebookFileName), l.notebook_text);
        }
        if (c.log) {
            EXPECT_EQ(logs().count("quillbox_lib::state: Session " + l.id + " " + c.log), 1);
        }
        EXPECT_EQ(logs().count("Session " + l.id + " left incomplete"), c.log ? 1 : 0);
    }
    EXPECT_EQ(logs().count("WARN quillbox_lib::state: Capture notebook of session " + left[2].id +
                           " unreadable, no ledger: "),
              1);

    // A second start finds nothing left to finish.
    const std::string jobs = sqlite_scalar(database(), "SELECT count(*) FROM default_tree");
    restart();
    EXPECT_EQ(sqlite_scalar(database(), "SELECT count(*) FROM default_tree"), jobs);
    EXPECT_EQ(logs().count(" left incomplete by an earlier run "), std::size(cases));
}

// A stop marks the session complete, then joins, writes ledger.json and notebook.json (each through
// a .tmp file and a rename) and stores the job. A kill at any point in between, or a join that
// failed, leaves a complete session with no job; the next start finishes each exactly once, with
// the stop's own ledger kept when it is whole. Sessions with a job are left as they are; one
// without audio is removed from the list.
TEST_F(RecoveryTest, AStopCutOffAtAnyStepIsFinishedOnceAtTheNextStart) {
    enum class Session { Partial, Whole, Only };  // the session file: cut, whole, without chunks
    enum class Ledger { Stops, Tmp, Unreadable };
    struct Case {
        const char* name;
        std::optional<Session> session_file;  // as the earlier run left it
        std::optional<Ledger> ledger;
        bool notebook_tmp;
        std::optional<UploadStatus> job;  // a job stored before
        bool audio;                       // chunk files
        // Afterwards:
        bool finished;
        bool ledger_kept;  // ledger.json as the stop wrote it
    };
    const Case cases[] = {
        {"killed before the join, or the join failed", {}, {}, false, {}, true, true, false},
        {"killed during the join", Session::Partial, {}, false, {}, true, true, false},
        {"killed before ledger.json", Session::Whole, {}, false, {}, true, true, false},
        {"killed during ledger.json", Session::Whole, Ledger::Tmp, false, {}, true, true, false},
        {"killed during notebook.json", Session::Whole, Ledger::Stops, true, {}, true, true, true},
        {"killed before the job", Session::Whole, Ledger::Stops, false, {}, true, true, true},
        {"an unreadable ledger", Session::Whole, Ledger::Unreadable, false, {}, true, true, false},
        {"the chunk files gone", Session::Only, Ledger::Stops, false, {}, false, true, true},
        {"uploaded", Session::Whole, Ledger::Stops, false, UploadStatus::Completed, true, false,
         true},
        {"waiting for its upload",
         Session::Whole,
         {},
         false,
         UploadStatus::Pending,
         true,
         false,
         false},
        {"no audio", {}, {}, false, {}, false, false, false},
    };
    const auto without_audio = [](const Case& c) { return !c.audio && !c.session_file; };
    const auto probe = capture::probe_mp3(testing::mp3_chunk(0.5));
    ASSERT_TRUE(probe);
    struct Left {
        std::string id;
        std::vector<std::uint8_t> joined;  // what the session file holds when finished
        std::string stop_ledger;
    };
    std::vector<Left> left;
    for (const Case& c : cases) {
        Left l{add_session(true), {}, {}};
        fs::create_directories(folder(l.id) / "chunks");
        const CaptureNotebook notebook = write_notebook(l.id, c.audio ? 3 : 0);
        if (c.audio) l.joined = write_chunks(l.id, 3);
        if (c.session_file == Session::Only) l.joined = testing::mp3_chunk(1.0);
        if (c.session_file) {
            auto bytes = l.joined;
            if (c.session_file == Session::Partial) bytes.resize(bytes.size() / 2);
            std::ofstream(session_file(l.id), std::ios::binary)
                .write(reinterpret_cast<const char*>(bytes.data()),
                       static_cast<std::streamsize>(bytes.size()));
        }
        const fs::path ledger = folder(l.id) / kLedgerFileName;
        if (c.ledger == Ledger::Stops) {
            // A ledger the start-up would not build (no chunks included): the stop's own.
            ASSERT_TRUE(RecorderLedger::save(folder(l.id), RecorderLedger::build(notebook, {})));
            l.stop_ledger = test::read_file(ledger);
        } else if (c.ledger == Ledger::Tmp) {
            std::ofstream(ledger.string() + ".tmp") << R"({"version": 1, "capt)";
        } else if (c.ledger == Ledger::Unreadable) {
            std::ofstream(ledger) << R"({"version": 1, "capt)";
        }
        if (c.notebook_tmp) {
            std::ofstream(folder(l.id) / (std::string(kNotebookFileName) + ".tmp")) << "{";
        }
        if (c.job) {
            QueueEntry job;
            job.id = uuid::new_v4();
            job.session_id = l.id;
            job.file_path = session_file(l.id).string();
            job.status = *c.job;
            job.campaign_id = testing::kCampaign;
            ASSERT_TRUE(m_state->queue()->put_entry(job));
        }
        left.push_back(std::move(l));
    }
    std::vector<std::vector<std::uint8_t>> files_before;
    for (const Left& l : left) files_before.push_back(read_bytes(session_file(l.id)));

    restart();

    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        const Left& l = left[i];
        SCOPED_TRACE(c.name);
        const std::string line = "INFO quillbox_lib::state: Session " + l.id +
                                 " stopped without an upload job by an earlier run finished: ";
        EXPECT_EQ(logs().count(line), c.finished ? 1 : 0);
        EXPECT_EQ(logs().count("Session " + l.id), c.finished || without_audio(c) ? 1 : 0);
        EXPECT_EQ(jobs_of(l.id), c.finished || c.job ? 1 : 0);
        if (without_audio(c)) {
            EXPECT_EQ(
                logs().count("INFO quillbox_lib::state: Session " + l.id +
                             " stopped by an earlier run has no audio: removed from the list"),
                1);
            EXPECT_EQ(complete_of(l.id), "");
            continue;
        }
        EXPECT_EQ(complete_of(l.id), "1");
        if (c.job) EXPECT_EQ(job_field(l.id, "status"), to_string(*c.job));
        if (!c.finished) {
            EXPECT_TRUE(read_bytes(session_file(l.id)) == files_before[i]);
            continue;
        }
        EXPECT_TRUE(read_bytes(session_file(l.id)) == l.joined);
        EXPECT_EQ(job_field(l.id, "status"), "pending");
        EXPECT_EQ(job_field(l.id, "file_path"), session_file(l.id).string());
        EXPECT_EQ(job_field(l.id, "file_size"), std::to_string(l.joined.size()));
        EXPECT_EQ(job_field(l.id, "session_name"), default_session_name(kNow));
        auto ledger = RecorderLedger::load(folder(l.id));
        ASSERT_TRUE(ledger) << ledger.error().display();
        if (c.ledger_kept) {
            EXPECT_EQ(test::read_file(folder(l.id) / kLedgerFileName), l.stop_ledger);
        } else {
            EXPECT_EQ(ledger->capture_id, l.id);
            EXPECT_EQ(ledger->audio_duration_ms, 3 * probe->samples / 48);
        }
    }

    // A second start finds nothing left to finish.
    const std::string jobs = sqlite_scalar(database(), "SELECT count(*) FROM default_tree");
    restart();
    EXPECT_EQ(sqlite_scalar(database(), "SELECT count(*) FROM default_tree"), jobs);
    EXPECT_EQ(logs().count(" stopped without an upload job by an earlier run "), 8);
}

// The ledger's segments must follow one another without a gap, in time and in the session audio,
// from the recording's start to the end of its audio.
void expect_contiguous(const RecorderLedger& ledger) {
    ASSERT_TRUE(ledger.started_at && ledger.audio_duration_ms);
    std::string at = *ledger.started_at;
    std::uint64_t audio_at = 0;
    for (const LedgerSegment& segment : ledger.segments) {
        std::visit(
            [&](const auto& s) {
                EXPECT_EQ(s.started_at, at);
                at = s.ended_at;
                if constexpr (std::is_same_v<std::decay_t<decltype(s)>, RecordedSegment>) {
                    EXPECT_EQ(s.audio_start_ms, audio_at);
                    audio_at = s.audio_end_ms;
                }
            },
            segment);
    }
    EXPECT_EQ(at, ledger.ended_at);
    EXPECT_NEAR(static_cast<double>(audio_at), static_cast<double>(*ledger.audio_duration_ms), 1);
}

// A kill leaves notebook.json without the record of the chunk file that was open (its record
// comes when the file is complete), or a save or more behind; so does a stop whose last notebook
// saves a full disk refused. The ledger still gets the recording's clock and segments covering
// the audio: each chunk file the notebook lacks gets the frames the join counted in it, a file with
// no MP3 frame stays a lost stretch of what its bytes hold at 128 kbps, and the end after the last
// mark is synthesized and uncertain. A lost chunk whose record was never saved leaves nothing
// that tells its length: the ledger's clock is then unknown rather than wrong. notebook.json keeps
// the run's own records.
TEST_F(RecoveryTest, ANotebookWithoutItsLastChunkRecordsStillGivesALedgerWithItsClock) {
    enum class File { Chunk, Empty, NoFrame, None };
    struct Case {
        const char* name;
        bool complete;  // a stop cut off, else a kill during the recording
        int records;    // the notebook's chunk records: 0 .. records-1
        std::vector<File> files;
        // Afterwards: the ledger's clock and its segments' kinds in order (r recorded, l lost).
        LedgerClock clock;
        std::string segments;
    };
    const Case cases[] = {
        {"killed in its first chunk", false, 0, {File::Chunk}, LedgerClock::Uncertain, "r"},
        {"killed in its third chunk",
         false,
         2,
         {File::Chunk, File::Chunk, File::Chunk},
         LedgerClock::Uncertain,
         "r"},
        {"killed with the notebook a save behind",
         false,
         1,
         {File::Chunk, File::Chunk, File::Chunk},
         LedgerClock::Uncertain,
         "r"},
        {"killed as a chunk file was made",
         false,
         2,
         {File::Chunk, File::Chunk, File::Empty},
         LedgerClock::Uncertain,
         "r"},
        {"a chunk file without an MP3 frame",
         false,
         1,
         {File::Chunk, File::NoFrame, File::Chunk},
         LedgerClock::Uncertain,
         "rlr"},
        {"a stop cut off after its last notebook saves failed",
         true,
         1,
         {File::Chunk, File::Chunk},
         LedgerClock::Uncertain,
         "r"},
        {"a lost chunk whose record was not saved",
         false,
         1,
         {File::Chunk, File::None, File::Chunk},
         LedgerClock::Unknown,
         ""},
    };
    constexpr std::size_t kNoFrameBytes = 9600;  // 600 ms at 128 kbps
    // The frames of each chunk file, as the encoder reports them with its record.
    const auto probe = capture::probe_mp3(testing::mp3_chunk(0.5));
    ASSERT_TRUE(probe);
    struct Left {
        std::string id;
        std::vector<std::uint8_t> joined;
        std::string notebook_text;
    };
    std::vector<Left> left;
    for (const Case& c : cases) {
        Left l{add_session(c.complete), {}, {}};
        l.notebook_text = write_notebook(l.id, c.records, probe->samples).to_json_text();
        for (std::size_t index = 0; index < c.files.size(); ++index) {
            const fs::path file = folder(l.id) / "chunks" / fmt::format("chunk_{:04}.mp3", index);
            if (c.files[index] == File::Chunk) {
                const auto bytes = write_chunk(l.id, static_cast<int>(index));
                l.joined.insert(l.joined.end(), bytes.begin(), bytes.end());
            } else if (c.files[index] == File::Empty) {
                test::write_file(file, "");
            } else if (c.files[index] == File::NoFrame) {
                test::write_file(file, std::string(kNoFrameBytes, '\0'));
            }
        }
        left.push_back(std::move(l));
    }

    restart();

    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        const Left& l = left[i];
        SCOPED_TRACE(c.name);
        EXPECT_EQ(jobs_of(l.id), 1);
        EXPECT_TRUE(read_bytes(session_file(l.id)) == l.joined);
        auto ledger = RecorderLedger::load(folder(l.id));
        ASSERT_TRUE(ledger) << ledger.error().display();
        EXPECT_EQ(ledger->capture_id, l.id);
        EXPECT_EQ(ledger->clock, c.clock);
        const auto chunks = std::ranges::count(c.files, File::Chunk);
        EXPECT_EQ(ledger->audio_duration_ms, chunks * probe->samples / 48);
        std::string kinds;
        for (const LedgerSegment& segment : ledger->segments) {
            kinds += std::holds_alternative<RecordedSegment>(segment) ? 'r'
                     : std::holds_alternative<LostSegment>(segment)   ? 'l'
                                                                      : 'p';
            if (const auto* lost = std::get_if<LostSegment>(&segment)) {
                EXPECT_EQ(lost->reason, capture::ChunkLostReason::EncodeFailed);
            }
            if (const auto* recorded = std::get_if<RecordedSegment>(&segment)) {
                EXPECT_EQ(recorded->quality, Quality::Uncertain);
            }
        }
        EXPECT_EQ(kinds, c.segments);
        if (c.clock != LedgerClock::Unknown) {
            EXPECT_EQ(ledger->started_at, format_epoch_ms(kWallMs));
            // The audio, and the lost stretch of the file without a frame, end to end.
            const std::uint64_t lost_ms = c.segments.contains('l') ? kNoFrameBytes * 3 / 48 : 0;
            EXPECT_EQ(ledger->ended_at,
                      format_epoch_ms(kWallMs + static_cast<std::int64_t>(
                                                    *ledger->audio_duration_ms + lost_ms)));
            expect_contiguous(*ledger);
        }
        EXPECT_EQ(test::read_file(folder(l.id) / kNotebookFileName), l.notebook_text);
    }
}

// A notebook.json or ledger.json that is no small regular file (a link, a FIFO, larger than the
// 64 MiB cap) does not stall or swamp the start-up: it is refused at once. A refused notebook
// counts as unreadable: the session is finished from its chunk files without a ledger, with a
// WARN, and the file is left as it is. A refused ledger is built again from the notebook, as an
// unreadable one is.
TEST_F(RecoveryTest, ANotebookOrLedgerThatIsNoSmallRegularFileIsRefusedAtOnce) {
    const fs::path elsewhere = m_dir.path() / "elsewhere";
    fs::create_directories(elsewhere);
    struct Plant {
        const char* name;
        const char* file;  // in the capture folder
        std::function<void(const fs::path& at, const std::string& good)> make;
        const char* why;  // the notebook's WARN
    } plants[] = {
        {"notebook: a link to a good notebook", kNotebookFileName,
         [&](const fs::path& at, const std::string& good) {
             test::write_file(elsewhere / at.parent_path().filename(), good);
             fs::create_symlink(elsewhere / at.parent_path().filename(), at);
         },
         "Too many levels of symbolic links"},
        {"notebook: a link to /dev/zero", kNotebookFileName,
         [](const fs::path& at, const std::string&) { fs::create_symlink("/dev/zero", at); },
         "Too many levels of symbolic links"},
        {"notebook: a FIFO", kNotebookFileName,
         [](const fs::path& at, const std::string&) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); },
         "Invalid argument"},
        {"notebook: a good notebook past 64 MiB", kNotebookFileName,
         [](const fs::path& at, const std::string& good) {
             test::write_file(at, good + std::string(kMaxRecordFileBytes, ' '));
         },
         "File too large"},
        {"ledger of a stop cut off: a FIFO", kLedgerFileName,
         [](const fs::path& at, const std::string&) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); },
         nullptr},
    };
    struct Left {
        std::string id;
        std::vector<std::uint8_t> joined;
        fs::file_type type;
        std::uintmax_t size = 0;
    };
    std::vector<Left> left;
    for (const Plant& plant : plants) {
        const bool ledger = plant.file == std::string_view(kLedgerFileName);
        Left l{add_session(ledger), {}, {}};
        l.joined = write_chunks(l.id, 2);
        const std::string good = write_notebook(l.id, 2).to_json_text();
        const fs::path at = folder(l.id) / plant.file;
        fs::remove(at);
        plant.make(at, good);
        l.type = fs::symlink_status(at).type();
        if (l.type == fs::file_type::regular) l.size = fs::file_size(at);
        left.push_back(std::move(l));
    }

    test::call_within(60s, "the start-up", [this] { restart(); });

    for (std::size_t i = 0; i < std::size(plants); ++i) {
        const Plant& plant = plants[i];
        const Left& l = left[i];
        SCOPED_TRACE(plant.name);
        EXPECT_EQ(jobs_of(l.id), 1);
        EXPECT_TRUE(read_bytes(session_file(l.id)) == l.joined);
        const fs::path at = folder(l.id) / plant.file;
        if (plant.file == std::string_view(kLedgerFileName)) {
            auto ledger = RecorderLedger::load(folder(l.id));
            ASSERT_TRUE(ledger) << ledger.error().display();
            EXPECT_EQ(ledger->clock, LedgerClock::Uncertain);
            continue;
        }
        EXPECT_EQ(logs().count("WARN quillbox_lib::state: Capture notebook of session " + l.id +
                               " unreadable, no ledger: " + plant.why),
                  1);
        EXPECT_FALSE(fs::exists(folder(l.id) / kLedgerFileName));
        EXPECT_EQ(fs::symlink_status(at).type(), l.type);
        if (l.type == fs::file_type::regular) EXPECT_EQ(fs::file_size(at), l.size);
    }
}

// A session without audio has nothing to upload or play, so it is not listed, least of all as
// uploading for good: a stop that wrote no chunk file (nothing captured, or every chunk lost)
// answers CONCAT_FAILED saying no audio was recorded, and the next start removes one that an
// earlier run left without audio (killed before its first chunk file, or stored complete by an
// earlier version). Its capture folder stays. A session with audio stays listed.
TEST_F(RecoveryTest, ASessionWithoutAudioIsRemovedFromTheList) {
    const auto listed = [&] {
        std::map<std::string, std::string> statuses;
        for (auto& summary : summarize(m_state->queue()->list_sessions_with_entries().value())) {
            statuses[summary.session.session_id] = std::string(to_string(summary.status));
        }
        return statuses;
    };
    const std::string stopped = start();
    ASSERT_FALSE(stopped.empty());
    auto finished = m_state->finish_recording();
    ASSERT_FALSE(finished);
    EXPECT_EQ(to_command_error(finished.error()),
              (CommandError{"Failed to concatenate chunks: Recording error: No audio was "
                            "recorded: no MP3 chunk to concatenate",
                            "CONCAT_FAILED"}));
    EXPECT_EQ(logs().count("INFO quillbox_lib::commands: Session " + stopped +
                           " has no audio: removed from the list"),
              1);
    EXPECT_TRUE(listed().empty());
    EXPECT_TRUE(fs::is_directory(folder(stopped) / "chunks"));

    const std::string killed = add_session(false);
    fs::create_directories(folder(killed) / "chunks");
    const std::string stored = add_session(true);
    const std::string with_audio = add_session(true);
    write_chunks(with_audio, 1);
    EXPECT_EQ(listed(),
              (std::map<std::string, std::string>{
                  {killed, "recording"}, {stored, "uploading"}, {with_audio, "uploading"}}));

    restart();
    EXPECT_EQ(listed(), (std::map<std::string, std::string>{{with_audio, "uploading"}}));
    EXPECT_EQ(jobs_of(with_audio), 1);
    EXPECT_EQ(
        logs().count("INFO quillbox_lib::state: Session " + killed +
                     " left incomplete by an earlier run has no audio: removed from the list"),
        1);
    EXPECT_EQ(logs().count("INFO quillbox_lib::state: Session " + stored +
                           " stopped by an earlier run has no audio: removed from the list"),
              1);
    EXPECT_TRUE(fs::is_directory(folder(killed) / "chunks"));
}

// Only a chunks/ listed without error tells "no audio". A process out of descriptors (EMFILE, as
// EIO or EACCES would) cannot list it: the stop, and the start-up finish of a session left
// incomplete or stopped without a job, keep the record as it is with a WARN naming the folder.
// The next start that can list it finishes each, and each is uploaded once.
TEST_F(RecoveryTest, ASessionWhoseChunksCannotBeListedIsKeptForTheNextStart) {
    m_token = test::make_token(testing::kUser, kNow + 3600);
    service().accept_access_token(m_token);
    ASSERT_TRUE(m_state->store_tokens(m_token, "refresh-r1", std::nullopt));
    const std::string emfile = std::make_error_code(std::errc::too_many_files_open).message();
    const auto kept_line = [&](const std::string& id, std::string_view which) {
        return fmt::format(
            "Session {}{} kept for the next start, its audio could not be told: IO error: "
            "listing {}: {}",
            id, which, (folder(id) / "chunks").string(), emfile);
    };

    const std::string stopped_here = start();
    ASSERT_FALSE(stopped_here.empty());
    std::map<std::string, std::vector<std::uint8_t>> joined;
    joined[stopped_here] = write_chunks(stopped_here, 3);
    {
        std::optional<test::ScopedDescriptorLimit> limit;
        m_before_join = [&] { limit.emplace(); };
        auto finished = m_state->finish_recording();
        ASSERT_TRUE(limit && limit->active());
        limit.reset();
        m_before_join = nullptr;
        ASSERT_FALSE(finished);
        EXPECT_EQ(to_command_error(finished.error()).code, "CONCAT_FAILED");
    }
    EXPECT_EQ(logs().count("WARN quillbox_lib::commands: " + kept_line(stopped_here, "")), 1);
    EXPECT_EQ(session_field(stopped_here, "session_id"), stopped_here);
    EXPECT_EQ(jobs_of(stopped_here), 0);
    EXPECT_FALSE(fs::exists(session_file(stopped_here)));

    const std::string left = add_session(false);
    joined[left] = write_chunks(left, 2);
    const std::string stopped = add_session(true);
    joined[stopped] = write_chunks(stopped, 2);
    m_state.reset();
    m_state = create();
    ASSERT_NE(m_state, nullptr);
    {
        test::ScopedDescriptorLimit limit;
        ASSERT_TRUE(limit.active());
        m_state->finish_incomplete_sessions();
    }
    EXPECT_EQ(logs().count("WARN quillbox_lib::state: " +
                           kept_line(left, " left incomplete by an earlier run")),
              1);
    EXPECT_EQ(logs().count("WARN quillbox_lib::state: " +
                           kept_line(stopped, " stopped by an earlier run")),
              1);
    EXPECT_EQ(logs().count(" has no audio"), 0);
    for (const auto& [id, bytes] : joined) {
        EXPECT_EQ(session_field(id, "session_id"), id);
        EXPECT_EQ(jobs_of(id), 0);
        EXPECT_FALSE(fs::exists(session_file(id)));
    }

    restart();
    for (const auto& [id, bytes] : joined) {
        service().expect_file("session_" + id + ".mp3", session_file(id).string());
        EXPECT_EQ(jobs_of(id), 1);
        EXPECT_TRUE(read_bytes(session_file(id)) == bytes);
    }
    ASSERT_EQ(resume_unfinished_uploads(m_state, hooks_reporting_completion()).value(), true);
    for (std::size_t i = 0; i < joined.size(); ++i) ASSERT_TRUE(m_completed.second.recv_for(60s));
    std::map<std::string, int> uploaded;
    for (const auto& upload : service().uploads()) {
        EXPECT_TRUE(upload.stored && upload.completed) << upload.filename;
        ++uploaded[upload.filename];
    }
    std::map<std::string, int> each_once;
    for (const auto& [id, bytes] : joined) {
        each_once["session_" + id + ".mp3"] = 1;
        EXPECT_EQ(job_field(id, "status"), "completed");
    }
    EXPECT_EQ(uploaded, each_once);
    EXPECT_TRUE(service().violations().empty());
    m_state->release_upload_signal();
    wait_for_worker_end();
}

// A chunk file without an MP3 frame (0 bytes: a kill as the first chunk file was made; or junk)
// is no audio: the start-up finish of a session left incomplete, or stopped without a job, makes
// no session file (and removes one an earlier join left), stores no job, uploads nothing and
// removes the record. A session with a frame before such a file is finished and uploaded as ever.
TEST_F(RecoveryTest, AChunkFileWithoutAnMp3FrameIsNoAudio) {
    enum class File { Empty, Junk, Good };
    struct Case {
        const char* name;
        bool complete;  // the record as the earlier run left it
        std::vector<File> chunks;
        bool old_session_file;  // a 0-byte session file of an earlier join
        bool audio;
    };
    const Case cases[] = {
        {"killed as the first chunk file was made", false, {File::Empty}, false, false},
        {"a first chunk file of junk", false, {File::Junk}, false, false},
        {"a frame, then a 0-byte file", false, {File::Good, File::Empty}, false, true},
        {"stopped, a 0-byte chunk file", true, {File::Empty}, false, false},
        {"stopped, junk and an earlier join's 0-byte file", true, {File::Junk}, true, false},
        {"stopped, a frame, then a 0-byte file", true, {File::Good, File::Empty}, false, true},
    };
    m_token = test::make_token(testing::kUser, kNow + 3600);
    service().accept_access_token(m_token);
    ASSERT_TRUE(m_state->store_tokens(m_token, "refresh-r1", std::nullopt));
    std::vector<std::string> ids;
    for (const Case& c : cases) {
        const std::string id = add_session(c.complete);
        fs::create_directories(folder(id) / "chunks");
        for (std::size_t index = 0; index < c.chunks.size(); ++index) {
            const fs::path path = folder(id) / "chunks" / fmt::format("chunk_{:04}.mp3", index);
            if (c.chunks[index] == File::Good) {
                write_chunk(id, static_cast<int>(index));
            } else {
                std::ofstream(path) << (c.chunks[index] == File::Junk ? "not an MP3 frame" : "");
            }
        }
        if (c.old_session_file) std::ofstream{session_file(id)};
        ids.push_back(id);
    }

    restart();
    int with_audio = 0;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        const std::string& id = ids[i];
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(fs::is_directory(folder(id) / "chunks"));
        if (!c.audio) {
            EXPECT_EQ(session_field(id, "session_id"), "");
            EXPECT_EQ(jobs_of(id), 0);
            EXPECT_FALSE(fs::exists(session_file(id)));
            EXPECT_EQ(logs().count(fmt::format("INFO quillbox_lib::state: Session {} {} has no "
                                               "audio: removed from the list",
                                               id,
                                               c.complete ? "stopped by an earlier run"
                                                          : "left incomplete by an earlier run")),
                      1);
            continue;
        }
        ++with_audio;
        EXPECT_EQ(complete_of(id), "1");
        EXPECT_EQ(jobs_of(id), 1);
        const fs::path first = folder(id) / "chunks" / "chunk_0000.mp3";
        EXPECT_TRUE(read_bytes(session_file(id)) == read_bytes(first));
        // mpg123, an independent decoder, finds the good file's audio in it.
        const auto samples = capture::testing::mpg123_samples(session_file(id));
        EXPECT_GT(samples.value_or(0), 0u);
        EXPECT_EQ(samples, capture::testing::mpg123_samples(first));
        service().expect_file("session_" + id + ".mp3", session_file(id).string());
    }
    EXPECT_EQ(logs().count("not finished"), 0);
    ASSERT_EQ(resume_unfinished_uploads(m_state, hooks_reporting_completion()).value(), true);
    for (int i = 0; i < with_audio; ++i) ASSERT_TRUE(m_completed.second.recv_for(60s));
    std::vector<std::string> uploaded;
    for (const auto& upload : service().uploads()) uploaded.push_back(upload.filename);
    std::ranges::sort(uploaded);
    std::vector<std::string> expected;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        if (cases[i].audio) expected.push_back("session_" + ids[i] + ".mp3");
    }
    std::ranges::sort(expected);
    EXPECT_EQ(uploaded, expected);
    m_state->release_upload_signal();
    wait_for_worker_end();
}

// An unreadable job record could be the session's own: complete sessions without a readable job
// are then left for a start that can tell, while sessions left incomplete are still finished.
TEST_F(RecoveryTest, StoppedSessionsAreNotFinishedWhileAJobRecordIsUnreadable) {
    const std::string stopped = add_session(true);
    write_chunks(stopped, 2);
    const std::string cut = add_session(false);
    write_chunks(cut, 1);
    testing::sqlite_exec(database(),
                         "INSERT INTO default_tree (key, value) VALUES ('bad', '{\"id\":')");
    restart();
    EXPECT_EQ(jobs_of(stopped), 0);
    EXPECT_FALSE(fs::exists(session_file(stopped)));
    EXPECT_EQ(jobs_of(cut), 1);
    EXPECT_EQ(logs().count("WARN quillbox_lib::state: Stopped sessions without an upload job were "
                           "not looked for: "),
              1);
}

TEST_F(RecoveryTest, TheRecordingOfTheRunningProcessIsLeftToItsOwnStop) {
    const std::string earlier = add_session(false);
    write_chunks(earlier, 1);
    const std::string id = start();
    ASSERT_FALSE(id.empty());
    write_chunks(id, 1);
    for (bool recording = false; !recording;) {
        auto event = m_events.back().recv_for(30s);
        ASSERT_TRUE(event) << "the capture never ran";
        const auto* changed = std::get_if<capture::StateChanged>(&*event);
        recording = changed && changed->state == capture::CaptureState::Recording;
    }

    m_state->finish_incomplete_sessions();
    EXPECT_EQ(jobs_of(earlier), 1);
    EXPECT_EQ(complete_of(id), "0");
    EXPECT_EQ(jobs_of(id), 0);
    EXPECT_FALSE(fs::exists(session_file(id)));
    EXPECT_NE(m_state->recording_status(), capture::CaptureState::Idle);

    // Also once stopped but not yet finished.
    ASSERT_TRUE(m_state->stop_recording());
    m_state->finish_incomplete_sessions();
    EXPECT_EQ(jobs_of(id), 0);
    ASSERT_EQ(m_state->finish_recording().value(), StopOutcome::SignedOut);
    EXPECT_EQ(jobs_of(id), 1);
    EXPECT_EQ(complete_of(id), "1");
}

TEST_F(RecoveryTest, AFinishedSessionIsUploadedOnceWithItsLedgerWhenSignedIn) {
    // A user whose id the notebook names, so the ledger goes with the upload.
    m_token = test::make_token(testing::kUser, kNow + 3600);
    service().accept_access_token(m_token);
    ASSERT_TRUE(m_state->store_tokens(m_token, "refresh-r1", std::nullopt));
    const std::string id = add_session(false);
    const auto joined = write_chunks(id, 3);
    write_notebook(id, 3);
    restart();
    service().expect_file("session_" + id + ".mp3", session_file(id).string());
    ASSERT_EQ(resume_unfinished_uploads(m_state, hooks_reporting_completion()).value(), true);
    ASSERT_TRUE(m_completed.second.recv_for(60s));
    EXPECT_EQ(job_field(id, "status"), "completed");
    ASSERT_EQ(service().uploads().size(), 1U);
    const auto upload = service().uploads()[0];
    EXPECT_TRUE(upload.stored && upload.completed);
    EXPECT_EQ(upload.filename, "session_" + id + ".mp3");
    EXPECT_EQ(upload.declared_size, joined.size());
    const auto objects = service().objects();
    ASSERT_EQ(objects.size(), 1U);
    EXPECT_EQ(objects.begin()->second.size, joined.size());
    EXPECT_NE(upload.presign_body.find("\"captureId\":\"" + id + "\""), std::string::npos)
        << upload.presign_body;
    EXPECT_TRUE(service().violations().empty());
    // The start-up worker ends once its signal is released.
    m_state->release_upload_signal();
    wait_for_worker_end();
}

// A stop whose join runs out of space (a file-size limit below the joined size, as a full disk)
// answers CONCAT_FAILED and leaves no session file; so does each retried stop. The next start,
// with space back, joins it and stores its one job.
TEST_F(RecoveryTest, StopsWhoseJoinRunsOutOfSpaceLeaveNoSessionFile) {
    const std::string id = start();
    ASSERT_FALSE(id.empty());
    const auto joined = write_chunks(id, 4, 5.0);
    // The store's files stay well below the limit, so only the join runs out of space.
    std::uintmax_t store_size = 0;
    for (const auto& entry : fs::directory_iterator(database().parent_path())) {
        store_size = std::max(store_size, entry.file_size());
    }
    ASSERT_GT(joined.size() / 2, 4 * store_size);
    {
        test::ScopedFileSizeLimit limit(joined.size() / 2);
        ASSERT_TRUE(limit.active());
        for (int attempt = 0; attempt < 3; ++attempt) {
            auto finished = m_state->finish_recording();
            ASSERT_FALSE(finished) << attempt;
            EXPECT_EQ(to_command_error(finished.error()).code, "CONCAT_FAILED");
            EXPECT_FALSE(fs::exists(session_file(id))) << attempt;
            EXPECT_EQ(jobs_of(id), 0);
        }
    }
    EXPECT_EQ(
        logs().count("ERROR quillbox_lib::commands: Failed to concatenate chunks: IO error: "), 3);
    restart();
    EXPECT_TRUE(read_bytes(session_file(id)) == joined);
    EXPECT_EQ(complete_of(id), "1");
    EXPECT_EQ(jobs_of(id), 1);
    EXPECT_EQ(job_field(id, "file_size"), std::to_string(joined.size()));
}

}  // namespace
}  // namespace ravlin::app
