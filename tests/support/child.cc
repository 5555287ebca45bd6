/*
 * Starts a program with posix_spawnp and lets a test talk to it through optional pipes on its
 * stdin, stdout and stderr, read output lines with deadlines, signal it, and wait for it.
 * Construction failures leave m_error set and no process. Once reaped, the wait status is cached
 * in m_status, after which signal, stop and kill become no-ops and return that result. With
 * process_group the child leads its own group, so signals and the destructor's final SIGKILL reach
 * the whole group through the negative pid. The destructor closes stdin, stops a child not yet
 * reaped, kills leftover group members, then closes the output pipes.
 */
#include "tests/support/child.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <utility>

#include "tests/support/program.h"

namespace ravlin::test {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Closes only valid descriptors and resets to -1, so every owned descriptor uses -1 for "none" and
// repeated closes are harmless.
void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

}  // namespace

Child::Child(const std::vector<std::string>& argv, const ChildOptions& options)
    : m_group(options.process_group) {
    if (argv.empty()) {
        m_error = "no program";
        return;
    }
    const ExecArgs exec(argv, options.environment, options.drop);
    int in[2] = {-1, -1};
    int out[2] = {-1, -1};
    int err[2] = {-1, -1};
    auto close_all = [&] {
        for (int* fds : {in, out, err}) {
            close_fd(fds[0]);
            close_fd(fds[1]);
        }
    };
    // O_CLOEXEC keeps the parent's pipe ends out of the child. dup2 clears the flag on the stdin,
    // stdout and stderr copies, so only those survive exec. Pipes that aren't requested stay at
    // -1.
    if ((options.pipe_input && ::pipe2(in, O_CLOEXEC) != 0) ||
        (options.pipe_output && ::pipe2(out, O_CLOEXEC) != 0) ||
        (options.pipe_error && ::pipe2(err, O_CLOEXEC) != 0)) {
        m_error = std::string("pipe: ") + std::strerror(errno);
        close_all();
        return;
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Unpiped streams go to /dev/null when quiet is set, and otherwise are inherited from the test
    // process.
    if (options.pipe_input) {
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    } else if (options.quiet) {
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    }
    if (options.pipe_output) {
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    } else if (options.quiet) {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    }
    if (options.pipe_error) {
        posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    } else if (options.quiet) {
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    }
    if (!options.working_dir.empty()) {
        posix_spawn_file_actions_addchdir_np(&actions, options.working_dir.c_str());
    }

    // The child starts with default signal handling and no blocked signals, whatever the test
    // set for itself (run_program ignores SIGPIPE, ScopedFileSizeLimit ignores SIGXFSZ).
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGXFSZ);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGINT);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setsigmask(&attr, &none);
    // A pgroup of 0 makes the child's group id equal to its pid, which is what the -m_pid in
    // signal and leftover_group depends on.
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (options.process_group) {
        flags |= POSIX_SPAWN_SETPGROUP;
        posix_spawnattr_setpgroup(&attr, 0);
    }
    posix_spawnattr_setflags(&attr, flags);

    const int rc =
        posix_spawnp(&m_pid, exec.argv[0], &actions, &attr, exec.argv.data(), exec.envp.data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawnp reports failure through its return value rather than through errno, hence
    // strerror(rc).
    if (rc != 0) {
        m_pid = -1;
        m_error = argv[0] + ": " + std::strerror(rc);
        close_all();
        return;
    }
    // The child's ends are closed in the parent so reads see end-of-file when the child exits, and
    // the child sees end-of-file on stdin after close_input.
    close_fd(in[0]);
    close_fd(out[1]);
    close_fd(err[1]);
    m_in = in[1];
    m_out = out[0];
    m_err = err[0];
}

Child::~Child() {
    close_input();
    if (started() && !m_status) stop();
    leftover_group();
    close_fd(m_out);
    close_fd(m_err);
}

// Repeats until every byte is written, retrying on EINTR. It returns false once input has been
// closed or a write fails or writes nothing.
bool Child::write(std::string_view bytes) {
    while (!bytes.empty()) {
        if (m_in < 0) return false;
        const ssize_t n = ::write(m_in, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

void Child::close_input() { close_fd(m_in); }

// Returns the next line without its '\n'. After end-of-file, any unterminated remainder comes back
// once and later calls give nullopt. On timeout the buffer is kept for the next call. For a stream
// "ab\ncd" and then EOF, calls return "ab", "cd", then nullopt.
std::optional<std::string> Child::read_line_from(int& fd, std::string& buffer,
                                                 std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        if (const auto end = buffer.find('\n'); end != std::string::npos) {
            std::string line = buffer.substr(0, end);
            buffer.erase(0, end + 1);
            return line;
        }
        if (fd < 0) {
            if (buffer.empty()) return std::nullopt;
            return std::exchange(buffer, {});
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd entry{fd, POLLIN, 0};
        // The deadline covers the whole call, not each poll, so retries after EINTR or partial
        // reads shrink the wait.
        if (left.count() <= 0) return std::nullopt;
        const int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return std::nullopt;
        char block[4096];
        const ssize_t got = ::read(fd, block, sizeof block);
        if (got < 0 && errno == EINTR) continue;
        // End-of-file or a read error closes the descriptor. The loop then hands out what is left
        // in the buffer.
        if (got <= 0) {
            close_fd(fd);
            continue;
        }
        buffer.append(block, static_cast<std::size_t>(got));
    }
}

std::optional<std::string> Child::read_line(std::chrono::milliseconds timeout) {
    return read_line_from(m_out, m_out_buffer, timeout);
}

std::optional<std::string> Child::read_error_line(std::chrono::milliseconds timeout) {
    return read_line_from(m_err, m_err_buffer, timeout);
}

// The timeout applies to each line separately. Collection stops at the first timeout or at end of
// output.
std::vector<std::string> Child::read_all(std::chrono::milliseconds timeout) {
    std::vector<std::string> lines;
    while (auto line = read_line(timeout)) lines.push_back(std::move(*line));
    return lines;
}

bool Child::signal(int signal) {
    // Refuses once the child is reaped, so a reused pid is never signalled.
    if (!started() || m_status) return false;
    return ::kill(m_group ? -m_pid : m_pid, signal) == 0;
}

std::optional<int> Child::wait_for(std::chrono::milliseconds timeout) {
    if (m_status || !started()) return m_status;
    int status = 0;
    if (!wait_exit(m_pid, Clock::now() + timeout, &status)) return std::nullopt;
    m_status = status;
    return m_status;
}

std::optional<int> Child::wait_exit_code(std::chrono::milliseconds timeout) {
    const auto status = wait_for(timeout);
    if (!status) return std::nullopt;
    return exit_code_of(*status);
}

// Blocks with no limit, retrying waitpid on EINTR. It returns -1 for a child that never started.
int Child::wait() {
    if (!m_status && started()) {
        int status = 0;
        while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
        }
        m_status = status;
    }
    return m_status.value_or(-1);
}

// Sends SIGTERM, allows `grace` for an exit, then falls back to SIGKILL and a blocking wait.
int Child::stop(std::chrono::milliseconds grace) {
    if (m_status || !started()) return m_status.value_or(-1);
    signal(SIGTERM);
    if (auto status = wait_for(grace)) return *status;
    return kill();
}

int Child::kill() {
    if (m_status || !started()) return m_status.value_or(-1);
    signal(SIGKILL);
    return wait();
}

bool Child::exited() { return m_status.has_value() || wait_for(0ms).has_value(); }

int Child::exit_code() { return exit_code_of(wait()); }

int Child::exit_code_of(int status) {
    // A normal exit gives its code, and a signal death gives the negated signal number, so exit(3)
    // yields 3 and SIGKILL yields -9.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

void Child::leftover_group() {
    // Members of its group that outlived the leader (a daemon's helpers, a browser's renderers).
    if (m_group && started()) ::kill(-m_pid, SIGKILL);
}

}  // namespace ravlin::test
