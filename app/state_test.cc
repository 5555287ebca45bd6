/*
 * Exercises AppState startup and runtime behaviour against a private temporary data folder. The
 * fixture builds options with a fixed clock, a fixed-key protector and a capture factory wired to
 * scripted device hooks, then each test creates one or more states and checks files on disk,
 * captured log lines and snapshots. Startup tests cover folder creation and mode, refusal of
 * unusable or planted state files, replacement of a damaged store and the store lock that refuses
 * a second instance. Later tests cover sealed sign-in tokens, settings saves, the upload signal
 * slot, and recording starts and stops, including concurrency and notebook binding. Many tests
 * reset the shared_ptr to release the store lock and end capture threads before the next create or
 * check.
 */
#include "app/state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "app/testing/scripted_state.h"
#include "audio-capture/capture/audio_capture.h"
#include "audio-capture/capture/testing/fake_devices.h"
#include "common/files.h"
#include "common/uuid.h"
#include "tests/support/log_capture.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tokens.h"

namespace ravlin::app {
namespace {

namespace fs = std::filesystem;
using test::LogCapture;
using test::read_file;
using test::TempDir;
using test::write_file;

using test::make_token;
using testing::kCampaign;
using testing::kUser;
using testing::ScriptedCapture;

// Key for the fixed-key protector in every fixture create; a state made with another key cannot
// open an auth.json sealed with this one, so it starts signed out.
constexpr DataKey kKey = {7, 7, 7};

// Each test gets its own TempDir, so data folders never clash between tests, and every capture a
// state builds shares the one ScriptedCapture's hooks.
class AppStateTest : public ::testing::Test {
  protected:
    // Returns the expected as is, so tests can inspect the StartupError kind; the clock always
    // reports 1'765'000'000, so any time the state reads is the same on every run.
    std::expected<std::shared_ptr<AppState>, StartupError> create() {
        AppStateOptions options;
        options.data_dir = data_dir();
        options.clock = [] { return std::int64_t{1'765'000'000}; };
        options.protector = make_fixed_key_protector(kKey);
        // The factory reaches m_capture through this, so every AudioCapture a state makes drives
        // the fixture's scripted devices rather than real ones.
        options.make_capture = [this] {
            return std::make_shared<capture::AudioCapture>(m_capture.hooks);
        };
        return AppState::create(std::move(options));
    }
    // On failure this records a non-fatal failure with the error's display text and returns
    // nullptr, so callers that dereference the result must ASSERT_TRUE on it first.
    std::shared_ptr<AppState> create_ok() {
        auto state = create();
        // The ternary keeps error() from being called on a success value.
        EXPECT_TRUE(state) << (state ? "" : state.error().error.display());
        return state ? *state : nullptr;
    }
    // A subfolder of the temp dir, not the temp dir itself, so the state has to create it and
    // tests can place siblings such as "good" or "xdg" beside it.
    [[nodiscard]] fs::path data_dir() const { return m_dir.path() / "data"; }
    // Defaults and signed out, after the one WARN that settings.json could not be read (`cause`).
    static void expect_defaults_after_one_warning(const AppState& state, LogCapture& logs,
                                                  const std::string& cause) {
        EXPECT_EQ(state.settings_snapshot(), Settings{});
        EXPECT_EQ(state.auth_snapshot(), AuthState{});
        EXPECT_EQ(logs.count("WARN quillbox_lib::state: Failed to load settings, using defaults: " +
                             cause),
                  1)
            << logs.text();
        // Counting every WARN line, not just the settings one, proves a bad auth.json adds no
        // warning of its own.
        EXPECT_EQ(logs.count("WARN"), 1) << logs.text();
    }
    // Signed in as kUser with kCampaign chosen: what a recording with a notebook needs.
    static void sign_in(AppState& state) {
        // The second make_token argument reappears as the last AuthState field in the sign-in test
        // and lies after the fixture clock's 1'765'000'000.
        ASSERT_TRUE(state.store_tokens(make_token(kUser, 1'800'000'000), "r", std::nullopt));
        PartialSettings change;
        // Only the campaign is given; the other two account fields are passed as nullopt.
        change.account = PartialAccountSettings{kCampaign, std::nullopt, std::nullopt};
        ASSERT_TRUE(state.update_settings(change));
    }

    TempDir m_dir;
    ScriptedCapture m_capture;
};

// A first start makes the folder and the upload queue, writes no settings.json or auth.json until
// something changes, and logs no warning.
TEST_F(AppStateTest, FirstStartOnACleanMachine) {
    LogCapture logs;
    auto state = create_ok();
    ASSERT_TRUE(state);
    EXPECT_TRUE(fs::is_directory(data_dir()));
    struct stat info {};
    ASSERT_EQ(::stat(data_dir().c_str(), &info), 0);
    // Masking with 0777 drops the file-type bits, so only the permission bits are compared with
    // owner-only 0700.
    EXPECT_EQ(info.st_mode & 0777, 0700U);
    EXPECT_EQ(state->settings_snapshot(), Settings{});
    EXPECT_EQ(state->auth_snapshot(), AuthState{});
    EXPECT_TRUE(uuid::canonical_uuid(state->current_session_id()));
    EXPECT_EQ(state->recording_status(), capture::CaptureState::Idle);
    EXPECT_FALSE(fs::exists(data_dir() / "settings.json"));
    EXPECT_FALSE(fs::exists(data_dir() / "auth.json"));
    EXPECT_TRUE(fs::is_directory(data_dir() / "upload_queue"));
    EXPECT_EQ(logs.count("WARN"), 0) << logs.text();

    const std::string first = state->current_session_id();
    state.reset();  // releases the store
    // The earlier state has already been released, so this create can take the store; it draws a
    // new session id rather than reusing one.
    EXPECT_NE(create_ok()->current_session_id(), first);
}

// With no data_dir in the options, the state derives it from XDG_DATA_HOME and appends the fixed
// subpath checked below.
TEST_F(AppStateTest, TheDataFolderComesFromTheXdgDataHome) {
    test::ScopedEnv env;
    env.set("XDG_DATA_HOME", (m_dir.path() / "xdg").string());
    AppStateOptions options;
    options.protector = make_fixed_key_protector(kKey);
    options.make_capture = [this] {
        return std::make_shared<capture::AudioCapture>(m_capture.hooks);
    };
    auto state = AppState::create(std::move(options));
    ASSERT_TRUE(state);
    EXPECT_EQ((*state)->data_dir(), m_dir.path() / "xdg" / "ravlin" / "quillbox" / "data");
    EXPECT_TRUE(fs::is_directory((*state)->data_dir()));
}

// Both files hold broken JSON, yet only the settings failure is warned about and neither file is
// rewritten at start, so the user's bytes survive.
TEST_F(AppStateTest, UnusableFilesGiveDefaultsAndStayUnchanged) {
    fs::create_directories(data_dir());
    write_file(data_dir() / "settings.json", "{ not json");
    write_file(data_dir() / "auth.json", "{ not json either");
    LogCapture logs;
    auto state = create_ok();
    ASSERT_TRUE(state);
    expect_defaults_after_one_warning(*state, logs, "Serialization error: ");
    EXPECT_EQ(read_file(data_dir() / "settings.json"), "{ not json");
    EXPECT_EQ(read_file(data_dir() / "auth.json"), "{ not json either");
}

// Planted or damaged settings.json and auth.json (a symlink, a FIFO, an endless device, a huge
// file) are refused at once: defaults and signed out, each file left in place.
TEST_F(AppStateTest, StateFilesThatAreNoSmallRegularFilesAreRefusedAndKept) {
    // A good sign-in and settings to point symlinks at.
    {
        // The block scope ends this state, releasing its store lock, before the files it wrote are
        // moved away.
        auto state = create_ok();
        sign_in(*state);
    }
    const fs::path good = m_dir.path() / "good";
    fs::create_directories(good);
    // Moving the genuine files aside gives the symlink plants a real target and lets the end of
    // the test put them back.
    fs::rename(data_dir() / "auth.json", good / "auth.json");
    fs::rename(data_dir() / "settings.json", good / "settings.json");

    // Each plant builds one kind of unusable file at the given path; the second path is the
    // matching genuine file in "good".
    struct Plant {
        const char* name;
        std::function<void(const fs::path&, const fs::path&)> make;  // (planted, good file)
    } plants[] = {
        {"symlink to a good file",
         [](const fs::path& at, const fs::path& target) { fs::create_symlink(target, at); }},
        {"symlink to /dev/zero",
         [](const fs::path& at, const fs::path&) { fs::create_symlink("/dev/zero", at); }},
        {"FIFO", [](const fs::path& at, const fs::path&) { ::mkfifo(at.c_str(), 0600); }},
        {"1 GiB file",
         [](const fs::path& at, const fs::path&) {
             // The file starts with one byte and is then extended to 1 << 30 = 1,073,741,824
             // bytes, far beyond any size limit.
             write_file(at, "{");
             fs::resize_file(at, std::uintmax_t{1} << 30);
         }},
        {"just over 1 MiB",
         [](const fs::path& at, const fs::path& target) {
             // Valid content followed by kMaxStateFileBytes spaces exceeds the limit by exactly
             // the genuine file's length, so only the size makes it unusable.
             write_file(at, read_file(target) + std::string(files::kMaxStateFileBytes, ' '));
         }},
    };
    for (const Plant& plant : plants) {
        SCOPED_TRACE(plant.name);
        // Both files get the same kind of plant in each round.
        for (const char* name : {"settings.json", "auth.json"}) {
            // The previous round's plant is removed first because create_symlink and mkfifo fail
            // when the name already exists.
            fs::remove(data_dir() / name);
            plant.make(data_dir() / name, good / name);
        }
        // The file type is recorded before the start so it can be compared afterwards, proving the
        // state neither replaced nor followed-and-rewrote the plant.
        const auto planted = fs::symlink_status(data_dir() / "auth.json").type();
        LogCapture logs;
        auto state = create_ok();
        ASSERT_TRUE(state);
        // The cause is an IO error, not a serialization error, so each file is refused before any
        // parsing is attempted.
        expect_defaults_after_one_warning(*state, logs, "IO error: ");
        state.reset();
        EXPECT_EQ(fs::symlink_status(data_dir() / "auth.json").type(), planted);
        EXPECT_EQ(fs::symlink_status(data_dir() / "settings.json").type(), planted);
    }

    // The same files in place sign in again.
    for (const char* name : {"settings.json", "auth.json"}) {
        fs::remove(data_dir() / name);
        // Plain copies of the same genuine files sign in again, so the refusals came from the kind
        // of file and not its content.
        fs::copy_file(good / name, data_dir() / name);
    }
    EXPECT_TRUE(create_ok()->auth_snapshot().is_authenticated);
}

// A store whose database file is garbage is discarded and recreated empty, with exactly one
// warning naming the database error.
TEST_F(AppStateTest, ADamagedStoreIsReplacedWithOneWarning) {
    auto state = create_ok();
    RecorderSession session{"s", std::nullopt, "default", false, 0, 1, "Session A"};
    ASSERT_TRUE(state->queue()->save_session(session));
    const fs::path database = state->queue()->database_path();
    state.reset();
    // Removing the -wal and -shm side files leaves the overwritten main file as the only thing the
    // next start can read.
    for (const char* suffix : {"-wal", "-shm"}) fs::remove(database.string() + suffix);
    // A single 4096-byte page of one repeated byte, which cannot parse as the store's database.
    write_file(database, std::string(4096, '\x5a'));

    LogCapture logs;
    state = create_ok();
    ASSERT_TRUE(state);
    EXPECT_EQ(
        logs.count(
            "WARN quillbox_lib::state: Upload queue init failed, recreating: Database error: "),
        1)
        << logs.text();
    // The recreated store is empty: the session saved before the damage is gone.
    EXPECT_TRUE(state->queue()->list_sessions().value().empty());
}

TEST_F(AppStateTest, ASecondInstanceIsRefusedAndLeavesTheStoreAlone) {
    auto state = create_ok();
    ASSERT_TRUE(state->queue()->save_session({"s", std::nullopt, "default", false, 0, 1, "n"}));
    // Every regular file's bytes are snapshotted so the comparison after the child exits shows the
    // refused instance wrote nothing.
    std::map<std::string, std::string> before;
    for (const auto& item : fs::recursive_directory_iterator(data_dir() / "upload_queue")) {
        if (item.is_regular_file()) before[item.path().string()] = read_file(item.path());
    }
    // A fork is the point: the store's lock is per process, so only another process running
    // AppState::create shows a second instance.
    const pid_t child = ::fork();
    // The child exits 0 only when create is refused as StoreHeld with a Database-kind error; _exit
    // skips the copied process's destructors and test framework teardown.
    if (child == 0) {
        auto second = create();
        ::_exit(!second && second.error().kind == StartupError::Kind::StoreHeld &&
                        second.error().error.kind() == AppError::Kind::Database
                    ? 0
                    : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // WIFEXITED guards against a crash or signal being read as a successful exit code.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::map<std::string, std::string> after;
    for (const auto& item : fs::recursive_directory_iterator(data_dir() / "upload_queue")) {
        if (item.is_regular_file()) after[item.path().string()] = read_file(item.path());
    }
    EXPECT_TRUE(before == after);
    EXPECT_EQ(state->queue()->list_sessions().value().size(), 1U);
}

TEST_F(AppStateTest, StartupErrorsTellAHeldStoreFromOtherFailures) {
    // Held: a second handle in this process hits the same lock file.
    auto state = create_ok();
    // A second create in the same process hits the lock while the first state still holds it.
    auto second = create();
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind, StartupError::Kind::StoreHeld);
    EXPECT_EQ(second.error().error.kind(), AppError::Kind::Database);
    // Releasing the first state frees the lock, so the next create fails for the file in the way
    // and not for the lock.
    state.reset();

    // Other: the data folder cannot be made (a file stands where it belongs).
    fs::remove_all(data_dir());
    // A regular file where the folder belongs makes directory creation fail with ENOTDIR, which is
    // reported as Other with an Io-kind error.
    write_file(data_dir(), "not a folder");
    auto blocked = create();
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().kind, StartupError::Kind::Other);
    EXPECT_EQ(blocked.error().error.kind(), AppError::Kind::Io);
    // The display text is the error prefix plus the system message, with no path appended.
    EXPECT_EQ(blocked.error().error.display(), "IO error: Not a directory");
}

// capture_folder accepts only the lowercase, hyphenated 36-character form; the refused list covers
// empty text, traversal, capitals, no hyphens, braces, a trailing slash and ids combined with
// "..".
TEST_F(AppStateTest, CaptureDirAcceptsOnlyCanonicalUuids) {
    auto state = create_ok();
    const std::string id = "0b6c2b58-3b7d-4f0e-8c44-7d2c1e9a5f10";
    // An accepted id maps straight to captures/<id> under the data folder.
    EXPECT_EQ(state->capture_folder(id).value().path(), data_dir() / "captures" / id);
    const std::string refused[] = {
        "",
        "../x",
        "..",
        "abc",
        "0B6C2B58-3B7D-4F0E-8C44-7D2C1E9A5F10",
        "0b6c2b583b7d4f0e8c447d2c1e9a5f10",
        "{0b6c2b58-3b7d-4f0e-8c44-7d2c1e9a5f10}",
        "0b6c2b58-3b7d-4f0e-8c44-7d2c1e9a5f1/",
        "../0b6c2b58-3b7d-4f0e-8c44-7d2c1e9a5f",
        id + "/..",
    };
    for (const std::string& text : refused) {
        auto dir = state->capture_folder(text);
        ASSERT_FALSE(dir) << text;
        // Every refusal is an Io-kind error rather than a separate validation kind.
        EXPECT_EQ(dir.error().kind(), AppError::Kind::Io) << text;
    }
}

// An entry left marked uploading when a state ends is put back to Pending by the next start, so
// the upload is retried.
TEST_F(AppStateTest, InterruptedUploadsAreResetAtStart) {
    auto state = create_ok();
    QueueEntry job;
    job.id = "j";
    job.session_id = "s";
    // The file path need not exist; only the entry's status is examined.
    job.file_path = "/x";
    ASSERT_TRUE(state->queue()->put_entry(job));
    // mark_uploading returns a bool inside the expected; value() asserts the call itself succeeded
    // and the outer check that it reported true.
    ASSERT_TRUE(state->queue()->mark_uploading("j").value());
    state.reset();
    state = create_ok();
    EXPECT_EQ(state->queue()->get_entry("j").value()->status, UploadStatus::Pending);
}

TEST_F(AppStateTest, SignInStateSurvivesRestartsProtected) {
    const std::string access = make_token(kUser, 1'800'000'000);
    const std::string refresh = "refresh-9F2k-secret";
    LogCapture logs;
    auto state = create_ok();
    ASSERT_TRUE(state->store_tokens(access, refresh, "gm@example.com"));
    // The last field comes from the token's claims: 1'800'000'000 here, and absent for the
    // claim-less "no-claims" token below.
    const AuthState expected{true, access, refresh, std::nullopt, "gm@example.com", 1'800'000'000};
    EXPECT_EQ(state->auth_snapshot(), expected);
    const std::string file = read_file(data_dir() / "auth.json");
    // Neither token appears as plain text in auth.json; the file holds only what the protector
    // sealed.
    EXPECT_EQ(file.find(access), std::string::npos);
    EXPECT_EQ(file.find(refresh), std::string::npos);

    state.reset();
    state = create_ok();
    EXPECT_EQ(state->auth_snapshot(), expected);

    // A sign-in is refused while signed in, with nothing changed.
    auto again = state->store_tokens("other", "other-refresh", std::nullopt);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().display(), "Authentication error: Already signed in; sign out first");
    // A machine session is refused in the same way while a user is signed in.
    EXPECT_FALSE(state->store_machine_session(access, 5, "machine-1-secret", std::nullopt));
    EXPECT_EQ(state->auth_snapshot(), expected);

    // An empty refresh token and no e-mail are stored as absent; the old e-mail is dropped.
    ASSERT_TRUE(state->clear_auth());
    // store_tokens is refused while signed in, so clear_auth has to come first.
    ASSERT_TRUE(state->store_tokens("no-claims", "", std::nullopt));
    EXPECT_EQ(state->auth_snapshot(), (AuthState{true, "no-claims", std::nullopt, std::nullopt,
                                                 std::nullopt, std::nullopt}));
    ASSERT_TRUE(state->clear_auth());
    ASSERT_TRUE(state->store_machine_session(access, 5, "machine-77-secret", std::nullopt));
    EXPECT_EQ(state->auth_snapshot().machine_session_id, "machine-77-secret");
    ASSERT_TRUE(
        state->modify_auth([](AuthState&) { return false; }));  // unchanged: nothing written
    ASSERT_TRUE(state->clear_auth());
    EXPECT_EQ(state->auth_snapshot(), AuthState{});
    state.reset();
    EXPECT_EQ(create_ok()->auth_snapshot(), AuthState{});

    // Two lines, from the two successful store_tokens calls; the refused sign-in and the machine
    // session add none.
    EXPECT_EQ(logs.count("INFO quillbox_lib::state: Storing auth tokens"), 2) << logs.text();
    // No secret, whether access, refresh or machine session, ever reaches the log text.
    for (const std::string& secret : {access, refresh, std::string("machine-77-secret")}) {
        EXPECT_EQ(logs.text().find(secret), std::string::npos);
    }
}

TEST_F(AppStateTest, AFileSealedForAnotherUserSignsOut) {
    {
        auto state = create_ok();
        ASSERT_TRUE(state->store_tokens("t", "r", std::nullopt));
    }
    AppStateOptions options;
    options.data_dir = data_dir();
    // A different key cannot unseal the file written with kKey, so the state starts with default,
    // signed-out auth instead of failing.
    options.protector = make_fixed_key_protector(DataKey{1});
    options.make_capture = [this] {
        return std::make_shared<capture::AudioCapture>(m_capture.hooks);
    };
    auto other = AppState::create(std::move(options));
    ASSERT_TRUE(other);
    EXPECT_EQ((*other)->auth_snapshot(), AuthState{});
}

// When sealing fails, store_tokens reports an Io error but keeps the sign-in in memory, and no
// auth.json is written, so tokens never reach disk unsealed.
TEST_F(AppStateTest, FailedSavesKeepTheMemoryAndNeverWritePlainTokens) {
    AppStateOptions options;
    options.data_dir = data_dir();
    options.protector = make_failing_protector("no key");
    options.make_capture = [this] {
        return std::make_shared<capture::AudioCapture>(m_capture.hooks);
    };
    auto state = AppState::create(std::move(options));
    ASSERT_TRUE(state);
    auto stored = (*state)->store_tokens("plain-token-x", "r", std::nullopt);
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error().kind(), AppError::Kind::Io);
    EXPECT_TRUE((*state)->auth_snapshot().is_authenticated);
    EXPECT_FALSE(fs::exists(data_dir() / "auth.json"));
    EXPECT_TRUE((*state)->clear_auth());  // nothing to seal
    EXPECT_FALSE((*state)->auth_snapshot().is_authenticated);
}

TEST_F(AppStateTest, SettingsUpdatesAreSavedUnderTheLock) {
    auto state = create_ok();
    PartialSettings change;
    // The third field set to true is the only change besides the campaign; the returned settings
    // nonetheless carry setup_app_version "0.2.0".
    change.account = PartialAccountSettings{kCampaign, std::nullopt, true};
    auto updated = state->update_settings(change);
    ASSERT_TRUE(updated);
    EXPECT_EQ(updated->account.campaign_id, kCampaign);
    EXPECT_EQ(updated->account.setup_app_version, "0.2.0");
    // The file on disk parses back to exactly the settings the call returned.
    EXPECT_EQ(read_settings(read_file(data_dir() / "settings.json")).value(), *updated);

    fs::remove_all(data_dir() / "settings.json");
    fs::create_directory(data_dir() / "settings.json");  // the save cannot replace a folder
    PartialSettings second;
    second.audio = PartialAudioSettings{};
    second.audio->mic_volume = 0.5F;
    // The save fails, yet the snapshot shows the new mic volume, so a failed write still keeps the
    // change in memory.
    ASSERT_FALSE(state->update_settings(second));
    EXPECT_EQ(state->settings_snapshot().audio.mic_volume, 0.5F);
}

TEST_F(AppStateTest, UploadSignalSlot) {
    auto state = create_ok();
    state->release_upload_signal();  // empty: nothing
    // Each channel starts at false; the receiver watches for a later true.
    auto [first_tx, first_rx] = watch_channel(false);
    auto [second_tx, second_rx] = watch_channel(false);
    state->set_upload_signal(std::move(first_tx));
    state->set_upload_signal(std::move(second_tx));
    EXPECT_TRUE(first_rx.is_closed());  // replaced: the first worker's channel closes
    // Replacing a sender closes its channel without sending true.
    EXPECT_FALSE(first_rx.borrow());
    state->release_upload_signal();
    // Release sends true on the current sender and then drops it, so the receiver sees the value
    // and the close.
    EXPECT_TRUE(second_rx.borrow());
    EXPECT_TRUE(second_rx.is_closed());
    state->release_upload_signal();  // sends only once
}

// Skips events that are not state changes and returns the first new capture state; if the channel
// ends first, it records a failure and returns Stopping, which no caller expects.
capture::CaptureState next_state(Receiver<capture::CaptureEvent>& rx) {
    while (auto event = rx.recv()) {
        if (const auto* changed = std::get_if<capture::StateChanged>(&*event)) {
            return changed->state;
        }
    }
    ADD_FAILURE() << "the event channel ended";
    return capture::CaptureState::Stopping;
}

// Signed out, a start still succeeds and makes the chunks folder, but binds no campaign and writes
// no notebook, so the stop returns nothing.
TEST_F(AppStateTest, SignedOutRecordingHasNoNotebook) {
    auto state = create_ok();
    LogCapture logs;
    auto [tx, rx] = unbounded_channel<capture::CaptureEvent>();
    auto started = state->start_recording(std::move(tx));
    ASSERT_TRUE(started) << started.error().display();
    EXPECT_FALSE(started->notebook);
    EXPECT_EQ(started->campaign_id, std::nullopt);
    EXPECT_EQ(state->current_session_id(), started->session_id);
    EXPECT_TRUE(
        fs::is_directory(state->capture_folder(started->session_id).value().path() / "chunks"));
    EXPECT_EQ(next_state(rx), capture::CaptureState::Recording);
    auto stopped = state->stop_recording();
    ASSERT_TRUE(stopped);
    EXPECT_EQ(*stopped, std::nullopt);
    EXPECT_FALSE(
        fs::exists(state->capture_folder(started->session_id).value().path() / "notebook.json"));
    EXPECT_EQ(logs.count("INFO quillbox_lib::state: Capture has no user or campaign to bind to: no "
                         "session context"),
              1);
    // With default settings no mic device is chosen and system audio capture is on.
    EXPECT_EQ(logs.count("Starting recording with mic_device_id: None, capture_system_audio: true"),
              1);
    EXPECT_EQ(logs.count("INFO quillbox_lib::state: Recording started (session: " +
                         started->session_id + ")"),
              1);
    EXPECT_EQ(logs.count("INFO quillbox_lib::state: Recording stopped"), 1);
}

TEST_F(AppStateTest, BindingNeedsCanonicalUserAndCampaign) {
    struct Case {
        const char* name;
        std::string subject;
        std::optional<std::string> campaign;
        bool notebook;
    };
    const Case cases[] = {
        {"both canonical", kUser, kCampaign, true},
        {"no campaign", kUser, std::nullopt, false},
        {"campaign in capitals", kUser, "0B6C2B58-3B7D-4F0E-8C44-7D2C1E9A5F10", false},
        {"campaign without hyphens", kUser, "0b6c2b583b7d4f0e8c447d2c1e9a5f10", false},
        {"subject not a UUID", "user-1", kCampaign, false},
    };
    auto state = create_ok();
    for (const Case& c : cases) {
        // Signing out first lets store_tokens succeed on every case.
        ASSERT_TRUE(state->clear_auth());
        ASSERT_TRUE(state->store_tokens(make_token(c.subject, 1'800'000'000), "r", std::nullopt));
        PartialSettings change;
        change.account = PartialAccountSettings{c.campaign, std::nullopt, std::nullopt};
        ASSERT_TRUE(state->update_settings(change));
        auto [tx, rx] = unbounded_channel<capture::CaptureEvent>();
        auto started = state->start_recording(std::move(tx));
        ASSERT_TRUE(started) << c.name;
        EXPECT_EQ(started->notebook, c.notebook) << c.name;
        EXPECT_EQ(started->campaign_id, c.campaign) << c.name;
        EXPECT_EQ(
            fs::exists(state->capture_folder(started->session_id).value().path() / "notebook.json"),
            c.notebook)
            << c.name;
        auto stopped = state->stop_recording();
        ASSERT_TRUE(stopped) << c.name;
        // The stop returns a notebook handle only in the case where one was made.
        EXPECT_EQ(stopped->has_value(), c.notebook) << c.name;
        // The bridge sees the end of the stream once the capture (and the notebook thread) ended.
        std::expected<capture::CaptureEvent, RecvError> next;
        // Draining with a 30-second wait per event ends on Disconnected once every sender, the
        // capture's and the notebook thread's, has been dropped.
        do {
            next = rx.recv_for(std::chrono::seconds(30));
        } while (next);
        EXPECT_EQ(next.error(), RecvError::Disconnected) << c.name;
    }
}

TEST_F(AppStateTest, AFirstNotebookThatCannotBeWrittenIsOneWarningWithItsCause) {
    auto state = create_ok();
    ASSERT_NO_FATAL_FAILURE(sign_in(*state));
    LogCapture logs;
    // Every write fails with ENOSPC during the start; the fault is cleared right after so later
    // writes, including the stop's, work normally.
    files::inject_fault_for_tests(files::FaultStep::Write, ENOSPC);
    auto [tx, rx] = unbounded_channel<capture::CaptureEvent>();
    auto started = state->start_recording(std::move(tx));
    files::inject_fault_for_tests(files::FaultStep::None, 0);
    ASSERT_TRUE(started) << started.error().display();
    EXPECT_TRUE(started->notebook);
    EXPECT_EQ(logs.count("WARN quillbox_lib::state: Capture notebook not written at start: No "
                         "space left on device"),
              1)
        << logs.text();
    // The warning carries the injected errno's own text, not a generic IO error.
    EXPECT_EQ(logs.count("Input/output error"), 0) << logs.text();
    // The recording runs with its notebook thread all the same.
    EXPECT_EQ(next_state(rx), capture::CaptureState::Recording);
    auto stopped = state->stop_recording();
    ASSERT_TRUE(stopped);
    EXPECT_TRUE(stopped->has_value());
}

TEST_F(AppStateTest, ASecondStartIsRefusedAndKeepsTheRunningRecording) {
    auto state = create_ok();
    ASSERT_NO_FATAL_FAILURE(sign_in(*state));

    auto [tx, rx] = unbounded_channel<capture::CaptureEvent>();
    auto first = state->start_recording(std::move(tx));
    ASSERT_TRUE(first);
    auto [other_tx, other_rx] = unbounded_channel<capture::CaptureEvent>();
    auto second = state->start_recording(std::move(other_tx));
    ASSERT_FALSE(second);
    // The refusal uses the AUDIO_CAPTURE code, and the current session id stays the running
    // recording's.
    EXPECT_STREQ(second.error().code(), "AUDIO_CAPTURE");
    EXPECT_EQ(second.error().display(), "Audio capture error: Recording is already active");
    EXPECT_EQ(state->current_session_id(), first->session_id);

    auto stopped = state->stop_recording();
    ASSERT_TRUE(stopped);
    ASSERT_TRUE(stopped->has_value());
    // The handle from the stop belongs to the first recording's capture, matched by session id.
    EXPECT_EQ((*stopped)->capture_id(), first->session_id);
    EXPECT_EQ(state->stop_recording().value(), std::nullopt);  // a second stop: nothing
}

// Four threads each try five start-and-stop rounds, so starts race and some are refused; only
// successful starts keep their channel and session id.
TEST_F(AppStateTest, StopWithoutStartAndConcurrentStartsAndStops) {
    auto state = create_ok();
    EXPECT_EQ(state->stop_recording().value(), std::nullopt);
    std::mutex mutex;
    std::vector<Receiver<capture::CaptureEvent>> recorded;  // channels of successful starts
    std::vector<std::string> ids;
    std::vector<std::thread> threads;
    threads.reserve(4);
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&] {
            for (int round = 0; round < 5; ++round) {
                auto [tx, rx] = unbounded_channel<capture::CaptureEvent>();
                if (auto started = state->start_recording(std::move(tx))) {
                    std::lock_guard lock(mutex);
                    recorded.push_back(std::move(rx));
                    ids.push_back(started->session_id);
                }
                // Stop succeeds whether or not anything is running; a failed ASSERT here ends only
                // this thread's lambda.
                ASSERT_TRUE(state->stop_recording());
            }
        });
    }
    for (auto& thread : threads) thread.join();
    ASSERT_GE(recorded.size(), 1U);
    EXPECT_EQ(state->recording_status(), capture::CaptureState::Idle);
    // Each successful start ran one whole capture of its own: recording, then idle, then the end
    // of its channel; and each has its own session record.
    for (auto& rx : recorded) {
        std::vector<capture::CaptureState> states;
        std::expected<capture::CaptureEvent, RecvError> next;
        while ((next = rx.recv_for(std::chrono::seconds(30)))) {
            if (const auto* changed = std::get_if<capture::StateChanged>(&*next)) {
                states.push_back(changed->state);
            }
        }
        EXPECT_EQ(next.error(), RecvError::Disconnected);
        EXPECT_EQ(states,
                  (std::vector{capture::CaptureState::Recording, capture::CaptureState::Idle}));
    }
    std::ranges::sort(ids);
    // After sorting, unique returns the trailing range of duplicates, so size zero means every
    // session id was distinct.
    EXPECT_EQ(std::ranges::unique(ids).size(), 0U);
    // One session record exists per successful start, none for refused ones.
    EXPECT_EQ(state->queue()->list_sessions().value().size(), ids.size());
}

TEST_F(AppStateTest, ExitWhileRecordingEndsTheCaptureAndTheNotebookThread) {
    auto state = create_ok();
    ASSERT_NO_FATAL_FAILURE(sign_in(*state));
    auto [tx, rx] = unbounded_channel<capture::CaptureEvent>();
    auto started = state->start_recording(std::move(tx));
    ASSERT_TRUE(started && started->notebook);
    EXPECT_EQ(next_state(rx), capture::CaptureState::Recording);
    const fs::path folder = state->capture_folder(started->session_id).value().path();
    // Dropping the only reference ends the state, which must stop the capture and join the
    // notebook thread before returning.
    state.reset();
    std::expected<capture::CaptureEvent, RecvError> next;
    do {
        // try_recv without waiting suffices, because every sender was released by the time the
        // reset returned.
        next = rx.try_recv();
    } while (next);
    EXPECT_EQ(next.error(), RecvError::Disconnected);  // every thread holding a sender has ended
    EXPECT_TRUE(fs::exists(folder / "notebook.json"));
    // The notebook written at start stays in the capture folder, while no ledger.json is written.
    EXPECT_FALSE(fs::exists(folder / "ledger.json"));
}

TEST_F(AppStateTest, AChunksFolderThatCannotBeMadeFailsTheStart) {
    auto state = create_ok();
    // A file stands where the captures folder belongs, so creating the session's chunks folder
    // must fail.
    write_file(data_dir() / "captures", "a file where the folder belongs");
    const std::string before = state->current_session_id();
    auto [tx, rx] = unbounded_channel<capture::CaptureEvent>();
    auto started = state->start_recording(std::move(tx));
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().kind(), AppError::Kind::Io);
    EXPECT_EQ(started.error().display(), "IO error: Not a directory");  // the system's text only
    // The failed start leaves the session id and the idle status as they were before.
    EXPECT_EQ(state->current_session_id(), before);
    EXPECT_EQ(state->recording_status(), capture::CaptureState::Idle);
}

}  // namespace
}  // namespace ravlin::app
