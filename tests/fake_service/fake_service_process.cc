/*
 * Starts the fake service program as a child whose standard input is a pipe, takes its port from
 * the first line it prints, and sends single bounded HTTP requests to it on 127.0.0.1. start()
 * must succeed before get() or post() are used, since both rely on the port it parsed. Each
 * request builds its own client, so calls share no connection state.
 */
#include "tests/fake_service/fake_service_process.h"

#include <httplib.h>

namespace ravlin::fake_service {

namespace {

// Connecting, reading and writing are each capped at 10 s, so a request to a stuck program ends
// with no answer instead of waiting forever.
void bound(httplib::Client& client) {
    client.set_connection_timeout(std::chrono::seconds(10));
    client.set_read_timeout(std::chrono::seconds(10));
    client.set_write_timeout(std::chrono::seconds(10));
}

// A failed or timed-out request gives the default Reply, whose status 0 marks that no answer came.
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
    // --exit-on-stdin-close comes first, so the program also ends whenever its input pipe closes.
    std::vector<std::string> argv{program, "--exit-on-stdin-close"};
    argv.insert(argv.end(), args.begin(), args.end());
    // The constructor is private, so make_unique cannot reach it here.
    std::unique_ptr<ServiceProcess> process(new ServiceProcess);
    process->m_child = std::make_unique<test::Child>(argv, test::ChildOptions{.pipe_input = true});
    if (!process->m_child->started()) {
        return std::unexpected(process->m_child->error());
    }
    // The first line is "port <n>".
    const auto line = process->m_child->read_line(timeout);
    if (!line) {
        return std::unexpected(program + (process->m_child->exited()
                                              ? ": ended before printing its port"
                                              : ": no port line within the time-out"));
    }
    // The number after "port " is parsed with atoi: "port 41234" gives 41234, while "port abc"
    // gives 0 and is rejected below with any other first line.
    const bool port_line = line->starts_with("port ");
    if (port_line) process->m_port = std::atoi(line->c_str() + 5);
    if (!port_line || process->m_port <= 0) {
        return std::unexpected(program + ": unexpected first line: " + *line);
    }
    return process;
}

// The child's destructor closes its input (the program then exits), else SIGTERM and SIGKILL.
ServiceProcess::~ServiceProcess() = default;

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
