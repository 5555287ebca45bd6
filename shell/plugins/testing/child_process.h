// Tests: a child program with its standard output on a pipe, read line by line with a time-out;
// killed and reaped by the destructor if still running.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

// posix_spawn takes the environment explicitly, so the child gets this process's own.
extern char** environ;

namespace ravlin::fw::plugins::testing {

class ChildProcess {
  public:
    explicit ChildProcess(const std::vector<std::string>& argv) {
        int pipe_fds[2];
        // Both ends start close-on-exec so neither leaks into the child; on failure m_pid stays -1
        // and started() is false.
        if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
            return;
        }
        std::vector<char*> args;
        for (const std::string& arg : argv) {
            args.push_back(const_cast<char*>(arg.c_str()));
        }
        args.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // dup2 gives a copy without close-on-exec, so the write end reaches the child only as its
        // standard output.
        posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
        if (posix_spawn(&m_pid, args[0], &actions, nullptr, args.data(), environ) != 0) {
            // When spawning fails the read end is still kept, and reading it sees end of output at
            // once because the write end closes next.
            m_pid = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        ::close(pipe_fds[1]);
        m_out = pipe_fds[0];
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess() {
        // A set m_status means the child was already reaped; a running child is killed and reaped
        // so no zombie outlives the test.
        if (m_pid > 0 && !m_status) {
            ::kill(m_pid, SIGKILL);
            wait();
        }
        if (m_out >= 0) {
            ::close(m_out);
        }
    }

    bool started() const { return m_pid > 0; }
    pid_t pid() const { return m_pid; }

    // The next line without its "\n"; nullopt at end of output or after the time-out.
    std::optional<std::string> read_line(
        std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            // A complete buffered line is returned before polling again; text after the last
            // newline stays buffered and is never returned if output ends there.
            if (auto end = m_buffer.find('\n'); end != std::string::npos) {
                std::string line = m_buffer.substr(0, end);
                m_buffer.erase(0, end + 1);
                return line;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd entry{m_out, POLLIN, 0};
            // The time left is recomputed on each pass, so the timeout bounds the whole call, not
            // one poll.
            if (left.count() <= 0 || ::poll(&entry, 1, static_cast<int>(left.count())) <= 0) {
                return std::nullopt;
            }
            char block[4096];
            ssize_t got = ::read(m_out, block, sizeof block);
            if (got <= 0) {
                return std::nullopt;
            }
            m_buffer.append(block, static_cast<std::size_t>(got));
        }
    }

    // All remaining output until the child closes it.
    std::vector<std::string> read_all(
        std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        std::vector<std::string> lines;
        // The timeout applies to each line, so a child that writes steadily can make this run
        // longer than it.
        while (auto line = read_line(timeout)) {
            lines.push_back(*line);
        }
        return lines;
    }

    // The raw wait status.
    int wait() {
        // The status is cached, so wait, exit_code and the destructor reap the child only once.
        if (!m_status) {
            int status = 0;
            ::waitpid(m_pid, &status, 0);
            m_status = status;
        }
        return *m_status;
    }
    // The exit code, or -signal when killed.
    int exit_code() {
        const int status = wait();
        // E.g. a child killed by SIGKILL gives -9, and exit(3) gives 3.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    }

  private:
    pid_t m_pid = -1;
    int m_out = -1;
    std::string m_buffer;
    std::optional<int> m_status;
};

}  // namespace ravlin::fw::plugins::testing
