// Private to the fake service: the state shared by its route files, and their helpers.
#pragma once

#include <httplib.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "tests/fake_service/fake_service.h"

namespace ravlin::fake_service {

std::string base64url(std::string_view bytes);
std::string random_hex(size_t bytes);
std::string hex(std::string_view bytes);  // lower-case
std::int64_t unix_now();
// The bearer token of the request's Authorization header, empty when there is none.
std::string bearer_of(const httplib::Request& req);

// The connection socket of a request (faults.cc).
int find_connection(int local_port, int remote_port);
// Shuts the request's connection down; `reset`: the peer gets a reset.
void drop_connection(const httplib::Request& req, int port, bool reset);

struct FakeService::Impl {
    Options options;
    httplib::Server server;
    std::thread thread;
    int port = 0;

    mutable std::mutex mutex;
    std::condition_variable wake;
    bool stopping = false;

    std::map<Endpoint, std::deque<Fault>> queued;
    std::map<Endpoint, Fault> always;
    std::vector<RecordedRequest> log;
    std::map<std::string, std::pair<std::string, std::string>> bridge_codes;
    std::set<std::string> refresh_tokens;
    std::map<std::string, MachineSession> machine_sessions;
    std::set<std::string> accepted_tokens;
    std::map<std::string, std::string> expected_files;
    std::map<std::string, UploadRecord> upload_records;
    std::map<std::string, std::string> signatures;  // key -> signature
    std::map<std::string, StoredObject> stored;
    std::vector<std::string> breaches;
    std::vector<std::string> secrets;
    std::string campaigns =
        R"([{"id":"7b0e4a52-9c1d-4f3e-8a6b-2d5c9e1f0a37","name":"Curse of the Fen","icon":"🐸"},{"id":"c2d4f6a8-1b3d-4e5f-8a7b-9c0d1e2f3a4b","name":"Night Market"}])";
    int counter = 0;

    std::set<Endpoint> open_gates;
    std::map<Endpoint, int> held_at_gate;

    // faults.cc
    std::optional<Fault> next_fault(Endpoint endpoint);
    // Holds the request for `duration` (bounded by max_stall), until the service stops, until
    // the gate of `gate` opens (when given), or until its client hangs up. True when the client
    // hung up first.
    // `drain`: discard what arrives meanwhile (only for a connection that is dropped after), so
    // that a client's close queued behind an unread upload still gets through.
    bool hold(const httplib::Request& req, std::chrono::milliseconds duration,
              std::optional<Endpoint> gate = std::nullopt, bool drain = false);
    // A Gate fault: holds the request until the endpoint's gate opens. True when the client
    // hung up first.
    bool wait_at_gate(Endpoint endpoint, const httplib::Request& req);
    // Runs the scripted fault, if any, around the normal answer `normal`. Returns after the
    // response is set (or the connection dropped).
    void answer(Endpoint endpoint, const httplib::Request& req, httplib::Response& res,
                const std::function<void()>& normal);

    // service.cc
    static RecordedRequest record_of(Endpoint endpoint, const httplib::Request& req);
    // Records the request; returns its index in `log`.
    size_t push(RecordedRequest record);
    void mark_hung_up(size_t index);
    void breach(std::string text);
    std::string issue(std::string secret);
    std::string new_access_token();
    static void reply(httplib::Response& res, int status, const std::string& body);
    bool authorised(const httplib::Request& req);
    void routes();

    void auth_routes();     // auth_routes.cc: the workers and auth services
    void upload_routes();   // upload_routes.cc: the upload service and the storage
    void control_routes();  // control_routes.cc: "/_fake/" for the program

    // upload_routes.cc
    void presign(const httplib::Request& req, httplib::Response& res);
    void complete(const httplib::Request& req, httplib::Response& res);
    void store(const httplib::Request& req, httplib::Response& res,
               const httplib::ContentReader& reader);
};

}  // namespace ravlin::fake_service
