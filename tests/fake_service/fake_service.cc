/*
 * Runs an in-process HTTP fake of the sign-in, campaign and upload services on a loopback port,
 * served by cpp-httplib on a thread of its own. All state lives in Impl behind one mutex: scripted
 * faults, the request log, credentials, upload records, stored objects, breaches and every secret
 * handed out. Each route except the storage PUT passes through answer, which logs the request,
 * takes the endpoint's next fault (queued ones first, then a standing one) and then fails, delays
 * or lets the normal handler reply. An upload runs presigned, then a signed PUT to /storage/ whose
 * bytes are only counted and hashed, then complete, which needs that PUT to have been stored.
 * Tests call start, seed and script through the public methods, read the log, uploads and breaches
 * back, and end with stop or the destructor.
 */
#include "tests/fake_service/fake_service.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <thread>

namespace ravlin::fake_service {

using nlohmann::json;

// FNV-1a over the bytes, starting from seed: each byte is XORed in and the result is multiplied by
// the 64-bit FNV prime, wrapping mod 2^64. Each step depends only on the running hash and the next
// byte, so hashing a body chunk by chunk, passing the previous result as seed, gives the same
// value as hashing it whole. store relies on this.
std::uint64_t fnv1a(std::string_view bytes, std::uint64_t seed) {
    std::uint64_t hash = seed;
    for (const char c : bytes) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 0x100000001b3ull;
    }
    return hash;
}

namespace {

// to_string reads the entry at an Endpoint's numeric value, and endpoint_from_string returns a
// name's position here, so a name and its enumerator are linked only through this order.
constexpr std::string_view kNames[] = {"exchange",  "refresh", "resolve",  "revoke",
                                       "presigned", "storage", "complete", "campaigns"};

// Base64url without padding. Every three bytes become four characters from the URL-safe alphabet,
// and a trailing one or two bytes become two or three characters. For example "M" (0x4D) gives v =
// 0x4D << 16, whose top two 6-bit groups are 19 and 16, so the output is "TQ" with no "==" after
// it.
std::string base64url(std::string_view bytes) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    size_t i = 0;
    // The condition i + 2 < size keeps the loop to whole triples; the leftover count of 0, 1 or 2
    // bytes is handled below.
    for (; i + 2 < bytes.size(); i += 3) {
        const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                           (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                           static_cast<unsigned char>(bytes[i + 2]);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    const size_t rest = bytes.size() - i;
    if (rest == 1) {
        const unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
    } else if (rest == 2) {
        const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                           (static_cast<unsigned char>(bytes[i + 1]) << 8);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
    }
    return out;
}

// Returns 2 * bytes lowercase hex characters, each byte drawn from one 64-bit engine seeded once
// per process. The static mutex serialises the engine because handler threads call this
// concurrently.
std::string random_hex(size_t bytes) {
    static std::mutex mutex;
    static std::mt19937_64 engine{std::random_device{}()};
    std::lock_guard lock(mutex);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < bytes; ++i) {
        const auto v = static_cast<unsigned>(engine() & 0xff);
        out += kHex[v >> 4];
        out += kHex[v & 15];
    }
    return out;
}

// Whole seconds since the epoch from the system clock, the base of every token expiry.
std::int64_t unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The connection socket of a request: the one whose local port is ours and whose peer is the
// request's remote port. httplib gives handlers no socket, and faults need one.
int find_connection(int local_port, int remote_port) {
    // Scans this process's own descriptors. "." and ".." parse to 0 and are skipped by the fd <= 2
    // check, along with the standard streams. Only IPv4 sockets with both a local and a peer
    // address are compared, and the first one whose ports match wins. A result of -1 means no
    // socket matched or /proc could not be read.
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) {
        return -1;
    }
    int found = -1;
    while (dirent* entry = readdir(dir)) {
        const int fd = std::atoi(entry->d_name);
        if (fd <= 2) {
            continue;
        }
        sockaddr_storage local{};
        sockaddr_storage peer{};
        socklen_t local_len = sizeof local;
        socklen_t peer_len = sizeof peer;
        // Descriptors that are not connected sockets fail one of these calls and are skipped.
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0 ||
            getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0 ||
            local.ss_family != AF_INET || peer.ss_family != AF_INET) {
            continue;
        }
        const auto* l = reinterpret_cast<sockaddr_in*>(&local);
        const auto* p = reinterpret_cast<sockaddr_in*>(&peer);
        if (ntohs(l->sin_port) == local_port && ntohs(p->sin_port) == remote_port) {
            found = fd;
            break;
        }
    }
    closedir(dir);
    return found;
}

// Shuts down the socket of the request while httplib still owns it; httplib closes the descriptor
// later. If no socket is found, the request simply finishes normally.
void drop_connection(const httplib::Request& req, int port, bool reset) {
    const int fd = find_connection(port, req.remote_port);
    if (fd < 0) {
        return;
    }
    if (reset) {
        // Abortive close once httplib closes its descriptor: the peer gets a reset.
        linger option{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &option, sizeof option);
    }
    // Shutting down both directions makes the client see end of stream without a response, and
    // later writes by httplib fail.
    shutdown(fd, SHUT_RDWR);
}

// Returns the text after a case-sensitive "Bearer " prefix. The result is empty when the header is
// missing or uses another scheme, and also when it is "Bearer " with nothing after it.
std::string bearer_of(const httplib::Request& req) {
    const auto value = req.get_header_value("Authorization");
    if (value.rfind("Bearer ", 0) != 0) {
        return {};
    }
    return value.substr(7);
}

}  // namespace

std::string_view to_string(Endpoint endpoint) { return kNames[static_cast<int>(endpoint)]; }

// Linear search over the eight names, requiring an exact, case-sensitive match.
std::optional<Endpoint> endpoint_from_string(std::string_view text) {
    for (size_t i = 0; i < std::size(kNames); ++i) {
        if (kNames[i] == text) {
            return static_cast<Endpoint>(i);
        }
    }
    return std::nullopt;
}

// The service's whole state and its handlers. Route lambdas capture this Impl's address, and the
// public FakeService methods reach the same fields under the same mutex.
struct FakeService::Impl {
    Options options;
    httplib::Server server;
    std::thread thread;
    int port = 0;

    // Guards every field declared after it. stopping and wake also let stall end early when the
    // service shuts down.
    mutable std::mutex mutex;
    std::condition_variable wake;
    bool stopping = false;

    // A per-endpoint FIFO of one-shot faults, each consumed by one request. The always map holds a
    // standing fault that is used only while that endpoint's queue is empty.
    std::map<Endpoint, std::deque<Fault>> queued;
    std::map<Endpoint, Fault> always;
    std::vector<RecordedRequest> log;
    // Maps a code to its (access token, refresh token) pair; the entry is removed when the code is
    // exchanged.
    std::map<std::string, std::pair<std::string, std::string>> bridge_codes;
    std::set<std::string> refresh_tokens;
    std::map<std::string, MachineSession> machine_sessions;
    // While empty, any bearer token is authorised. Once one token is accepted, only listed tokens
    // pass.
    std::set<std::string> accepted_tokens;
    // Maps a filename to a local path whose bytes a stored upload of that name is compared
    // against.
    std::map<std::string, std::string> expected_files;
    std::map<std::string, UploadRecord> upload_records;
    std::map<std::string, std::string> signatures;  // key -> signature
    std::map<std::string, StoredObject> stored;
    // Protocol violations recorded by store, read back through violations().
    std::vector<std::string> breaches;
    // Every access token, rotated refresh token and upload signature handed out, returned by
    // issued_secrets().
    std::vector<std::string> secrets;
    std::string campaigns =
        R"([{"id":"7b0e4a52-9c1d-4f3e-8a6b-2d5c9e1f0a37","name":"Curse of the Fen","icon":"🐸"},{"id":"c2d4f6a8-1b3d-4e5f-8a7b-9c0d1e2f3a4b","name":"Night Market"}])";
    // Shared by upload ids and note/file ids, so numbers are unique across both but not
    // consecutive within either.
    int counter = 0;

    // Queued faults come first and are consumed. A standing fault is returned on every call
    // without being removed. operator[] creates an empty queue for an endpoint seen for the first
    // time.
    std::optional<Fault> next_fault(Endpoint endpoint) {
        std::lock_guard lock(mutex);
        auto& queue = queued[endpoint];
        if (!queue.empty()) {
            Fault fault = queue.front();
            queue.pop_front();
            return fault;
        }
        if (auto it = always.find(endpoint); it != always.end()) {
            return it->second;
        }
        return std::nullopt;
    }

    // Waits for `duration` (bounded by max_stall) or until the service stops.
    void stall(std::chrono::milliseconds duration) {
        std::unique_lock lock(mutex);
        // The predicate keeps waiting through spurious wakeups and lets stop() cut a stall short,
        // while max_stall caps a long scripted delay.
        wake.wait_for(lock, std::min(duration, options.max_stall), [&] { return stopping; });
    }

    // Snapshots a request for the log. path_arg is the first regex group of a pattern route, and
    // query parameters are copied. Header names are lowercased so lookups do not depend on the
    // client's casing. The body is kept along with its size and FNV-1a hash.
    RecordedRequest record_of(Endpoint endpoint, const httplib::Request& req) {
        RecordedRequest record;
        record.endpoint = endpoint;
        record.method = req.method;
        record.target = req.target;
        record.path = req.path;
        if (req.matches.size() > 1) {
            record.path_arg = req.matches[1];
        }
        for (const auto& [name, value] : req.params) {
            record.query[name] = value;
        }
        for (const auto& [name, value] : req.headers) {
            std::string lower = name;
            for (auto& c : lower) {
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            }
            record.headers[lower] = value;
        }
        record.body = req.body;
        record.body_size = req.body.size();
        record.body_hash = fnv1a(req.body);
        return record;
    }

    void push(RecordedRequest record) {
        std::lock_guard lock(mutex);
        log.push_back(std::move(record));
    }

    void breach(std::string text) {
        std::lock_guard lock(mutex);
        breaches.push_back(std::move(text));
    }

    // Records the secret before returning it, so issued_secrets() includes it. The caller must not
    // hold mutex when calling this.
    std::string issue(std::string secret) {
        std::lock_guard lock(mutex);
        secrets.push_back(secret);
        return secret;
    }

    // Mints a token for options.user_id that expires token_lifetime from now. It takes mutex via
    // issue, so callers release their own lock first, as the refresh and resolve routes do.
    std::string new_access_token() {
        return issue(
            make_access_token(options.user_id, unix_now() + options.token_lifetime.count()));
    }

    // Sets the status and body, always typed application/json.
    static void reply(httplib::Response& res, int status, const std::string& body) {
        res.status = status;
        res.set_content(body, "application/json");
    }

    // Runs the scripted fault, if any, around the normal answer `normal`. Returns after the
    // response is set (or the connection dropped).
    template <typename Normal>
    void answer(Endpoint endpoint, const httplib::Request& req, httplib::Response& res,
                Normal normal) {
        // The request is logged before any fault is applied, so closed, hung and overridden
        // requests still appear in the log.
        push(record_of(endpoint, req));
        const auto fault = next_fault(endpoint);
        // Close drops the connection at once, before the handler runs, so the request leaves the
        // service's state unchanged.
        if (fault && fault->kind == Fault::Kind::Close) {
            drop_connection(req, port, false);
            return;
        }
        // Hang holds the connection for the delay (capped by max_stall and cut short by stop) and
        // then drops it with no response.
        if (fault && fault->kind == Fault::Kind::Hang) {
            stall(fault->delay);
            drop_connection(req, port, false);
            return;
        }
        // Any other fault kind that carries a delay waits first and then continues.
        if (fault && fault->delay.count() > 0) {
            stall(fault->delay);
        }
        // An Answer fault replaces the normal reply only when it sets a status or a body; status 0
        // means 200, and a missing body gets a generic error. The normal handler then never runs,
        // so no state changes.
        if (fault && fault->kind == Fault::Kind::Answer && (fault->status != 0 || fault->body)) {
            const int status = fault->status != 0 ? fault->status : 200;
            reply(res, status, fault->body.value_or(R"({"error":"scripted failure"})"));
            return;
        }
        normal();
        // ResetMidBody lets the normal handler change state and build its reply, then sends only
        // half of that reply.
        if (fault && fault->kind == Fault::Kind::ResetMidBody) {
            // An empty body is replaced by 64 spaces so there is something to cut; 32 of them are
            // then sent.
            auto body =
                std::make_shared<std::string>(res.body.empty() ? std::string(64, ' ') : res.body);
            const int status = res.status;
            res.body.clear();
            res.status = status;
            // The provider announces the full length but writes size / 2 bytes on its first call
            // and fails the next call, so the client sees a truncated response. For a 100-byte
            // body, 50 bytes arrive before the connection ends.
            res.set_content_provider(body->size(), "application/json",
                                     [body](size_t offset, size_t, httplib::DataSink& sink) {
                                         if (offset == 0) {
                                             sink.write(body->data(), body->size() / 2);
                                             return true;
                                         }
                                         return false;
                                     });
        }
    }

    // Requires a non-empty bearer token, then accepts it if no tokens were seeded or if it is one
    // of the seeded tokens.
    bool authorised(const httplib::Request& req) {
        const auto token = bearer_of(req);
        if (token.empty()) {
            return false;
        }
        std::lock_guard lock(mutex);
        return accepted_tokens.empty() || accepted_tokens.contains(token);
    }

    // Registers every service route; the control routes are added only when
    // options.control_endpoints is set. start calls this before binding the port.
    void routes() {
        server.Get("/api/auth/exchange", [this](const httplib::Request& req,
                                                httplib::Response& res) {
            answer(Endpoint::Exchange, req, res, [&] {
                const auto code = req.get_param_value("code");
                std::unique_lock lock(mutex);
                auto it = bridge_codes.find(code);
                if (it == bridge_codes.end()) {
                    lock.unlock();
                    reply(res, 401, R"({"error":"invalid or used code"})");
                    return;
                }
                const auto [access, refresh] = it->second;
                // Single-use: the code is erased so a repeat exchange gets 401, and its refresh
                // token becomes valid at the refresh route.
                bridge_codes.erase(it);
                refresh_tokens.insert(refresh);
                lock.unlock();
                reply(res, 200, json{{"accessToken", access}, {"refreshToken", refresh}}.dump());
            });
        });

        server.Post(
            "/api/auth/refresh", [this](const httplib::Request& req, httplib::Response& res) {
                answer(Endpoint::Refresh, req, res, [&] {
                    auto body = json::parse(req.body, nullptr, false);
                    // Requires a string refreshToken and a Content-Type of exactly
                    // "application/json"; anything else gets 400.
                    if (!body.is_object() || !body.contains("refreshToken") ||
                        !body["refreshToken"].is_string() ||
                        req.get_header_value("Content-Type") != "application/json") {
                        reply(res, 400, R"({"error":"bad request"})");
                        return;
                    }
                    const std::string token = body["refreshToken"];
                    std::unique_lock lock(mutex);
                    if (!refresh_tokens.contains(token)) {
                        lock.unlock();
                        reply(res, 401, R"({"error":"invalid refresh token"})");
                        return;
                    }
                    std::string next = token;
                    // With rotation on, the old token is revoked and replaced by "rt-" plus 32 hex
                    // characters, which is also logged as a secret. Otherwise the same token is
                    // returned.
                    if (options.rotate_refresh_tokens) {
                        refresh_tokens.erase(token);
                        next = "rt-" + random_hex(16);
                        refresh_tokens.insert(next);
                        secrets.push_back(next);
                    }
                    // Unlocked before new_access_token, which takes the same non-recursive mutex.
                    lock.unlock();
                    const auto access = new_access_token();
                    reply(res, 200,
                          json{{"session",
                                {{"accessToken", access},
                                 {"refreshToken", next},
                                 {"expiresAt", unix_now() + options.token_lifetime.count()}}}}
                              .dump());
                });
            });

        server.Get(R"(/session/machine/(.+))", [this](const httplib::Request& req,
                                                      httplib::Response& res) {
            answer(Endpoint::Resolve, req, res, [&] {
                const std::string id = req.matches[1];
                std::unique_lock lock(mutex);
                auto it = machine_sessions.find(id);
                if (it == machine_sessions.end()) {
                    lock.unlock();
                    reply(res, 404, R"({"success":false,"error":"Machine session not found"})");
                    return;
                }
                MachineSession session = it->second;
                lock.unlock();
                // A session seeded without a token gets a new one minted per resolve. Only the
                // local copy changes, so the next resolve mints again.
                if (session.access_token.empty()) {
                    session.access_token = new_access_token();
                    session.expires_at = unix_now() + options.token_lifetime.count();
                }
                reply(res, 200,
                      json{{"success", true},
                           {"access_token", session.access_token},
                           {"expires_at", session.expires_at},
                           {"user", {{"email", session.email}}}}
                          .dump());
            });
        });

        server.Delete(R"(/session/machine/(.+))",
                      [this](const httplib::Request& req, httplib::Response& res) {
                          answer(Endpoint::Revoke, req, res, [&] {
                              const std::string id = req.matches[1];
                              std::unique_lock lock(mutex);
                              // erase returns the number removed, so an unknown or already revoked
                              // id gives 404.
                              const bool existed = machine_sessions.erase(id) > 0;
                              lock.unlock();
                              reply(res, existed ? 200 : 404,
                                    existed ? R"({"success":true})" : R"({"success":false})");
                          });
                      });

        server.Get("/api/campaigns", [this](const httplib::Request& req, httplib::Response& res) {
            answer(Endpoint::Campaigns, req, res, [&] {
                if (!authorised(req)) {
                    reply(res, 401, R"({"success":false,"error":"Unauthorized"})");
                    return;
                }
                std::lock_guard lock(mutex);
                // campaigns is inserted as raw JSON text, so it must hold a valid array.
                reply(res, 200, R"({"success":true,"data":)" + campaigns + "}");
            });
        });

        server.Post("/upload/presigned",
                    [this](const httplib::Request& req, httplib::Response& res) {
                        // Presigned and complete go through answer, so faults can be scripted for
                        // them just as for the auth routes.
                        answer(Endpoint::Presigned, req, res, [&] { presign(req, res); });
                    });

        server.Post("/upload/complete",
                    [this](const httplib::Request& req, httplib::Response& res) {
                        answer(Endpoint::Complete, req, res, [&] { complete(req, res); });
                    });

        // The storage PUT takes a ContentReader, so its body is streamed to store instead of
        // buffered. It bypasses answer: store logs the request and applies faults itself, because
        // a reset has to happen while the body is still being read.
        server.Put(R"(/storage/(.+))",
                   [this](const httplib::Request& req, httplib::Response& res,
                          const httplib::ContentReader& reader) { store(req, res, reader); });

        if (options.control_endpoints) {
            control_routes();
        }
    }

    // Requires auth, then a string filename, an unsigned fileSize, a string campaignId and a
    // contentType of "audio/mpeg". sessionName inside processingConfig.options is optional.
    void presign(const httplib::Request& req, httplib::Response& res) {
        if (!authorised(req)) {
            reply(res, 401, R"({"error":"Unauthorized"})");
            return;
        }
        auto body = json::parse(req.body, nullptr, false);
        if (!body.is_object() || !body.contains("filename") || !body["filename"].is_string() ||
            !body.contains("fileSize") || !body["fileSize"].is_number_unsigned() ||
            !body.contains("campaignId") || !body["campaignId"].is_string() ||
            body.value("contentType", "") != "audio/mpeg") {
            reply(res, 400, R"({"error":"bad presigned request"})");
            return;
        }
        UploadRecord record;
        record.filename = body["filename"];
        record.campaign_id = body["campaignId"];
        record.declared_size = body["fileSize"];
        record.presign_body = req.body;
        // A missing or mistyped sessionName leaves session_name empty instead of failing the
        // request.
        if (body.contains("processingConfig") && body["processingConfig"].is_object()) {
            const auto& options_value = body["processingConfig"].value("options", json::object());
            if (options_value.is_object() && options_value.contains("sessionName") &&
                options_value["sessionName"].is_string()) {
                record.session_name = options_value["sessionName"];
            }
        }
        std::unique_lock lock(mutex);
        // counter is bumped under the lock, so concurrent presigns get distinct numbers. With n =
        // 3 and filename "a.mp3", the key is "recordings/3/a.mp3" and the id is "upload-3-"
        // followed by 8 hex characters.
        const int n = ++counter;
        record.upload_id = "upload-" + std::to_string(n) + "-" + random_hex(4);
        record.key = "recordings/" + std::to_string(n) + "/" + record.filename;
        // The signature is 32 hex characters tied to this key, and store rejects any PUT whose
        // X-Amz-Signature differs.
        const std::string signature = random_hex(16);
        signatures[record.key] = signature;
        secrets.push_back(signature);
        upload_records[record.upload_id] = record;
        lock.unlock();
        // The URL points back at this service's own /storage/ route. X-Amz-Expires is fixed text
        // that store never checks.
        const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/storage/" +
                                record.key + "?X-Amz-Expires=3600&X-Amz-Signature=" + signature;
        reply(res, 200,
              json{{"uploadId", record.upload_id}, {"presignedUrl", url}, {"expiresIn", 3600}}
                  .dump());
    }

    // Completes only an upload whose PUT was stored; an unknown id or one not yet stored gets 404.
    void complete(const httplib::Request& req, httplib::Response& res) {
        if (!authorised(req)) {
            reply(res, 401, R"({"error":"Unauthorized"})");
            return;
        }
        auto body = json::parse(req.body, nullptr, false);
        if (!body.is_object() || !body.contains("uploadId") || !body["uploadId"].is_string()) {
            reply(res, 400, R"({"error":"bad complete request"})");
            return;
        }
        const std::string id = body["uploadId"];
        std::unique_lock lock(mutex);
        auto it = upload_records.find(id);
        if (it == upload_records.end() || !it->second.stored) {
            lock.unlock();
            reply(res, 404, R"({"error":"upload not found"})");
            return;
        }
        UploadRecord& record = it->second;
        if (!record.completed) {
            // Idempotent per upload id: the first call makes the note, repeats return it.
            record.completed = true;
            // The note and the file share one counter value: if counter was 5, both take 6, giving
            // note-6 and file-6.
            record.note_id = "note-" + std::to_string(++counter);
            record.file_id = "file-" + std::to_string(counter);
        }
        const json out{{"success", true},
                       {"fileId", record.file_id},
                       {"status", "uploaded"},
                       {"r2Key", record.key},
                       {"processingStatus", "queued"},
                       {"sessionNote", {{"id", record.note_id}, {"name", record.session_name}}}};
        lock.unlock();
        reply(res, 200, out.dump());
    }

    // Handles the PUT to a presigned URL. Faults are applied here directly, and the body is
    // streamed through FNV-1a without being kept. Then the signature and headers are checked,
    // violations are recorded, and the object is stored under its key.
    void store(const httplib::Request& req, httplib::Response& res,
               const httplib::ContentReader& reader) {
        RecordedRequest record = record_of(Endpoint::Storage, req);
        const auto fault = next_fault(Endpoint::Storage);
        const std::string key = record.path_arg;
        std::uint64_t expected_length = 0;
        // Without a Content-Length the expected length is 0, so completed_read is true only for an
        // empty body.
        if (req.has_header("Content-Length")) {
            expected_length = std::stoull(req.get_header_value("Content-Length"));
        }
        // Close and Hang drop the connection before the body is read; the request is still logged.
        if (fault && fault->kind == Fault::Kind::Close) {
            push(record);
            drop_connection(req, port, false);
            return;
        }
        if (fault && fault->kind == Fault::Kind::Hang) {
            push(record);
            stall(fault->delay);
            drop_connection(req, port, false);
            return;
        }
        std::uint64_t hash = 0xcbf29ce484222325ull;
        std::uint64_t size = 0;
        const bool reset = fault && fault->kind == Fault::Kind::ResetMidBody;
        // A reset cuts at half the declared length, at least 1 byte, so a Content-Length of 1000
        // gives a cut at 500. Reading stops after the first chunk that brings size to the cut or
        // beyond, so size may overshoot the cut by part of a chunk.
        const std::uint64_t cut = reset ? std::max<std::uint64_t>(1, expected_length / 2) : 0;
        reader([&](const char* data, size_t length) {
            hash = fnv1a(std::string_view(data, length), hash);
            size += length;
            // Returning false stops httplib from reading any further.
            return !(reset && size >= cut);
        });
        // For storage requests the log keeps only the size and hash, not the uploaded bytes.
        record.body.clear();
        record.body_size = size;
        record.body_hash = hash;
        // True when exactly the declared length arrived; false after a reset cut or a short body.
        record.completed_read = size == expected_length;
        push(record);
        if (reset) {
            // Abortive close: the client's upload ends with a reset, and nothing is stored.
            drop_connection(req, port, true);
            return;
        }
        if (fault && fault->delay.count() > 0) {
            stall(fault->delay);
        }
        // A scripted status or body answers here, after the body was read, and nothing is stored.
        // Status 0 means 200, and a missing body sends an empty one.
        if (fault && (fault->status != 0 || fault->body)) {
            reply(res, fault->status != 0 ? fault->status : 200, fault->body.value_or(""));
            return;
        }

        std::unique_lock lock(mutex);
        auto sig = signatures.find(key);
        // A key that was never presigned and a wrong signature both count as breaches and get 403.
        if (sig == signatures.end() || req.get_param_value("X-Amz-Signature") != sig->second) {
            breaches.push_back("storage: bad signature for " + key);
            lock.unlock();
            reply(res, 403, "<Error>SignatureDoesNotMatch</Error>");
            return;
        }
        // A presigned PUT must carry no Authorization header. Sending one is a breach and gets
        // 400, even with a valid signature.
        if (req.has_header("Authorization")) {
            breaches.push_back("storage: Authorization header sent");
            lock.unlock();
            reply(res, 400, "<Error>InvalidArgument</Error>");
            return;
        }
        // The upload is found by its key; a valid signature means presign created a record for
        // that key.
        UploadRecord* upload = nullptr;
        for (auto& [id, candidate] : upload_records) {
            if (candidate.key == key) {
                upload = &candidate;
            }
        }
        // A size that differs from the declared fileSize is recorded as a breach, but the object
        // is still stored.
        if (upload != nullptr && upload->declared_size != size) {
            breaches.push_back("storage: " + std::to_string(size) + " bytes, declared " +
                               std::to_string(upload->declared_size));
        }
        if (upload != nullptr) {
            // When a test named a local file for this filename, the received size and hash are
            // compared with that file's. A file that cannot be opened reads as empty.
            if (auto it = expected_files.find(upload->filename); it != expected_files.end()) {
                std::ifstream file(it->second, std::ios::binary);
                std::string bytes((std::istreambuf_iterator<char>(file)),
                                  std::istreambuf_iterator<char>());
                if (bytes.size() != size || fnv1a(bytes) != hash) {
                    breaches.push_back("storage: bytes differ from " + upload->filename);
                }
            }
            // Marks the record stored, which complete requires.
            upload->stored = true;
        }
        // A repeat PUT to the same key replaces the earlier size and hash.
        stored[key] = StoredObject{size, hash};
        lock.unlock();
        res.status = 200;
    }

    // The /_fake/ routes for tests that drive the service over HTTP. They skip answer, so they are
    // never logged or faulted.
    void control_routes() {
        server.Get("/_fake/requests", [this](const httplib::Request&, httplib::Response& res) {
            json out = json::array();
            std::lock_guard lock(mutex);
            for (const auto& r : log) {
                // One object per logged request, in arrival order, with the full body and the
                // lowercased headers.
                out.push_back({{"endpoint", to_string(r.endpoint)},
                               {"method", r.method},
                               {"target", r.target},
                               {"path_arg", r.path_arg},
                               {"headers", r.headers},
                               {"body", r.body},
                               {"body_size", r.body_size}});
            }
            reply(res, 200, out.dump());
        });
        server.Get("/_fake/uploads", [this](const httplib::Request&, httplib::Response& res) {
            json out = json::array();
            std::lock_guard lock(mutex);
            for (const auto& [id, u] : upload_records) {
                // In upload-id string order, so "upload-10-…" sorts before "upload-2-…".
                out.push_back({{"upload_id", id},
                               {"filename", u.filename},
                               {"campaign_id", u.campaign_id},
                               {"session_name", u.session_name},
                               {"stored", u.stored},
                               {"completed", u.completed},
                               {"note_id", u.note_id}});
            }
            reply(res, 200, out.dump());
        });
        server.Get("/_fake/violations", [this](const httplib::Request&, httplib::Response& res) {
            std::lock_guard lock(mutex);
            reply(res, 200, json(breaches).dump());
        });
        server.Post("/_fake/script", [this](const httplib::Request& req, httplib::Response& res) {
            auto body = json::parse(req.body, nullptr, false);
            const auto endpoint =
                body.is_object() ? endpoint_from_string(body.value("endpoint", "")) : std::nullopt;
            if (!endpoint) {
                reply(res, 400, R"({"error":"unknown endpoint"})");
                return;
            }
            Fault fault;
            const std::string kind = body.value("kind", "answer");
            // An unknown or missing kind becomes an Answer fault.
            fault.kind = kind == "hang"    ? Fault::Kind::Hang
                         : kind == "close" ? Fault::Kind::Close
                         : kind == "reset" ? Fault::Kind::ResetMidBody
                                           : Fault::Kind::Answer;
            fault.status = body.value("status", 0);
            if (body.contains("body") && body["body"].is_string()) {
                fault.body = body["body"].get<std::string>();
            }
            fault.delay = std::chrono::milliseconds(body.value("delay_ms", 0));
            std::lock_guard lock(mutex);
            // Each of the times copies is consumed by one request; a value of 0 or less queues
            // nothing.
            for (int i = 0; i < body.value("times", 1); ++i) {
                queued[*endpoint].push_back(fault);
            }
            reply(res, 200, "{}");
        });
        server.Post(
            "/_fake/machine-session", [this](const httplib::Request& req, httplib::Response& res) {
                auto body = json::parse(req.body, nullptr, false);
                if (!body.is_object() || !body.contains("id")) {
                    reply(res, 400, "{}");
                    return;
                }
                // Missing fields default to an empty token, expiry 0 and an empty email.
                MachineSession session{body.value("access_token", ""), body.value("expires_at", 0),
                                       body.value("email", "")};
                std::lock_guard lock(mutex);
                machine_sessions[body["id"].get<std::string>()] = session;
                reply(res, 200, "{}");
            });
        server.Post("/_fake/bridge-code",
                    [this](const httplib::Request& req, httplib::Response& res) {
                        auto body = json::parse(req.body, nullptr, false);
                        if (!body.is_object() || !body.contains("code")) {
                            reply(res, 400, "{}");
                            return;
                        }
                        std::string access = body.value("access_token", "");
                        // When no access token is given, one is minted at seeding time, so its
                        // expiry counts from now.
                        if (access.empty()) {
                            access = new_access_token();
                        }
                        std::lock_guard lock(mutex);
                        bridge_codes[body["code"].get<std::string>()] = {
                            access, body.value("refresh_token", "")};
                        reply(res, 200, "{}");
                    });
    }
};

// Builds a JWT-shaped token: base64url of the header, then of {exp, sub}, then of random text
// standing in the signature place. A client can decode exp and sub, but the third part is not
// computed from the first two.
std::string FakeService::make_access_token(const std::string& sub, std::int64_t exp) {
    const json header{{"alg", "HS256"}, {"typ", "JWT"}};
    const json payload{{"exp", exp}, {"sub", sub}};
    return base64url(header.dump()) + "." + base64url(payload.dump()) + "." +
           base64url("fake-signature-" + random_hex(8));
}

FakeService::FakeService(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}

// Registers the routes, binds a free loopback port and starts listening on its own thread; returns
// nullptr if binding fails. Handlers hold this Impl's address, which stays the same when the
// unique_ptr later moves into FakeService.
std::unique_ptr<FakeService> FakeService::start(Options options) {
    auto impl = std::make_unique<Impl>();
    impl->options = options;
    // Read and write timeouts of 10 s keep a stalled client from holding a handler thread without
    // end.
    impl->server.set_read_timeout(std::chrono::seconds(10));
    impl->server.set_write_timeout(std::chrono::seconds(10));
    impl->routes();
    impl->port = impl->server.bind_to_any_port("127.0.0.1");
    if (impl->port <= 0) {
        return nullptr;
    }
    // The thread takes a raw pointer because the Impl lives on the heap, so moving the unique_ptr
    // afterwards does not move the Impl.
    Impl* raw = impl.get();
    impl->thread = std::thread([raw] {
        try {
            raw->server.listen_after_bind();
        } catch (...) {
            // The service just stops answering; tests then fail on their requests.
        }
    });
    // stop() before the accept loop runs would be lost (httplib ignores it), so wait for it.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // If the accept loop has not started after 10 s, the service is returned anyway.
    while (!raw->server.is_running() && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return std::unique_ptr<FakeService>(new FakeService(std::move(impl)));
}

FakeService::~FakeService() { stop(); }

// Sets stopping and wakes every stall first, so handlers sleeping in a scripted delay return and
// the server can stop. It then joins the listen thread; a second call finds the thread already
// joined.
void FakeService::stop() {
    {
        std::lock_guard lock(m_impl->mutex);
        m_impl->stopping = true;
    }
    // Notified outside the lock so woken stalls can take the mutex at once.
    m_impl->wake.notify_all();
    m_impl->server.stop();
    if (m_impl->thread.joinable()) {
        m_impl->thread.join();
    }
}

int FakeService::port() const { return m_impl->port; }

std::string FakeService::base_url() const {
    return "http://127.0.0.1:" + std::to_string(m_impl->port);
}

// Appends times copies of the fault to the endpoint's queue, after any faults already queued.
void FakeService::script(Endpoint endpoint, const Fault& fault, int times) {
    std::lock_guard lock(m_impl->mutex);
    for (int i = 0; i < times; ++i) {
        m_impl->queued[endpoint].push_back(fault);
    }
}

// Sets the endpoint's standing fault, or clears it when given nullopt; queued faults still take
// precedence.
void FakeService::script_always(Endpoint endpoint, std::optional<Fault> fault) {
    std::lock_guard lock(m_impl->mutex);
    if (fault) {
        m_impl->always[endpoint] = *fault;
    } else {
        m_impl->always.erase(endpoint);
    }
}

// Replaces any pending entry for the same code.
void FakeService::add_bridge_code(const std::string& code, const std::string& access_token,
                                  const std::string& refresh_token) {
    std::lock_guard lock(m_impl->mutex);
    m_impl->bridge_codes[code] = {access_token, refresh_token};
}

void FakeService::add_refresh_token(const std::string& refresh_token) {
    std::lock_guard lock(m_impl->mutex);
    m_impl->refresh_tokens.insert(refresh_token);
}

void FakeService::add_machine_session(const std::string& id, const MachineSession& session) {
    std::lock_guard lock(m_impl->mutex);
    m_impl->machine_sessions[id] = session;
}

// Accepting the first token ends the allow-any default in authorised.
void FakeService::accept_access_token(const std::string& token) {
    std::lock_guard lock(m_impl->mutex);
    m_impl->accepted_tokens.insert(token);
}

void FakeService::expect_file(const std::string& filename, const std::string& path) {
    std::lock_guard lock(m_impl->mutex);
    m_impl->expected_files[filename] = path;
}

// Stored as raw JSON text and spliced into the campaigns reply.
void FakeService::set_campaigns(const std::string& data_json_array) {
    std::lock_guard lock(m_impl->mutex);
    m_impl->campaigns = data_json_array;
}

// Returns a copy taken under the lock, so the caller can read it while requests keep arriving.
std::vector<RecordedRequest> FakeService::requests() const {
    std::lock_guard lock(m_impl->mutex);
    return m_impl->log;
}

std::vector<RecordedRequest> FakeService::requests(Endpoint endpoint) const {
    std::vector<RecordedRequest> out;
    std::lock_guard lock(m_impl->mutex);
    for (const auto& r : m_impl->log) {
        if (r.endpoint == endpoint) {
            out.push_back(r);
        }
    }
    return out;
}

// Copies the matching requests just to count them.
int FakeService::count(Endpoint endpoint) const {
    return static_cast<int>(requests(endpoint).size());
}

// Ordered by upload-id string, not by creation order.
std::vector<UploadRecord> FakeService::uploads() const {
    std::vector<UploadRecord> out;
    std::lock_guard lock(m_impl->mutex);
    for (const auto& [id, record] : m_impl->upload_records) {
        out.push_back(record);
    }
    return out;
}

std::optional<UploadRecord> FakeService::upload(const std::string& upload_id) const {
    std::lock_guard lock(m_impl->mutex);
    auto it = m_impl->upload_records.find(upload_id);
    if (it == m_impl->upload_records.end()) {
        return std::nullopt;
    }
    return it->second;
}

std::map<std::string, StoredObject> FakeService::objects() const {
    std::lock_guard lock(m_impl->mutex);
    return m_impl->stored;
}

bool FakeService::machine_session_exists(const std::string& id) const {
    std::lock_guard lock(m_impl->mutex);
    return m_impl->machine_sessions.contains(id);
}

std::vector<std::string> FakeService::violations() const {
    std::lock_guard lock(m_impl->mutex);
    return m_impl->breaches;
}

std::vector<std::string> FakeService::issued_secrets() const {
    std::lock_guard lock(m_impl->mutex);
    return m_impl->secrets;
}

}  // namespace ravlin::fake_service
