// The headless driver end to end: a private PulseAudio daemon (a 440 Hz microphone through a pipe
// source, a 1 kHz tone played into the monitored sink), the fake web service on loopback, and the
// driver program driven over its stdin: sign in, start, pause, resume, stop, the upload; the bytes
// storage received are the session file, ffmpeg finds both tones in it. Then a second recording
// whose upload is cut by a kill -9 of the driver: after a restart it is uploaded exactly once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <numbers>
#include <thread>

#include "app/testing/core_test_support.h"
#include "audio-capture/encoding/testing/mp3_test_tools.h"
#include "common/json.h"
#include "tests/fake_service/fake_service.h"
#include "tests/support/pulse_daemon.h"

extern char** environ;

namespace ravlin {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The microphone: the daemon's pipe source fed a 440 Hz tone in 10 ms packets at real-time pace.
class PipeTone {
  public:
    explicit PipeTone(const std::filesystem::path& fifo)
        : m_fd(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) {
        if (m_fd >= 0) m_thread = std::thread([this] { run(); });
    }
    ~PipeTone() {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
        if (m_fd >= 0) ::close(m_fd);
    }
    bool open() const { return m_fd >= 0; }

  private:
    void run() {
        std::vector<float> packet(480);
        std::uint64_t frame = 0;
        auto next = Clock::now();
        while (!m_stop) {
            for (auto& s : packet)
                s = static_cast<float>(
                    0.5 * std::sin(2 * std::numbers::pi * 440.0 * double(frame++ % 48000) / 48000));
            (void)!::write(m_fd, packet.data(), packet.size() * sizeof(float));
            next += 10ms;
            std::this_thread::sleep_until(next);
        }
    }
    int m_fd;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// The driver as a child process: lines in on its stdin, lines out collected from its stdout.
class Driver {
  public:
    Driver(const std::filesystem::path& data_dir, const std::string& origin) {
        int in[2];
        int out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        const std::string dir = data_dir.string();
        std::vector<std::string> args = {RAVLIN_HEADLESS_DRIVER, "--data-dir", dir,
                                         "--service-origin", origin};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&m_pid, RAVLIN_HEADLESS_DRIVER, &actions, nullptr, argv.data(), environ) !=
            0)
            m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        m_in = in[1];
        m_out = out[0];
        m_reader = std::thread([this] { read_lines(); });
    }
    ~Driver() {
        if (m_in >= 0) ::close(m_in);
        if (m_pid > 0) {
            // Bounded: the driver ends at the end of its input.
            for (int i = 0; i < 100 && ::waitpid(m_pid, nullptr, WNOHANG) == 0; ++i)
                std::this_thread::sleep_for(100ms);
            kill9();
        }
        if (m_reader.joinable()) m_reader.join();
        if (m_out >= 0) ::close(m_out);
    }
    bool running() const { return m_pid > 0; }
    void kill9() {
        if (m_pid <= 0) return;
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
        m_pid = -1;
    }

    // Sends one invoke and waits for its answer line (parsed).
    json::Value call(const std::string& cmd, const std::string& args = "{}",
                     std::chrono::seconds timeout = 30s) {
        const int id = ++m_next_id;
        const std::string line =
            R"({"id":)" + std::to_string(id) + R"(,"cmd":")" + cmd + R"(","args":)" + args + "}\n";
        (void)!::write(m_in, line.data(), line.size());
        std::unique_lock lock(m_mutex);
        json::Value answer;
        m_changed.wait_for(lock, timeout, [&] {
            for (const auto& l : m_lines) {
                auto v = json::parse(l);
                if (v && v->contains("id") && (*v)["id"] == id) {
                    answer = *v;
                    return true;
                }
            }
            return false;
        });
        return answer;
    }
    // Waits for a line containing `needle`.
    bool wait_for(const std::string& needle, std::chrono::seconds timeout = 30s) {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, timeout, [&] {
            for (const auto& l : m_lines)
                if (l.find(needle) != std::string::npos) return true;
            return false;
        });
    }
    std::vector<std::string> lines() {
        std::lock_guard lock(m_mutex);
        return m_lines;
    }

  private:
    void read_lines() {
        std::string pending;
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(m_out, buffer, sizeof buffer);
            if (n <= 0) break;
            pending.append(buffer, static_cast<std::size_t>(n));
            for (std::size_t at; (at = pending.find('\n')) != std::string::npos;) {
                {
                    std::lock_guard lock(m_mutex);
                    m_lines.push_back(pending.substr(0, at));
                }
                m_changed.notify_all();
                pending.erase(0, at + 1);
            }
        }
    }

    pid_t m_pid = -1;
    int m_in = -1;
    int m_out = -1;
    int m_next_id = 0;
    std::thread m_reader;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_lines;
};

json::Value first_session(Driver& driver) {
    auto answer = driver.call("get_recording_sessions");
    if (!answer.contains("value") || !answer["value"].is_array() || answer["value"].empty())
        return json::Value();
    return answer["value"][0];
}

bool wait_completed(Driver& driver, std::chrono::seconds timeout = 60s) {
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
        auto s = first_session(driver);
        if (s.is_object() && s["status"] == "completed") return true;
        std::this_thread::sleep_for(200ms);
    }
    return false;
}

TEST(HeadlessDriver, RecordsUploadsAndSurvivesAKillDuringTheUpload) {
    test::PulseDaemonOptions pulse;
    pulse.sink_tone_hz = 1000;
    pulse.mic_sine_hz = 0;
    pulse.pipe_source_name = "ravlin_pipe_mic";
    pulse.pipe_channels = 1;
    auto daemon = test::PulseDaemon::start(pulse);
    ASSERT_TRUE(daemon.has_value()) << daemon.error();
    PipeTone tone((*daemon)->pipe_path());
    ASSERT_TRUE(tone.open()) << std::strerror(errno);

    auto service = fake_service::FakeService::start();
    ASSERT_TRUE(service);
    service->add_bridge_code(
        "code-1", fake_service::FakeService::make_access_token("u", 4'000'000'000), "refresh-1");
    app::testing::TempDir dir;
    const auto data = dir.path() / "data";

    std::string first_file;
    {
        Driver driver(data, service->base_url());
        ASSERT_TRUE(driver.running());
        EXPECT_EQ(driver.call("handle_auth_code", R"({"code":"code-1"})")["value"], nullptr);
        driver.call("update_settings", R"({"partial":{"upload":{"chunk_duration_secs":2}}})");
        ASSERT_EQ(driver.call("start_recording", R"({"onEvent":"__CHANNEL__:1"})")["ok"], true);
        ASSERT_TRUE(driver.wait_for(R"("type":"ChunkEncoded")"));
        EXPECT_EQ(driver.call("pause_recording")["ok"], true);
        ASSERT_TRUE(driver.wait_for(R"("state":"paused")"));
        EXPECT_EQ(driver.call("get_recording_status")["value"]["state"], "paused");
        EXPECT_EQ(driver.call("resume_recording")["ok"], true);
        std::this_thread::sleep_for(2500ms);
        EXPECT_EQ(driver.call("stop_recording", "{}", 60s)["value"], nullptr);
        ASSERT_TRUE(driver.wait_for(R"({"channel":1,"index":)"));
        ASSERT_TRUE(driver.wait_for(R"("end":true)"));
        ASSERT_TRUE(wait_completed(driver));
        first_file = first_session(driver)["filePath"].get<std::string>();
    }
    // Storage holds exactly the session file's bytes; both tones are in it.
    const std::string bytes = app::testing::read_file(first_file);
    ASSERT_FALSE(bytes.empty());
    auto objects = service->objects();
    ASSERT_EQ(objects.size(), 1u);
    EXPECT_EQ(objects.begin()->second.size, bytes.size());
    EXPECT_EQ(objects.begin()->second.hash, fake_service::fnv1a(bytes));
    auto decoded = capture::testing::ffmpeg_decode_mono(first_file);
    ASSERT_TRUE(decoded.has_value());
    ASSERT_GT(decoded->size(), 48000u * 3);
    const std::size_t from = 24000;
    const std::size_t to = decoded->size() - 24000;
    EXPECT_GT(capture::testing::tone_amplitude(*decoded, 48000, 440.0, from, to), 0.03);
    EXPECT_GT(capture::testing::tone_amplitude(*decoded, 48000, 1000.0, from, to), 0.03);

    // A second recording; its upload stalls at storage and the driver is killed meanwhile.
    service->script(fake_service::Endpoint::Storage,
                    fake_service::Fault{fake_service::Fault::Kind::Hang, 0, std::nullopt, 5s});
    {
        Driver driver(data, service->base_url());
        ASSERT_EQ(driver.call("start_recording", R"({"onEvent":"__CHANNEL__:2"})")["ok"], true);
        ASSERT_TRUE(driver.wait_for(R"("type":"ChunkEncoded")"));
        EXPECT_EQ(driver.call("stop_recording", "{}", 60s)["value"], nullptr);
        const auto deadline = Clock::now() + 20s;
        while (service->count(fake_service::Endpoint::Storage) < 2 && Clock::now() < deadline)
            std::this_thread::sleep_for(20ms);
        ASSERT_EQ(service->count(fake_service::Endpoint::Storage), 2);
        driver.kill9();
    }
    {
        Driver driver(data, service->base_url());
        ASSERT_TRUE(wait_completed(driver));
        const auto sessions = driver.call("get_recording_sessions")["value"];
        ASSERT_EQ(sessions.size(), 2u);
        for (const auto& s : sessions) EXPECT_EQ(s["status"], "completed");
    }
    int stored = 0;
    int completed = 0;
    for (const auto& upload : service->uploads()) {
        stored += upload.stored;
        completed += upload.completed;
    }
    EXPECT_EQ(completed, 2);
    EXPECT_EQ(service->objects().size(), 2u);
    EXPECT_LE(stored, 3);  // the cut upload may have been re-sent once under a new upload id
    EXPECT_TRUE(service->violations().empty());
}

}  // namespace
}  // namespace ravlin
