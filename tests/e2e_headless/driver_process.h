// The headless driver as a child of a test: invoke lines in on its standard input, its standard
// output and standard error collected line by line (standard error is also echoed to the test's,
// so a failing test shows the driver's log). The destructor closes its input and waits
// (bounded) for it to end, then kills it.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "tests/support/child.h"

namespace ravlin::test {

class DriverProcess {
  public:
    // `environment`: "NAME=value" entries added to the test's own.
    DriverProcess(const std::filesystem::path& data_dir, const std::string& origin,
                  const std::vector<std::string>& environment = {})
        : m_child(arguments(data_dir, origin), ChildOptions{.environment = environment,
                                                            .pipe_input = true,
                                                            .pipe_output = true,
                                                            .pipe_error = true}) {
        m_out_reader = std::thread([this] { read_lines(m_child.output_fd(), m_lines, false); });
        m_err_reader = std::thread([this] { read_lines(m_child.error_fd(), m_err_lines, true); });
    }
    ~DriverProcess() {
        m_child.close_input();
        if (!m_child.wait_for(std::chrono::seconds(10))) m_child.kill();
        join_readers();
    }
    DriverProcess(const DriverProcess&) = delete;
    DriverProcess& operator=(const DriverProcess&) = delete;

    [[nodiscard]] bool running() const { return m_child.started() && !m_child.status(); }
    void kill9() { m_child.kill(); }
    // Ends its input; it then answers what is due and exits. True when it exited 0 in `timeout`.
    bool finish(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        m_child.close_input();
        const auto status = m_child.wait_for(timeout);
        if (status) join_readers();
        return status && Child::exit_code_of(*status) == 0;
    }

    // Waits for it to end by itself (a fault inside it): the raw wait status, or nullopt while it
    // still runs after `timeout`.
    std::optional<int> wait_for_exit(std::chrono::milliseconds timeout) {
        const auto status = m_child.wait_for(timeout);
        if (status) join_readers();
        return status;
    }

    // Writes `bytes` to its input as they are.
    void send_raw(const std::string& bytes) { m_child.write(bytes); }
    // Sends it `signal` with its input still open. True when it then exited 0 in `timeout`.
    bool finish_by_signal(int signal,
                          std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        if (!m_child.signal(signal)) return false;
        const auto status = m_child.wait_for(timeout);
        if (!status) return false;
        m_child.close_input();
        join_readers();
        return Child::exit_code_of(*status) == 0;
    }
    // Sends one invoke and returns its id.
    int send(const std::string& cmd, const std::string& args = "{}") {
        const int id = ++m_next_id;
        const std::string line =
            R"({"id":)" + std::to_string(id) + R"(,"cmd":")" + cmd + R"(","args":)" + args + "}\n";
        m_child.write(line);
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
            return std::ranges::any_of(
                m_lines, [&](const std::string& l) { return l.find(needle) != std::string::npos; });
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
    static std::vector<std::string> arguments(const std::filesystem::path& data_dir,
                                              const std::string& origin) {
        std::vector<std::string> args = {RAVLIN_HEADLESS_DRIVER, "--data-dir", data_dir.string()};
        if (!origin.empty()) {
            args.emplace_back("--service-origin");
            args.push_back(origin);
        }
        return args;
    }
    void join_readers() {
        if (m_out_reader.joinable()) m_out_reader.join();
        if (m_err_reader.joinable()) m_err_reader.join();
    }
    void read_lines(int fd, std::vector<std::string>& into, bool echo) {
        if (fd < 0) return;
        std::string pending;
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n <= 0) break;
            if (echo) (void)!::write(STDERR_FILENO, buffer, static_cast<std::size_t>(n));
            pending.append(buffer, static_cast<std::size_t>(n));
            for (std::size_t at = 0; (at = pending.find('\n')) != std::string::npos;) {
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

    Child m_child;
    int m_next_id = 0;
    std::thread m_out_reader;
    std::thread m_err_reader;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_lines;
    std::vector<std::string> m_err_lines;
};

}  // namespace ravlin::test
