// Runs a program for a test with a time bound: the test's own tools (pactl, ffmpeg, mpg123,
// sqlite3, secret-tool) or a child copy of a test program.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace ravlin::test {

struct ProgramResult {
    int exit_code = -1;        // -1 when killed by a signal, timed out or not started
    std::string output;        // standard output
    std::string error_output;  // standard error (or why the program could not be started)
    bool timed_out = false;
};

struct ProgramOptions {
    // "NAME=value" entries added to (or replacing in) the test's own environment.
    std::vector<std::string> environment{};
    // Written to the program's standard input, which is then closed; else /dev/null.
    std::string input{};
};

// Runs argv[0] (looked up in PATH) and waits at most `timeout`; a program still running then is
// killed (SIGKILL) and reaped, with `timed_out` set. Never throws.
ProgramResult run_program(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                          const ProgramOptions& options = {});

}  // namespace ravlin::test

// For launchers of long-running children (the PulseAudio daemon, D-Bus and keyring daemons).
namespace ravlin::test {

// argv and envp for exec, built before fork (nothing may allocate in the child). `environment`
// entries replace or add variables; names in `drop` are removed.
struct ExecArgs {
    ExecArgs(const std::vector<std::string>& args, const std::vector<std::string>& environment,
             const std::vector<std::string>& drop = {});
    std::vector<std::string> arg_storage;
    std::vector<char*> argv;
    std::vector<std::string> env_storage;
    std::vector<char*> envp;
};

// Reaps `pid` if it ends before `deadline`; false when it is still running then.
bool wait_exit(int pid, std::chrono::steady_clock::time_point deadline, int* status = nullptr);

}  // namespace ravlin::test
