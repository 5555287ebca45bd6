/*
 * Starts a private dbus-daemon and a gnome-keyring-daemon as child processes for tests, and stops
 * them again. Each start function writes a configuration or builds an environment, launches the
 * daemon through spawn with pipes on its standard streams, then polls against a deadline until the
 * daemon shows it is ready. For the bus, readiness is printing its address line; for the keyring,
 * it is owning org.freedesktop.secrets on the bus. An early error return destroys the half-built
 * object, and its destructor runs end_child, so a spawned daemon is stopped and reaped on every
 * path. SessionBus can also export its address through DBUS_SESSION_BUS_ADDRESS and put the
 * earlier value back when destroyed.
 */
#include "tests/support/session_bus.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include "tests/support/program.h"

namespace ravlin::test {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kStartTimeout = 10s;
constexpr auto kStopTimeout = 5s;

// Forks and execs `exec`, with standard input from `input_fd` (or /dev/null), standard output
// to `output_fd` and standard error to `log`. The child dies with the calling thread.
pid_t spawn(const ExecArgs& exec, int input_fd, int output_fd, const std::filesystem::path& log) {
    // The log is opened before fork, so both processes hold it. O_CLOEXEC does not carry over to
    // the child's dup2 copies on descriptors 1 and 2, so those survive exec. If the open fails
    // (-1), output goes to /dev/null instead.
    const int log_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const pid_t pid = ::fork();
    // In the child, the kernel sends SIGKILL when the parent thread ends, so a crashed test leaves
    // no daemon behind. Exit status 127 marks a failed exec.
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        const int null_fd = ::open("/dev/null", O_RDWR);
        ::dup2(input_fd >= 0 ? input_fd : null_fd, 0);
        ::dup2(output_fd >= 0 ? output_fd : (log_fd >= 0 ? log_fd : null_fd), 1);
        ::dup2(log_fd >= 0 ? log_fd : null_fd, 2);
        ::execvpe(exec.argv[0], exec.argv.data(), exec.envp.data());
        ::_exit(127);
    }
    if (log_fd >= 0) ::close(log_fd);
    return pid;
}

// Sets the pid to -1 at the end, so a second call (Keyring::stop and then its destructor) returns
// at once.
void end_child(pid_t& pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    // SIGTERM comes first. SIGKILL and a second bounded wait follow only when wait_exit does not
    // report the exit before the deadline.
    if (!wait_exit(pid, Clock::now() + kStopTimeout)) {
        ::kill(pid, SIGKILL);
        wait_exit(pid, Clock::now() + kStopTimeout);
    }
    pid = -1;
}

// Builds error messages; a file that cannot be opened yields an empty string.
std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

std::expected<std::unique_ptr<SessionBus>, std::string> SessionBus::start(bool export_address) {
    std::unique_ptr<SessionBus> bus(new SessionBus());
    const auto folder = bus->m_folder.path();
    if (folder.empty()) return std::unexpected(std::string("no folder for the bus"));
    std::filesystem::create_directories(folder / "services");
    {
        // No service activation (an empty service folder): a name exists only while its owner
        // runs. Anyone on this private socket may talk to anyone.
        std::ofstream config(folder / "bus.conf");
        config << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration "
                  "1.0//EN\" \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                  "<busconfig>\n  <type>session</type>\n"
                  "  <listen>unix:path="
               << (folder / "socket").string()
               << "</listen>\n  <auth>EXTERNAL</auth>\n"
                  "  <servicedir>"
               << (folder / "services").string()
               << "</servicedir>\n"
                  "  <policy context=\"default\">\n"
                  "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                  "    <allow eavesdrop=\"true\"/>\n    <allow own=\"*\"/>\n"
                  "  </policy>\n</busconfig>\n";
    }
    int address_pipe[2];
    if (::pipe2(address_pipe, O_CLOEXEC) != 0) {
        return std::unexpected(std::string("pipe: ") + std::strerror(errno));
    }
    const ExecArgs exec({"dbus-daemon", "--config-file=" + (folder / "bus.conf").string(),
                         "--nofork", "--nopidfile", "--print-address=1"},
                        {});
    // The daemon gets its own copy of the write end as standard output. The parent's copy is
    // closed next, so once the daemon exits, read returns 0 at once instead of running to the
    // deadline.
    bus->m_pid = spawn(exec, -1, address_pipe[1], folder / "bus.log");
    ::close(address_pipe[1]);
    if (bus->m_pid < 0) {
        ::close(address_pipe[0]);
        return std::unexpected(std::string("fork: ") + std::strerror(errno));
    }
    // The daemon prints its address once it listens.
    const auto deadline = Clock::now() + kStartTimeout;
    std::string printed;
    ::fcntl(address_pipe[0], F_SETFL, O_NONBLOCK);
    // Non-blocking reads let the loop recheck the deadline every 5 ms. EAGAIN and EINTR retry; end
    // of file or any other error stops the loop.
    while (printed.find('\n') == std::string::npos && Clock::now() < deadline) {
        char buffer[512];
        const ssize_t n = ::read(address_pipe[0], buffer, sizeof buffer);
        if (n > 0) {
            printed.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
            break;
        } else {
            std::this_thread::sleep_for(5ms);
        }
    }
    ::close(address_pipe[0]);
    // Without a full line the start fails. Returning destroys bus, whose destructor stops the
    // daemon, and the message carries bus.log.
    if (printed.find('\n') == std::string::npos) {
        return std::unexpected("dbus-daemon did not start: " + read_text(folder / "bus.log"));
    }
    bus->m_address = printed.substr(0, printed.find('\n'));
    if (export_address) {
        // The earlier value, if any, is kept so the destructor can restore it; with none, the
        // destructor unsets the variable.
        if (const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS")) bus->m_saved_address = old;
        ::setenv("DBUS_SESSION_BUS_ADDRESS", bus->m_address.c_str(), 1);
        bus->m_exported = true;
    }
    return bus;
}

SessionBus::~SessionBus() {
    end_child(m_pid);
    if (m_exported) {
        if (m_saved_address) {
            ::setenv("DBUS_SESSION_BUS_ADDRESS", m_saved_address->c_str(), 1);
        } else {
            ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        }
    }
}

std::vector<std::string> Keyring::environment() const {
    return {"DBUS_SESSION_BUS_ADDRESS=" + m_bus_address, "HOME=" + m_home.string(),
            "XDG_DATA_HOME=" + (m_home / "data").string(),
            "XDG_RUNTIME_DIR=" + (m_home / "runtime").string(),
            "XDG_CONFIG_HOME=" + (m_home / "config").string()};
}

std::expected<std::unique_ptr<Keyring>, std::string> Keyring::start(
    const std::string& bus_address, const std::filesystem::path& home,
    const std::string& password) {
    std::unique_ptr<Keyring> keyring(new Keyring());
    keyring->m_bus_address = bus_address;
    keyring->m_home = home;
    for (const char* sub : {"data", "runtime", "config"}) {
        std::filesystem::create_directories(home / sub);
    }
    // Replaces the runtime folder's mode with exactly 0700.
    std::filesystem::permissions(home / "runtime", std::filesystem::perms::owner_all);
    int password_pipe[2];
    if (::pipe2(password_pipe, O_CLOEXEC) != 0) {
        return std::unexpected(std::string("pipe: ") + std::strerror(errno));
    }
    const ExecArgs exec(
        {"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"},
        keyring->environment());
    keyring->m_pid = spawn(exec, password_pipe[0], -1, home / "keyring.log");
    ::close(password_pipe[0]);
    // The daemon reads the password up to the end of its input.
    const ssize_t written = ::write(password_pipe[1], password.data(), password.size());
    ::close(password_pipe[1]);
    // Closing the write end marks the end of the password for the daemon. A failed fork and a
    // short write both fail the start.
    if (keyring->m_pid < 0 || written != static_cast<ssize_t>(password.size())) {
        return std::unexpected(std::string("gnome-keyring-daemon could not be started"));
    }
    ProgramOptions options;
    options.environment = keyring->environment();
    const auto deadline = Clock::now() + kStartTimeout;
    // Each poll runs dbus-send with the keyring's environment, so it reaches this bus, bounded at
    // 2 s. Only output containing 'boolean true' counts as ready.
    while (Clock::now() < deadline) {
        const auto owned =
            run_program({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                         "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                         "string:org.freedesktop.secrets"},
                        2s, options);
        if (owned.exit_code == 0 && owned.output.find("boolean true") != std::string::npos) {
            return keyring;
        }
        int status = 0;
        // A daemon that has already exited is reaped here and its pid cleared. This keeps the
        // destructor from signalling a pid that may now belong to another process, and the wait
        // ends early with the log as the error.
        if (::waitpid(keyring->m_pid, &status, WNOHANG) == keyring->m_pid) {
            keyring->m_pid = -1;
            break;
        }
        std::this_thread::sleep_for(20ms);
    }
    return std::unexpected("the Secret Service did not appear: " + read_text(home / "keyring.log"));
}

void Keyring::stop() { end_child(m_pid); }

Keyring::~Keyring() { stop(); }

}  // namespace ravlin::test
