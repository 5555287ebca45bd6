/*
 * Runs child programs with all three standard streams piped, under a time bound, and provides the
 * argv/envp builder and reaping helper that other launchers share. run_program builds ExecArgs
 * before fork, forks, and points the child's streams at the pipes. It then drives one poll loop
 * that reads output and error while feeding input, and finally reaps the child or kills it. Pipe
 * owns both descriptors of a pipe and closes whichever ends are still open.
 */
#include "tests/support/program.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <thread>

namespace ravlin::test {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Returns everything before the first '='. An entry with no '=' makes find return npos, so the
// whole entry is taken.
std::string name_of(const std::string& entry) { return entry.substr(0, entry.find('=')); }

struct Pipe {
    int fds[2] = {-1, -1};
    Pipe() = default;
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;
    ~Pipe() {
        for (int fd : fds) {
            if (fd >= 0) ::close(fd);
        }
    }
    void close_end(int i) {
        if (fds[i] >= 0) ::close(fds[i]);
        fds[i] = -1;
    }
};

}  // namespace

// No storage vector is resized after pointers into it are taken, so argv and envp stay valid. An
// inherited variable is dropped when its name is in drop or is set by environment, and the
// environment entries are appended afterwards. For example, an inherited PATH together with
// environment {"PATH=/x"} leaves only PATH=/x.
ExecArgs::ExecArgs(const std::vector<std::string>& args,
                   const std::vector<std::string>& environment,
                   const std::vector<std::string>& drop)
    : arg_storage(args) {
    for (auto& s : arg_storage) argv.push_back(s.data());
    argv.push_back(nullptr);
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry(*e);
        const std::string name = name_of(entry);
        bool keep = true;
        for (const auto& d : drop) keep = keep && d != name;
        for (const auto& x : environment) keep = keep && name_of(x) != name;
        if (keep) env_storage.push_back(entry);
    }
    env_storage.insert(env_storage.end(), environment.begin(), environment.end());
    for (auto& s : env_storage) envp.push_back(s.data());
    envp.push_back(nullptr);
}

bool wait_exit(int pid, Clock::time_point deadline, int* status) {
    for (;;) {
        int got = 0;
        const pid_t r = ::waitpid(pid, &got, WNOHANG);
        // ECHILD means the child has already been reaped; that counts as ended, and the reported
        // status is then 0.
        if (r == pid || (r < 0 && errno == ECHILD)) {
            if (status != nullptr) *status = got;
            return true;
        }
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
}

ProgramResult run_program(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                          const ProgramOptions& options) {
    ProgramResult result;
    if (argv.empty()) {
        result.error_output = "no program";
        return result;
    }
    const ExecArgs exec(argv, options.environment);
    Pipe in;
    Pipe out;
    Pipe err;
    // O_CLOEXEC keeps the pipe descriptors out of the executed program. dup2 onto 0, 1 and 2
    // clears the flag on those copies, so the child keeps its standard streams.
    if (::pipe2(in.fds, O_CLOEXEC) != 0 || ::pipe2(out.fds, O_CLOEXEC) != 0 ||
        ::pipe2(err.fds, O_CLOEXEC) != 0) {
        result.error_output = std::string("pipe: ") + std::strerror(errno);
        return result;
    }
    const pid_t pid = ::fork();
    if (pid < 0) {
        result.error_output = std::string("fork: ") + std::strerror(errno);
        return result;
    }
    // An exec failure leaves the child exiting with 127.
    if (pid == 0) {
        ::dup2(in.fds[0], 0);
        ::dup2(out.fds[1], 1);
        ::dup2(err.fds[1], 2);
        ::execvpe(exec.argv[0], exec.argv.data(), exec.envp.data());
        ::_exit(127);
    }
    // The parent closes the child's ends so that reading output and error reaches end of file once
    // the child has exited.
    in.close_end(0);
    out.close_end(1);
    err.close_end(1);
    // The input is written in the same poll loop, so a program that answers before it has read
    // everything cannot block us.
    std::size_t written = 0;
    // With no input, the write end is closed at once and the child reads end of file on its
    // standard input.
    if (options.input.empty()) in.close_end(1);
    ::fcntl(in.fds[1], F_SETFL, O_NONBLOCK);
    ::signal(SIGPIPE, SIG_IGN);

    const auto deadline = Clock::now() + timeout;
    char buffer[8192];
    while (out.fds[0] >= 0 || err.fds[0] >= 0) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            result.timed_out = true;
            break;
        }
        // Closed ends are -1, and poll ignores negative descriptors, so finished streams drop out
        // without rebuilding the array.
        pollfd pfds[3] = {
            {out.fds[0], POLLIN, 0}, {err.fds[0], POLLIN, 0}, {in.fds[1], POLLOUT, 0}};
        const int ready = ::poll(pfds, 3, static_cast<int>(left));
        if (ready < 0 && errno != EINTR) break;
        // A zero result means the wait ran out; the next pass then sees no time left and sets
        // timed_out. EINTR simply retries.
        if (ready <= 0) continue;
        for (int i = 0; i < 2; ++i) {
            if (pfds[i].fd < 0 || pfds[i].revents == 0) continue;
            const ssize_t n = ::read(pfds[i].fd, buffer, sizeof buffer);
            // End of file or a read error closes that stream. The loop ends once both output and
            // error are closed.
            if (n <= 0) {
                (i == 0 ? out : err).close_end(0);
                continue;
            }
            (i == 0 ? result.output : result.error_output)
                .append(buffer, static_cast<std::size_t>(n));
        }
        if (pfds[2].fd >= 0 && pfds[2].revents != 0) {
            const ssize_t n =
                ::write(in.fds[1], options.input.data() + written, options.input.size() - written);
            if (n > 0) written += static_cast<std::size_t>(n);
            // A failed write, such as EPIPE after the child closed its input (SIGPIPE is ignored
            // above), abandons the rest of the input.
            if (n < 0 || written == options.input.size()) in.close_end(1);
        }
    }
    in.close_end(1);
    int status = 0;
    // Closed output does not prove the child has exited, so it gets 2 s more to be reaped.
    // Otherwise it is killed and reaped, and exit_code stays -1.
    if (result.timed_out || !wait_exit(pid, Clock::now() + 2s, &status)) {
        result.timed_out = true;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        return result;
    }
    // A child ended by a signal reports -1.
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

}  // namespace ravlin::test
