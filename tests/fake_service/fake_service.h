// A stand-in for the web service on 127.0.0.1: the workers service (bridge-code exchange, token
// refresh, campaign list), the auth service (machine-session resolve and revoke), the upload
// service (presigned URL, complete) and the object storage behind the presigned URLs, all on
// one port. Every request is recorded; each endpoint can be scripted to answer otherwise (a
// status and body, a delay, a hang that ends by itself, a closed connection, a reset mid-body, a
// gate the test opens). A held request ends early when its client hangs up, and that is recorded.
//
// Threads: the server answers on its own pool; every method is safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ravlin::fake_service {

enum class Endpoint { Exchange, Refresh, Resolve, Revoke, Presigned, Storage, Complete, Campaigns };

std::string_view to_string(Endpoint endpoint);
std::optional<Endpoint> endpoint_from_string(std::string_view text);

struct Fault {
    enum class Kind {
        Answer,        // answer with `status`/`body` (0/nullopt: the normal ones) after `delay`
        Hang,          // answer nothing for `delay`, then drop the connection
        Close,         // drop the connection without answering
        ResetMidBody,  // storage: reset while the upload is half read; others: cut the reply
        Gate,          // held (after it is recorded) until open_gate(); then answers as Answer does
    };
    Kind kind = Kind::Answer;
    int status = 0;
    std::optional<std::string> body;
    std::chrono::milliseconds delay{0};
    // The scripted answer's Content-Type; unset: "application/json".
    std::optional<std::string> content_type{};
};

struct RecordedRequest {
    Endpoint endpoint{};
    std::string method;
    std::string target;    // as sent (still percent-encoded)
    std::string path;      // decoded
    std::string path_arg;  // decoded machine-session id or storage key, when the path has one
    std::map<std::string, std::string> query;    // decoded
    std::map<std::string, std::string> headers;  // names lower-cased
    std::string body;                            // kept for everything but storage uploads
    std::uint64_t body_size = 0;
    std::uint64_t body_hash = 0;  // FNV-1a 64 of the body (storage uploads)
    bool completed_read = true;   // false when a fault cut the request body
    // The client closed the connection while a fault held the request (a stall, a hang or a
    // gate): proof that it gave up by itself rather than being dropped by the fake.
    bool client_hung_up = false;
};

struct MachineSession {
    std::string access_token;
    std::int64_t expires_at = 0;
    std::string email;
};

struct StoredObject {
    std::uint64_t size = 0;
    std::uint64_t hash = 0;
    std::string sha256;  // lower-case hex
    std::string bytes;   // only with Options::keep_object_bytes
};

struct UploadRecord {
    std::string upload_id;
    std::string filename;
    std::string campaign_id;
    std::string session_name;
    std::string key;
    std::uint64_t declared_size = 0;
    std::string presign_body;  // the presigned request body as sent
    bool stored = false;       // the object arrived whole
    bool completed = false;
    std::string note_id;
    std::string file_id;
};

struct Options {
    bool rotate_refresh_tokens = false;
    // Lifetime of the access tokens it hands out.
    std::chrono::seconds token_lifetime{3600};
    // Subject ("sub") of the access tokens it hands out.
    std::string user_id = "3f1c2a9e-5b7d-4e8f-9a0b-1c2d3e4f5a6b";
    // Upper bound of any hang or delay, so a test can never hang on the service.
    std::chrono::milliseconds max_stall{10'000};
    // Serve the "/_fake/" control endpoints (for the program).
    bool control_endpoints = false;
    // Keep the bytes of each stored object (served by "/_fake/stored/<upload_id>").
    bool keep_object_bytes = false;
};

class FakeService {
  public:
    // Binds 127.0.0.1 on a free port and starts answering. Nullptr when binding fails.
    static std::unique_ptr<FakeService> start(Options options = {});
    ~FakeService();
    FakeService(const FakeService&) = delete;
    FakeService& operator=(const FakeService&) = delete;

    [[nodiscard]] int port() const;
    [[nodiscard]] std::string base_url() const;  // "http://127.0.0.1:<port>"

    // Stops answering; wakes every stalled handler. Idempotent; the destructor calls it.
    void stop();

    // Scripted answers: each request to the endpoint takes the next queued fault; `times`
    // queues the same one several times. With the queue empty it answers normally.
    void script(Endpoint endpoint, const Fault& fault, int times = 1);
    // A fault for every request to the endpoint from now on (after the queue); nullopt clears.
    void script_always(Endpoint endpoint, std::optional<Fault> fault);
    // Releases every request held by a Gate fault of the endpoint; the gate stays open, so later
    // Gate faults of the endpoint pass at once.
    void open_gate(Endpoint endpoint);
    // Blocks until the latest request to the endpoint is marked `client_hung_up`, or `timeout`
    // passes (the mark follows the hang-up by a few milliseconds). True when it is.
    [[nodiscard]] bool wait_for_hang_up(Endpoint endpoint, std::chrono::milliseconds timeout) const;
    // Blocks until `count` requests are held at the endpoint's gate, or `timeout` passes. True
    // when they are.
    [[nodiscard]] bool wait_for_gate(Endpoint endpoint, int count,
                                     std::chrono::milliseconds timeout) const;

    // Seeds.
    void add_bridge_code(const std::string& code, const std::string& access_token,
                         const std::string& refresh_token);
    void add_refresh_token(const std::string& refresh_token);
    void add_machine_session(const std::string& id, const MachineSession& session);
    // Bearer tokens the upload endpoints accept; none added: any non-empty bearer is accepted.
    void accept_access_token(const std::string& token);
    // Storage checks the bytes uploaded for this filename ("session_<id>.mp3") against the file.
    void expect_file(const std::string& filename, const std::string& path);
    void set_campaigns(const std::string& data_json_array);

    // Observations.
    [[nodiscard]] std::vector<RecordedRequest> requests() const;
    [[nodiscard]] std::vector<RecordedRequest> requests(Endpoint endpoint) const;
    [[nodiscard]] int count(Endpoint endpoint) const;
    [[nodiscard]] std::vector<UploadRecord> uploads() const;
    [[nodiscard]] std::optional<UploadRecord> upload(const std::string& upload_id) const;
    [[nodiscard]] std::map<std::string, StoredObject> objects() const;
    [[nodiscard]] bool machine_session_exists(const std::string& id) const;
    // Contract breaches seen (an Authorization header on storage, bytes that differ from the
    // session file, a size that differs from the declared one, a bad signature, ...).
    [[nodiscard]] std::vector<std::string> violations() const;
    // Secrets it handed out (tokens, signatures), for tests that grep logs for them.
    [[nodiscard]] std::vector<std::string> issued_secrets() const;

    // A JWT-shaped token (unsigned) whose payload is {"exp":exp,"sub":sub}.
    static std::string make_access_token(const std::string& sub, std::int64_t exp);

    struct Impl;

  private:
    explicit FakeService(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};

std::uint64_t fnv1a(std::string_view bytes, std::uint64_t seed = 0xcbf29ce484222325ull);
// SHA-256 of the bytes, lower-case hex.
std::string sha256_hex(std::string_view bytes);

}  // namespace ravlin::fake_service
