// The fixture of the core's recording-lifecycle tests: AppState on scripted capture devices
// (app/testing/scripted_state.h) against the in-process fake web service, a fixed clock and a
// fixed-key protector; helpers that start recordings, write real chunk files and read the store
// through SQLite directly. The logs are checked for the secrets at the end (FakeServiceTest).
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "app/state.h"
#include "app/testing/scripted_state.h"
#include "app/testing/store_sql.h"
#include "app/upload/testing/upload_test_support.h"
#include "tests/fake_service/fake_service.h"
#include "tests/support/fake_service_test.h"
#include "tests/support/temp_dir.h"

namespace ravlin::app::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fake_service::FakeService;

// The fixed clock value. The token and machine session registered in SetUp expire 3600 s after it,
// which is far outside ensure_valid_token's 300-second renewal window, so a test that uses them
// sends no renewal.
inline constexpr std::int64_t kNow = 1'765'000'000;
// Registered with the fake service and listed in secrets(), so the log check at the end fails if
// it is ever logged.
inline constexpr const char* kMachineSession = "machine-session-7Qx2-secret";

class LifecycleTest : public test::FakeServiceTest {
  public:
    // The base SetUp runs first; after a fatal failure there, service() is not used. The service
    // learns the token and machine session before the state exists.
    void SetUp() override {
        FakeServiceTest::SetUp();
        if (HasFatalFailure()) return;
        service().accept_access_token(m_token);
        service().add_machine_session(kMachineSession, {m_token, kNow + 3600, "gm@example.com"});
        m_state = create();
        ASSERT_NE(m_state, nullptr);
    }
    // Both must never show up in any log line.
    [[nodiscard]] std::vector<std::string> secrets() const override {
        return {m_token, kMachineSession};
    }

    // Each call builds a new AppState on the same data folder. Failure is an EXPECT because the
    // method returns a value; it yields nullptr, which SetUp's ASSERT_NE turns into a stop.
    std::shared_ptr<AppState> create() {
        AppStateOptions options;
        options.data_dir = m_dir.path() / "data";
        options.clock = [] { return kNow; };
        // Read at each create, so a test sets m_make_protector before calling create again.
        options.protector =
            m_make_protector ? m_make_protector() : make_fixed_key_protector(DataKey{9});
        // Each recording gets a new AudioCapture that shares the one set of scripted devices and
        // the encoder.
        options.make_capture = [this] { return m_capture.make(); };
        options.auth_endpoints = AuthEndpoints{base_url(), base_url(), http::kApiTimeouts};
        options.upload_hooks = worker_hooks();
        // The lambda reads m_before_join when it runs, so a test can set it after the state
        // exists; when it is empty, nothing happens.
        options.before_join = [this] {
            if (m_before_join) m_before_join();
        };
        auto state = AppState::create(std::move(options));
        EXPECT_TRUE(state) << (state ? "" : state.error().error.display());
        return state ? *state : nullptr;
    }
    // pause returns at once, so retries never wait. on_stopped sends 1 on m_stopped each time a
    // worker ends. The client URL is the service address at the moment the hooks are built.
    UploadWorkerHooks worker_hooks() {
        UploadWorkerHooks hooks;
        hooks.make_client = [url = base_url()] { return UploadClient(url); };
        hooks.pause = [](UploadSignalReceiver&, std::chrono::seconds) {};
        hooks.on_stopped = [stopped = m_stopped_tx] { stopped.send(1); };
        return hooks;
    }
    // Each call consumes one end signal; a second worker end needs a second call.
    void wait_for_worker_end() {
        ASSERT_TRUE(m_stopped_rx.recv_for(60s)) << "no upload worker ended";
    }
    // worker_hooks() that also send on m_completed each time a job is marked completed.
    UploadWorkerHooks hooks_reporting_completion() {
        UploadWorkerHooks hooks = worker_hooks();
        // Every other step passes silently; only "marked_completed" counts.
        hooks.on_step = [done = m_completed.first](std::string_view step) {
            if (step == "marked_completed") done.send(1);
        };
        return hooks;
    }

    // Stores the fixture's token with a refresh token and an email through AppState. It fails the
    // test if the store call fails.
    void sign_in() { ASSERT_TRUE(m_state->store_tokens(m_token, "refresh-r1", "gm@example.com")); }

    // Starts a recording and waits until the capture runs.
    std::string start() {
        // The receiving end goes into m_events, so it lives as long as the fixture and is not
        // dropped here. On failure the id is empty.
        auto [tx, rx] = unbounded_channel<capture::CaptureEvent>();
        auto started = m_state->start_recording(std::move(tx));
        EXPECT_TRUE(started) << (started ? "" : started.error().display());
        if (!started) return {};
        m_events.push_back(std::move(rx));
        return started->session_id;
    }
    fs::path folder(const std::string& id) { return m_state->capture_folder(id).value().path(); }
    // One real MP3 chunk file, as the encoder writes it; its bytes.
    std::vector<std::uint8_t> write_chunk(const std::string& id, int index, double seconds = 0.5) {
        // Index 3 gives chunk_0003.mp3. create_directories makes the chunks folder on the first
        // call and does nothing later.
        const auto bytes = mp3_chunk(seconds);
        fs::create_directories(folder(id) / "chunks");
        std::ofstream(folder(id) / "chunks" / fmt::format("chunk_{:04}.mp3", index),
                      std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
        return bytes;
    }
    fs::path database() { return m_state->queue()->database_path(); }
    // Counts the rows of default_tree whose JSON value names this session. json_valid filters out
    // rows whose value is not JSON, such as records damaged through sqlite_exec.
    int jobs_of(const std::string& id) {
        return std::stoi(
            sqlite_scalar(database(),
                          "SELECT count(*) FROM default_tree WHERE json_valid(value) AND "
                          "json_extract(value, '$.session_id') = '" +
                              id + "'"));
    }
    // The field of the first matching job. It is "" when there is no job or the field is null,
    // because sqlite_scalar leaves the text empty for a NULL column.
    std::string job_field(const std::string& id, const std::string& field) {
        return sqlite_scalar(database(), "SELECT json_extract(value, '$." + field +
                                             "') FROM default_tree WHERE json_valid(value) AND "
                                             "json_extract(value, '$.session_id') = '" +
                                             id + "'");
    }
    // The same lookup in recorder_sessions, where the row's key is the session id.
    std::string session_field(const std::string& id, const std::string& field) {
        return sqlite_scalar(database(), "SELECT json_extract(value, '$." + field +
                                             "') FROM recorder_sessions WHERE key = '" + id + "'");
    }

    // Declared first, so it is destroyed last, after the state that writes into it.
    test::TempDir m_dir;
    ScriptedCapture m_capture;
    std::string m_token = FakeService::make_access_token("user-1", kNow + 3600);
    std::pair<Sender<int>, Receiver<int>> m_stopped = unbounded_channel<int>();
    // These references point into m_stopped, which is initialised earlier because it is declared
    // earlier.
    Sender<int>& m_stopped_tx = m_stopped.first;
    Receiver<int>& m_stopped_rx = m_stopped.second;
    // hooks_reporting_completion sends on the first element; tests wait on the second.
    std::pair<Sender<int>, Receiver<int>> m_completed = unbounded_channel<int>();
    std::vector<Receiver<capture::CaptureEvent>> m_events;
    std::function<void()> m_before_join;
    // The protector of each start; empty: a fixed key.
    std::function<std::shared_ptr<DataProtector>()> m_make_protector;
    // Declared last, so it is destroyed first, before the capture, channels and folder it uses.
    std::shared_ptr<AppState> m_state;
};

}  // namespace ravlin::app::testing
