#pragma once
// A private PulseAudio daemon for tests: every test that needs a real sound server starts its own,
// so tests under `ctest -j` never share one, and no system or user daemon is assumed or touched.
//
//   #include "tests/support/pulse_daemon.h"
//   auto daemon = ravlin::test::PulseDaemon::start();        // default: sink, mic, tone
//   ASSERT_TRUE(daemon) << daemon.error();
//   // PULSE_SERVER now points at it for this process; libpulse clients connect there.
//   ... list endpoints, capture from "ravlin_mic", loopback-capture "ravlin_sink" ...
//   (*daemon)->unload_module(*(*daemon)->module_index("module-null-sink"));
//   (*daemon)->kill();  (*daemon)->restart();
//   // the destructor stops the daemon, removes its folder and restores the environment.
//
// Link target: ravlin_test_pulse. The daemon runs in the foreground as a child of the test
// (allowed as root), in a temporary folder of its own (runtime, state, config, cookie, log),
// with the native protocol on a private unix socket and anonymous auth; no D-Bus. It dies with
// the thread that started it (PR_SET_PDEATHSIG), so start it from the test's main thread.
//
// Threads: one thread uses a daemon object at a time. Every wait is bounded (start 10 s, pactl
// 10 s, stop 5 s); a wait that runs out is returned as an error text.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/program.h"

namespace ravlin::test {

struct PulseDaemonOptions {
    /// module-null-sink: a render endpoint; its monitor is the loopback source. Empty: none.
    std::string sink_name = "ravlin_sink";
    std::string sink_description = "Ravlin Test Output";
    std::uint32_t sink_rate = 48000;
    std::uint16_t sink_channels = 2;
    /// module-sine playing a tone of this frequency into the sink. 0: none.
    std::uint32_t sink_tone_hz = 1000;
    /// module-sine-source: a microphone with a sine of this frequency (mono, float). 0: none.
    std::uint32_t mic_sine_hz = 440;
    std::string mic_name = "ravlin_mic";
    std::string mic_description = "Ravlin Test Microphone";
    std::uint32_t mic_rate = 48000;
    /// module-pipe-source reading float32le from pipe_path(); empty name: none.
    std::string pipe_source_name;
    std::string pipe_source_description = "Ravlin Test Pipe";
    std::uint32_t pipe_rate = 48000;
    std::uint16_t pipe_channels = 2;
    /// Default sink = the sink; default source = the sine microphone, else the pipe source.
    bool set_defaults = true;
    /// Further lines of the start-up script (e.g. "load-module module-null-sink sink_name=b").
    std::vector<std::string> extra_commands;
    /// Set PULSE_SERVER (and an isolated client config and cookie) for this process.
    bool export_environment = true;
};

class PulseDaemon {
  public:
    /// Starts the daemon and waits until its socket accepts connections.
    static std::expected<std::unique_ptr<PulseDaemon>, std::string> start(
        PulseDaemonOptions options = {});
    ~PulseDaemon();
    PulseDaemon(const PulseDaemon&) = delete;
    PulseDaemon& operator=(const PulseDaemon&) = delete;

    /// The server address, "unix:<folder>/native".
    [[nodiscard]] const std::string& server() const { return m_server; }
    [[nodiscard]] const std::filesystem::path& folder() const { return m_folder; }
    /// The FIFO of the pipe source (exists once the daemon runs with one).
    [[nodiscard]] std::filesystem::path pipe_path() const { return m_folder / "pipe"; }
    [[nodiscard]] pid_t pid() const { return m_pid; }
    [[nodiscard]] bool running() const { return m_pid > 0; }

    /// Runs pactl against this daemon; its standard output, or an error with its output.
    [[nodiscard]] std::expected<std::string, std::string> pactl(
        const std::vector<std::string>& args) const;
    /// Loads a module; its index.
    [[nodiscard]] std::expected<std::uint32_t, std::string> load_module(
        const std::string& name, const std::string& args = {}) const;
    [[nodiscard]] std::expected<void, std::string> unload_module(std::uint32_t index) const;
    /// Index of the first loaded module of that name.
    [[nodiscard]] std::optional<std::uint32_t> module_index(const std::string& name) const;

    /// Kills the daemon at once (SIGKILL) and reaps it; the folder stays for restart().
    void kill();
    /// Starts it again with the same start-up script at the same address.
    std::expected<void, std::string> restart();
    /// The daemon's log so far (for failure messages).
    [[nodiscard]] std::string log_text() const;

  private:
    explicit PulseDaemon(PulseDaemonOptions options);
    std::expected<void, std::string> launch();
    void stop();
    void export_environment();
    void restore_environment();

    PulseDaemonOptions m_options;
    std::filesystem::path m_folder;
    std::string m_server;
    pid_t m_pid = -1;
    std::vector<std::pair<std::string, std::optional<std::string>>> m_saved_environment;
};

}  // namespace ravlin::test
