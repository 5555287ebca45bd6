/*
 * Runs a private PulseAudio daemon for one test. start() makes a temporary folder and writes a
 * client config and a start-up script derived from the options. launch() then forks pulseaudio
 * with an environment confined to that folder and waits until its unix socket accepts. pactl,
 * load_module, unload_module and module_index each run pactl against m_server with a bounded wait.
 * kill() and restart() reuse the same folder and script. The destructor stops the process,
 * restores any exported variables and deletes the folder.
 */
#include "tests/support/pulse_daemon.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/program.h"

namespace ravlin::test {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kStartTimeout = 10s;
constexpr auto kPactlTimeout = 10s;
constexpr auto kStopTimeout = 5s;

// A successful connect shows the daemon is listening, and the connection is closed at once.
// Copying at most size-1 bytes into the zeroed address keeps the last byte as the terminator.
bool socket_accepts(const std::filesystem::path& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

// A property list value inside a module argument: the list single-quoted, the value double-quoted.
std::string properties(const std::string& description) {
    // For example, "Ravlin Test Output" becomes 'device.description="Ravlin Test Output"'.
    return "'device.description=\"" + description + "\"'";
}

}  // namespace

PulseDaemon::PulseDaemon(PulseDaemonOptions options) : m_options(std::move(options)) {}

std::expected<std::unique_ptr<PulseDaemon>, std::string> PulseDaemon::start(
    PulseDaemonOptions options) {
    std::unique_ptr<PulseDaemon> daemon(new PulseDaemon(std::move(options)));
    const char* tmp = std::getenv("TMPDIR");
    // Only an absolute TMPDIR is used. mkdtemp replaces the six X's in place, so pattern becomes
    // the new folder's path.
    std::string pattern = std::string(tmp && *tmp == '/' ? tmp : "/tmp") + "/ravlin-pulse-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
        return std::unexpected(std::string("mkdtemp: ") + std::strerror(errno));
    }
    daemon->m_folder = pattern;
    daemon->m_server = "unix:" + (daemon->m_folder / "native").string();
    for (const char* sub : {"runtime", "state", "config"}) {
        std::filesystem::create_directories(daemon->m_folder / sub);
    }
    // Limits the runtime folder to its owner (mode 0700).
    std::filesystem::permissions(daemon->m_folder / "runtime", std::filesystem::perms::owner_all);
    {
        std::ofstream client(daemon->m_folder / "client.conf");
        // Clients reading this config will not spawn a daemon of their own, for example while this
        // one is down between kill() and restart().
        client << "autospawn = no\n";
    }

    const PulseDaemonOptions& o = daemon->m_options;
    std::ostringstream script;
    // Each enabled device becomes one script line. With the defaults this reads: load-module
    // module-null-sink sink_name=ravlin_sink rate=48000 channels=2
    // sink_properties='device.description="Ravlin Test Output"'.
    if (!o.sink_name.empty()) {
        script << "load-module module-null-sink sink_name=" << o.sink_name
               << " rate=" << o.sink_rate << " channels=" << o.sink_channels
               << " sink_properties=" << properties(o.sink_description) << "\n";
        if (o.sink_tone_hz > 0) {
            script << "load-module module-sine sink=" << o.sink_name
                   << " frequency=" << o.sink_tone_hz << "\n";
        }
    }
    if (o.mic_sine_hz > 0) {
        script << "load-module module-sine-source source_name=" << o.mic_name
               << " rate=" << o.mic_rate << " frequency=" << o.mic_sine_hz
               << " source_properties=" << properties(o.mic_description) << "\n";
    }
    if (!o.pipe_source_name.empty()) {
        script << "load-module module-pipe-source source_name=" << o.pipe_source_name
               << " file=" << daemon->pipe_path().string()
               << " format=float32le rate=" << o.pipe_rate << " channels=" << o.pipe_channels
               << " source_properties=" << properties(o.pipe_source_description) << "\n";
    }
    if (o.set_defaults) {
        if (!o.sink_name.empty()) script << "set-default-sink " << o.sink_name << "\n";
        // When both the sine microphone and the pipe source are configured, the sine microphone
        // becomes the default source.
        if (o.mic_sine_hz > 0) {
            script << "set-default-source " << o.mic_name << "\n";
        } else if (!o.pipe_source_name.empty()) {
            script << "set-default-source " << o.pipe_source_name << "\n";
        }
    }
    for (const auto& line : o.extra_commands) script << line << "\n";
    // The socket comes last: once it accepts, every line above has been run.
    script << "load-module module-native-protocol-unix socket="
           << (daemon->m_folder / "native").string() << " auth-anonymous=1\n";
    {
        std::ofstream file(daemon->m_folder / "startup.pa");
        file << script.str();
    }
    // On failure the daemon object is destroyed on return, and its destructor removes the folder.
    if (auto launched = daemon->launch(); !launched) return std::unexpected(launched.error());
    // Variables are exported only after a successful launch.
    if (o.export_environment) daemon->export_environment();
    return daemon;
}

std::expected<void, std::string> PulseDaemon::launch() {
    const std::filesystem::path socket = m_folder / "native";
    // Removes the socket left by an earlier run, such as after kill(), so the path is free for the
    // new daemon and the wait below only sees its socket.
    std::filesystem::remove(socket);
    const std::vector<std::string> args = {
        "pulseaudio",
        "-n",
        "-F",
        (m_folder / "startup.pa").string(),
        "--daemonize=no",
        "--system=no",
        "--exit-idle-time=-1",
        "--use-pid-file=no",
        "--realtime=no",
        "--high-priority=no",
        "--disallow-exit=no",
        "--disable-shm=yes",
        "--log-level=notice",
        "--log-target=file:" + (m_folder / "daemon.log").string()};
    const std::string folder = m_folder.string();
    // The daemon sees only this folder for home, runtime, state, config, cookie and client config.
    // The bus, display and server-address variables are dropped from what it inherits.
    ExecArgs exec(
        args,
        {"HOME=" + folder, "XDG_RUNTIME_DIR=" + folder + "/runtime",
         "PULSE_RUNTIME_PATH=" + folder + "/runtime", "PULSE_STATE_PATH=" + folder + "/state",
         "XDG_CONFIG_HOME=" + folder + "/config", "PULSE_COOKIE=" + folder + "/cookie",
         "PULSE_CLIENTCONFIG=" + folder + "/client.conf"},
        {"DBUS_SESSION_BUS_ADDRESS", "DBUS_SYSTEM_BUS_ADDRESS", "PULSE_SERVER", "DISPLAY",
         "WAYLAND_DISPLAY"});
    // The parent's pid is read before fork so the child can detect that its parent died before
    // PR_SET_PDEATHSIG took effect; in that case the child exits with 1.
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) return std::unexpected(std::string("fork: ") + std::strerror(errno));
    if (pid == 0) {
        // A test that crashes must not leave its daemon behind.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(1);
        // Standard streams are discarded; the daemon's own log goes to daemon.log.
        const int null_fd = ::open("/dev/null", O_RDWR);
        if (null_fd >= 0) {
            ::dup2(null_fd, 0);
            ::dup2(null_fd, 1);
            ::dup2(null_fd, 2);
        }
        ::execvpe(exec.argv[0], exec.argv.data(), exec.envp.data());
        ::_exit(127);
    }
    // m_pid is set before waiting so that stop() can end the process if start-up times out.
    m_pid = pid;
    const auto deadline = Clock::now() + kStartTimeout;
    while (Clock::now() < deadline) {
        int status = 0;
        // An early exit is reaped here and m_pid is cleared, so later calls to stop() or kill() do
        // nothing.
        if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_pid = -1;
            return std::unexpected("pulseaudio exited during start-up; log:\n" + log_text());
        }
        if (socket_accepts(socket)) return {};
        std::this_thread::sleep_for(10ms);
    }
    stop();
    return std::unexpected("pulseaudio did not accept connections within 10 s; log:\n" +
                           log_text());
}

void PulseDaemon::export_environment() {
    const std::string folder = m_folder.string();
    const std::vector<std::pair<std::string, std::string>> values = {
        {"PULSE_SERVER", m_server},
        {"PULSE_COOKIE", folder + "/cookie"},
        {"PULSE_CLIENTCONFIG", folder + "/client.conf"}};
    for (const auto& [key, value] : values) {
        // Each previous value, or its absence, is saved so restore_environment can put it back.
        const char* old = std::getenv(key.c_str());
        m_saved_environment.emplace_back(key, old ? std::optional<std::string>(old) : std::nullopt);
        ::setenv(key.c_str(), value.c_str(), 1);
    }
}

void PulseDaemon::restore_environment() {
    for (const auto& [key, value] : m_saved_environment) {
        if (value) {
            ::setenv(key.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(key.c_str());
        }
    }
    // Clearing the saved list makes a second restore a no-op.
    m_saved_environment.clear();
}

void PulseDaemon::stop() {
    if (m_pid <= 0) return;
    ::kill(m_pid, SIGTERM);
    // SIGTERM first, with up to 5 s to exit, then SIGKILL with another 5 s. A stop therefore takes
    // at most about 10 s.
    if (!wait_exit(m_pid, Clock::now() + kStopTimeout, nullptr)) {
        ::kill(m_pid, SIGKILL);
        wait_exit(m_pid, Clock::now() + kStopTimeout, nullptr);
    }
    m_pid = -1;
}

// Gives the daemon no grace period. The folder, script and socket path stay in place for
// restart().
void PulseDaemon::kill() {
    if (m_pid <= 0) return;
    ::kill(m_pid, SIGKILL);
    wait_exit(m_pid, Clock::now() + kStopTimeout, nullptr);
    m_pid = -1;
}

std::expected<void, std::string> PulseDaemon::restart() {
    kill();
    return launch();
}

// The daemon is stopped before its folder, which holds its socket and log, is removed. Errors from
// the removal are ignored.
PulseDaemon::~PulseDaemon() {
    stop();
    restore_environment();
    std::error_code ignored;
    std::filesystem::remove_all(m_folder, ignored);
}

std::string PulseDaemon::log_text() const {
    std::ifstream file(m_folder / "daemon.log");
    std::ostringstream text;
    // A missing log file yields an empty string.
    text << file.rdbuf();
    return text.str();
}

std::expected<std::string, std::string> PulseDaemon::pactl(
    const std::vector<std::string>& args) const {
    // The explicit --server and the cookie and client-config paths point pactl at this daemon,
    // whether or not export_environment ran.
    std::vector<std::string> argv = {"pactl", "--server=" + m_server};
    argv.insert(argv.end(), args.begin(), args.end());
    const std::string folder = m_folder.string();
    ProgramOptions options;
    options.environment = {"PULSE_COOKIE=" + folder + "/cookie",
                           "PULSE_CLIENTCONFIG=" + folder + "/client.conf"};
    const ProgramResult result = run_program(argv, kPactlTimeout, options);
    if (result.timed_out) return std::unexpected("pactl timed out: " + result.error_output);
    if (result.exit_code != 0) {
        // The message carries the exit code followed by both output and error text.
        return std::unexpected("pactl failed (" + std::to_string(result.exit_code) +
                               "): " + result.output + result.error_output);
    }
    return result.output;
}

std::expected<std::uint32_t, std::string> PulseDaemon::load_module(const std::string& name,
                                                                   const std::string& args) const {
    std::vector<std::string> argv = {"load-module", name};
    std::istringstream words(args);
    // args is split on whitespace, so "sink_name=a rate=44100" becomes two pactl arguments.
    for (std::string word; words >> word;) argv.push_back(word);
    auto output = pactl(argv);
    if (!output) return std::unexpected(output.error());
    try {
        // pactl prints the new module's index. stoul reads the leading number, so "23\n" gives 23,
        // while text with no number throws and becomes an error.
        return static_cast<std::uint32_t>(std::stoul(*output));
    } catch (...) {
        return std::unexpected("pactl load-module gave no index: " + *output);
    }
}

std::expected<void, std::string> PulseDaemon::unload_module(std::uint32_t index) const {
    auto output = pactl({"unload-module", std::to_string(index)});
    if (!output) return std::unexpected(output.error());
    return {};
}

std::optional<std::uint32_t> PulseDaemon::module_index(const std::string& name) const {
    // Each line is tab-separated, with the index first and the module name second.
    // "7\tmodule-sine\t..." gives 7 for module-sine, and the first matching line wins.
    auto output = pactl({"list", "short", "modules"});
    // A failed pactl is reported as nullopt, the same as a module that is not loaded.
    if (!output) return std::nullopt;
    std::istringstream lines(*output);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string index;
        std::string module;
        if (std::getline(fields, index, '\t') && std::getline(fields, module, '\t') &&
            module == name) {
            try {
                return static_cast<std::uint32_t>(std::stoul(index));
            } catch (...) {
                return std::nullopt;
            }
        }
    }
    return std::nullopt;
}

}  // namespace ravlin::test
