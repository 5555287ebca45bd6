#include "tests/fake_service/fake_service_process.h"

#include <fcntl.h>
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tests/support/program.h"

namespace ravlin::fake_service {

namespace {

using Clock = std::chrono::steady_clock;

void bound(httplib::Client& client) {
    client.set_connection_timeout(std::chrono::seconds(10));
    client.set_read_timeout(std::chrono::seconds(10));
    client.set_write_timeout(std::chrono::seconds(10));
}

ServiceProcess::Reply reply_of(const httplib::Result& result) {
    if (!result) {
        return {};
    }
    return {result->status, result->body};
}

}  // namespace

std::expected<std::unique_ptr<ServiceProcess>, std::string> ServiceProcess::start(
    const std::string& program, const std::vector<std::string>& args,
    std::chrono::milliseconds timeout) {
    std::vector<std::string> argv{program, "--exit-on-stdin-close"};
    argv.insert(argv.end(), args.begin(), args.end());
    const test::ExecArgs exec(argv, {});
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) {
        return std::unexpected(std::string("pipe: ") + std::strerror(errno));
    }
    if (::pipe2(out, O_CLOEXEC) != 0) {
        ::close(in[0]);
        ::close(in[1]);
        return std::unexpected(std::string("pipe: ") + std::strerror(errno));
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(in[0], STDIN_FILENO);
        ::dup2(out[1], STDOUT_FILENO);
        ::execve(exec.argv[0], exec.argv.data(), exec.envp.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    std::unique_ptr<ServiceProcess> process(new ServiceProcess);
    process->m_stdin = in[1];
    process->m_stdout = out[0];
    if (pid < 0) {
        return std::unexpected(std::string("fork: ") + std::strerror(errno));
    }
    process->m_pid = pid;

    // The first line is "port <n>".
    std::string line;
    const auto deadline = Clock::now() + timeout;
    while (line.find('\n') == std::string::npos) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd fd{process->m_stdout, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&fd, 1, static_cast<int>(left.count())) <= 0) {
            return std::unexpected(program + ": no port line within the time-out");
        }
        char buffer[64];
        const ssize_t n = ::read(process->m_stdout, buffer, sizeof buffer);
        if (n <= 0) {
            return std::unexpected(program + ": ended before printing its port");
        }
        line.append(buffer, static_cast<std::size_t>(n));
    }
    if (line.rfind("port ", 0) != 0 || (process->m_port = std::atoi(line.c_str() + 5)) <= 0) {
        return std::unexpected(program + ": unexpected first line: " + line);
    }
    return process;
}

ServiceProcess::~ServiceProcess() {
    if (m_pid > 0) {
        ::kill(m_pid, SIGTERM);
        if (!test::wait_exit(m_pid, Clock::now() + std::chrono::seconds(5))) {
            ::kill(m_pid, SIGKILL);
            test::wait_exit(m_pid, Clock::now() + std::chrono::seconds(5));
        }
    }
    if (m_stdin >= 0) {
        ::close(m_stdin);
    }
    if (m_stdout >= 0) {
        ::close(m_stdout);
    }
}

std::string ServiceProcess::base_url() const {
    return "http://127.0.0.1:" + std::to_string(m_port);
}

ServiceProcess::Reply ServiceProcess::get(const std::string& path) const {
    httplib::Client client("127.0.0.1", m_port);
    bound(client);
    return reply_of(client.Get(path));
}

ServiceProcess::Reply ServiceProcess::post(const std::string& path,
                                           const std::string& json_body) const {
    httplib::Client client("127.0.0.1", m_port);
    bound(client);
    return reply_of(client.Post(path, json_body, "application/json"));
}

}  // namespace ravlin::fake_service
