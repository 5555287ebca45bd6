// The headless driver as a child of a test: invoke lines in on its standard input, its standard
// output and standard error collected line by line (standard error is also echoed to the test's,
// so a failing test shows the driver's log). The destructor closes its input and waits
// (bounded) for it to end, then kills it.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "tests/support/program.h"

namespace ravlin::test {

class DriverProcess {
  public:
    // `environment`: "NAME=value" entries added to the test's own.
    DriverProcess(const std::filesystem::path& data_dir, const std::string& origin,
                  const std::vector<std::string>& environment = {}) {
        std::vector<std::string> args = {RAVLIN_HEADLESS_DRIVER, "--data-dir", data_dir.string()};
        if (!origin.empty()) {
            args.push_back("--service-origin");
            args.push_back(origin);
        }
        const ExecArgs exec(args, environment);
        int in[2];
        int out[2];
        int err[2];
        if (::pipe2(in, O_CLOEXEC) != 0) return;
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
            ::close(in[0]);
            ::close(in[1]);
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
        if (posix_spawn(&m_pid, exec.argv[0], &actions, nullptr, exec.argv.data(),
                        exec.envp.data()) != 0)
            m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        ::close(err[1]);
        m_in = in[1];
        m_out = out[0];
        m_err = err[0];
        m_out_reader = std::thread([this] { read_lines(m_out, m_lines, false); });
        m_err_reader = std::thread([this] { read_lines(m_err, m_err_lines, true); });
    }
    ~DriverProcess() {
        close_input();
        if (m_pid > 0 &&
            !wait_exit(m_pid, std::chrono::steady_clock::now() + std::chrono::seconds(10))) {
            kill9();
        }
        m_pid = -1;
        if (m_out_reader.joinable()) m_out_reader.join();
        if (m_err_reader.joinable()) m_err_reader.join();
        if (m_out >= 0) ::close(m_out);
        if (m_err >= 0) ::close(m_err);
    }
    DriverProcess(const DriverProcess&) = delete;
    DriverProcess& operator=(const DriverProcess&) = delete;

    bool running() const { return m_pid > 0; }
    void kill9() {
        if (m_pid <= 0) return;
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
        m_pid = -1;
    }
    // Ends its input; it then answers what is due and exits. True when it exited 0 in `timeout`.
    bool finish(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        close_input();
        int status = 0;
        const bool ended =
            m_pid > 0 && wait_exit(m_pid, std::chrono::steady_clock::now() + timeout, &status);
        if (ended) m_pid = -1;
        if (ended && m_out_reader.joinable()) m_out_reader.join();
        if (ended && m_err_reader.joinable()) m_err_reader.join();
        return ended && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

    // Writes `bytes` to its input as they are.
    void send_raw(const std::string& bytes) {
        for (std::size_t at = 0; at < bytes.size();) {
            const ssize_t n = ::write(m_in, bytes.data() + at, bytes.size() - at);
            if (n <= 0) return;
            at += static_cast<std::size_t>(n);
        }
    }
    // Sends it `signal` with its input still open. True when it then exited 0 in `timeout`.
    bool finish_by_signal(int signal,
                          std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        if (m_pid <= 0 || ::kill(m_pid, signal) != 0) return false;
        int status = 0;
        const bool ended = wait_exit(m_pid, std::chrono::steady_clock::now() + timeout, &status);
        if (!ended) return false;
        m_pid = -1;
        close_input();
        if (m_out_reader.joinable()) m_out_reader.join();
        if (m_err_reader.joinable()) m_err_reader.join();
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    // Sends one invoke and returns its id.
    int send(const std::string& cmd, const std::string& args = "{}") {
        const int id = ++m_next_id;
        const std::string line =
            R"({"id":)" + std::to_string(id) + R"(,"cmd":")" + cmd + R"(","args":)" + args + "}\n";
        (void)!::write(m_in, line.data(), line.size());
        return id;
    }
    // Waits for the answer line of `id` (parsed; null after `timeout`).
    json::Value answer(int id, std::chrono::seconds timeout = std::chrono::seconds(30)) {
        std::unique_lock lock(m_mutex);
        json::Value found;
        m_changed.wait_for(lock, timeout, [&] {
            for (const auto& l : m_lines) {
                auto v = json::parse(l);
                if (v && v->is_object() && v->contains("id") && (*v)["id"] == id) {
                    found = *v;
                    return true;
                }
            }
            return false;
        });
        return found;
    }
    // Sends one invoke and waits for its answer.
    json::Value call(const std::string& cmd, const std::string& args = "{}",
                     std::chrono::seconds timeout = std::chrono::seconds(30)) {
        return answer(send(cmd, args), timeout);
    }
    // Waits for a line of standard output containing `needle`.
    bool wait_for(const std::string& needle,
                  std::chrono::seconds timeout = std::chrono::seconds(30)) {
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
    std::vector<std::string> error_lines() {
        std::lock_guard lock(m_mutex);
        return m_err_lines;
    }

  private:
    void close_input() {
        if (m_in >= 0) ::close(m_in);
        m_in = -1;
    }
    void read_lines(int fd, std::vector<std::string>& into, bool echo) {
        std::string pending;
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n <= 0) break;
            if (echo) (void)!::write(STDERR_FILENO, buffer, static_cast<std::size_t>(n));
            pending.append(buffer, static_cast<std::size_t>(n));
            for (std::size_t at; (at = pending.find('\n')) != std::string::npos;) {
                {
                    std::lock_guard lock(m_mutex);
                    into.push_back(pending.substr(0, at));
                }
                m_changed.notify_all();
                pending.erase(0, at + 1);
            }
        }
        if (!pending.empty()) {
            std::lock_guard lock(m_mutex);
            into.push_back(pending);  // a cut last line stays visible to the test
        }
        m_changed.notify_all();
    }

    pid_t m_pid = -1;
    int m_in = -1;
    int m_out = -1;
    int m_err = -1;
    int m_next_id = 0;
    std::thread m_out_reader;
    std::thread m_err_reader;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_lines;
    std::vector<std::string> m_err_lines;
};

}  // namespace ravlin::test
