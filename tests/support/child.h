// A long-running child of a test: spawned with its own argv and environment, its standard streams
// on pipes where asked, lines read with time-outs, waited for with a time-out, stopped with SIGTERM
// and then SIGKILL. The destructor stops and reaps a child still running.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ravlin::test {

struct ChildOptions {
    // "NAME=value" entries added to (or replacing in) the test's own environment; names in `drop`
    // are removed from it.
    std::vector<std::string> environment{};
    std::vector<std::string> drop{};
    // Which standard streams go to pipes. A stream that is not piped is inherited, except that
    // `quiet` puts every unpiped one on /dev/null.
    bool pipe_input = false;
    bool pipe_output = true;
    bool pipe_error = false;
    bool quiet = false;
    // Gives the child a process group of its own; signals then go to the whole group.
    bool process_group = false;
    // Folder the child starts in; empty keeps the test's.
    std::filesystem::path working_dir{};
};

class Child {
  public:
    // argv[0] is looked up in PATH when it holds no "/".
    explicit Child(const std::vector<std::string>& argv, const ChildOptions& options = {});
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    [[nodiscard]] bool started() const { return m_pid > 0; }
    [[nodiscard]] pid_t pid() const { return m_pid; }
    // Why the child could not be started (empty when it was).
    [[nodiscard]] const std::string& error() const { return m_error; }

    // The test's ends of the pipes (-1 when not piped or closed). A caller that reads them itself
    // does not mix that with read_line on the same stream.
    [[nodiscard]] int input_fd() const { return m_in; }
    [[nodiscard]] int output_fd() const { return m_out; }
    [[nodiscard]] int error_fd() const { return m_err; }

    // Writes all of `bytes` to its input; false when the input is closed or the write failed.
    bool write(std::string_view bytes);
    void close_input();

    // The next line of its standard output (or standard error) without the "\n"; nullopt at the
    // end of the stream or after the time-out. A last line without "\n" is returned at the end.
    std::optional<std::string> read_line(
        std::chrono::milliseconds timeout = std::chrono::seconds(10));
    std::optional<std::string> read_error_line(
        std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Every remaining line of its standard output, until it closes it or a read times out.
    std::vector<std::string> read_all(std::chrono::milliseconds timeout = std::chrono::seconds(10));

    // Sends `signal` (to the group with `process_group`); false when it has already been reaped.
    bool signal(int signal);
    // Reaps it when it ends within `timeout`: the raw wait status, or nullopt while still running.
    std::optional<int> wait_for(std::chrono::milliseconds timeout);
    // Its exit code (or -signal) when it ends within `timeout`; nullopt while still running.
    std::optional<int> wait_exit_code(std::chrono::milliseconds timeout);
    // Waits without a time bound; the raw wait status.
    int wait();
    // SIGTERM, then SIGKILL when it has not ended after `grace`; reaps it. The raw wait status.
    int stop(std::chrono::milliseconds grace = std::chrono::seconds(5));
    // SIGKILL and reap at once.
    int kill();
    // Reaped already, or ended now.
    [[nodiscard]] bool exited();
    // The raw status once reaped.
    [[nodiscard]] std::optional<int> status() const { return m_status; }
    // Its exit code, or -signal when a signal ended it; waits for it first.
    int exit_code();
    static int exit_code_of(int status);

  private:
    static std::optional<std::string> read_line_from(int& fd, std::string& buffer,
                                                     std::chrono::milliseconds timeout);
    void leftover_group();

    pid_t m_pid = -1;
    bool m_group = false;
    int m_in = -1;
    int m_out = -1;
    int m_err = -1;
    std::string m_out_buffer;
    std::string m_err_buffer;
    std::optional<int> m_status;
    std::string m_error;
};

}  // namespace ravlin::test
