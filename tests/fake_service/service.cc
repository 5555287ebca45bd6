// The fake service's state, start and stop, recording, and the public accessors.
#include <sodium.h>

#include <random>
#include <ranges>
#include <utility>

#include "tests/fake_service/fake_service_impl.h"

namespace ravlin::fake_service {

using nlohmann::json;

// Each byte is XORed into the running value, which is then multiplied by the fixed odd constant.
// Because the only state is that value, hashing a body chunk by chunk and passing each result back
// as the next seed gives the same result as one call over all the bytes, which store relies on.
std::uint64_t fnv1a(std::string_view bytes, std::uint64_t seed) {
    std::uint64_t hash = seed;
    for (const char c : bytes) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 0x100000001b3ull;
    }
    return hash;
}

namespace {

// to_string and endpoint_from_string use each name's position as the Endpoint value, in both
// directions, so this order must match the enum's.
constexpr std::string_view kNames[] = {"exchange",  "refresh", "resolve",  "revoke",
                                       "presigned", "storage", "complete", "campaigns"};

}  // namespace

// Output has no padding. Each full group of 3 bytes gives 4 characters, and a leftover of 1 or 2
// bytes gives 2 or 3. For example, "M" (0x4D) gives v = 0x4D0000, whose two 6-bit fields are 19
// and 16, so the result is "TQ". A 5-byte input gives 4 + 3 = 7 characters.
std::string base64url(std::string_view bytes) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    size_t i = 0;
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

// Each byte becomes two lowercase digits, high nibble first, so 0xAB gives "ab" and the output is
// twice the input's length.
std::string hex(std::string_view bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (const char c : bytes) {
        const auto v = static_cast<unsigned char>(c);
        out += kHex[v >> 4];
        out += kHex[v & 15];
    }
    return out;
}

std::string random_hex(size_t bytes) {
    // One engine, seeded once from random_device, is shared by all callers. The mutex exists
    // because mt19937_64 has no internal locking.
    static std::mutex mutex;
    static std::mt19937_64 engine{std::random_device{}()};
    std::lock_guard lock(mutex);
    std::string raw;
    for (size_t i = 0; i < bytes; ++i) {
        // Each draw keeps only its low 8 bits, so the result has 2 * bytes hex digits.
        raw += static_cast<char>(engine() & 0xff);
    }
    return hex(raw);
}

std::int64_t unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string bearer_of(const httplib::Request& req) {
    const auto value = req.get_header_value("Authorization");
    // The scheme match is case-sensitive. A missing or differently spelled header yields an empty
    // string, which authorised treats as no token.
    if (!value.starts_with("Bearer ")) {
        return {};
    }
    // Drops the 7 characters of "Bearer ".
    return value.substr(7);
}

std::string_view to_string(Endpoint endpoint) { return kNames[static_cast<int>(endpoint)]; }

std::optional<Endpoint> endpoint_from_string(std::string_view text) {
    for (size_t i = 0; i < std::size(kNames); ++i) {
        if (kNames[i] == text) {
            return static_cast<Endpoint>(i);
        }
    }
    return std::nullopt;
}

RecordedRequest FakeService::Impl::record_of(Endpoint endpoint, const httplib::Request& req) {
    RecordedRequest record;
    record.endpoint = endpoint;
    record.method = req.method;
    record.target = req.target;
    record.path = req.path;
    // matches[1] is the first regex capture, which on the storage route is the object key. Routes
    // without a capture leave path_arg empty.
    if (req.matches.size() > 1) {
        record.path_arg = req.matches[1];
    }
    for (const auto& [name, value] : req.params) {
        record.query[name] = value;
    }
    // Header names are lowercased so that tests can look them up regardless of the client's
    // casing. When a name repeats, the last value wins, and query parameters behave the same way.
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

// The returned index is what mark_hung_up later takes. Nothing here removes log entries, so an
// index stays valid.
size_t FakeService::Impl::push(RecordedRequest record) {
    std::lock_guard lock(mutex);
    log.push_back(std::move(record));
    return log.size() - 1;
}

void FakeService::Impl::mark_hung_up(size_t index) {
    {
        std::lock_guard lock(mutex);
        if (index < log.size()) {
            log[index].client_hung_up = true;
        }
    }
    // Notifies after releasing the lock, waking wait_for_hang_up callers to recheck the latest
    // request.
    wake.notify_all();
}

void FakeService::Impl::breach(std::string text) {
    std::lock_guard lock(mutex);
    breaches.push_back(std::move(text));
}

// Each secret handed out is kept so that issued_secrets() can return the full list.
std::string FakeService::Impl::issue(std::string secret) {
    std::lock_guard lock(mutex);
    secrets.push_back(secret);
    return secret;
}

std::string FakeService::Impl::new_access_token() {
    // exp is the current Unix time plus the configured lifetime in seconds. At time 1000 with a
    // 3600-second lifetime, exp is 4600.
    return issue(make_access_token(options.user_id, unix_now() + options.token_lifetime.count()));
}

void FakeService::Impl::reply(httplib::Response& res, int status, const std::string& body) {
    res.status = status;
    res.set_content(body, "application/json");
}

bool FakeService::Impl::authorised(const httplib::Request& req) {
    const auto token = bearer_of(req);
    if (token.empty()) {
        return false;
    }
    std::lock_guard lock(mutex);
    // An empty accepted set lets any non-empty bearer token through. Once accept_access_token has
    // added one, only listed tokens pass.
    return accepted_tokens.empty() || accepted_tokens.contains(token);
}

void FakeService::Impl::routes() {
    auth_routes();
    upload_routes();
    // Control routes are registered only when the options ask for them. start calls this before
    // binding, so every route exists before the first request.
    if (options.control_endpoints) {
        control_routes();
    }
}

std::string FakeService::make_access_token(const std::string& sub, std::int64_t exp) {
    const json header{{"alg", "HS256"}, {"typ", "JWT"}};
    const json payload{{"exp", exp}, {"sub", sub}};
    // The three dot-joined parts follow the JWT layout, but the third is just a random marker and
    // is not computed from the first two.
    return base64url(header.dump()) + "." + base64url(payload.dump()) + "." +
           base64url("fake-signature-" + random_hex(8));
}

FakeService::FakeService(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}

std::unique_ptr<FakeService> FakeService::start(Options options) {
    // start returns nullptr when libsodium fails to initialise, because the storage route hashes
    // with it.
    if (sodium_init() < 0) {
        return nullptr;
    }
    auto impl = std::make_unique<Impl>();
    impl->options = std::move(options);
    impl->server.set_read_timeout(std::chrono::seconds(10));
    impl->server.set_write_timeout(std::chrono::seconds(10));
    impl->routes();
    // Binding to port 0 on the loopback address lets the OS choose a free port. A non-positive
    // result means binding failed and no thread is started.
    impl->port = impl->server.bind_to_any_port("127.0.0.1");
    if (impl->port <= 0) {
        return nullptr;
    }
    // The thread keeps only a raw pointer. This works because the FakeService owns the Impl and
    // its destructor joins the thread through stop() before the Impl is freed.
    Impl* raw = impl.get();
    impl->thread = std::thread([raw] {
        try {
            raw->server.listen_after_bind();
        } catch (...) {  // NOLINT(bugprone-empty-catch): as below
            // The service just stops answering; tests then fail on their requests.
        }
    });
    // stop() before the accept loop runs would be lost (httplib ignores it), so wait for it.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Polls every millisecond for up to 10 s. If the server still isn't running then, the service
    // is returned anyway.
    while (!raw->server.is_running() && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return std::unique_ptr<FakeService>(new FakeService(std::move(impl)));
}

FakeService::~FakeService() { stop(); }

// Setting stopping under the lock and then notifying lets handlers blocked on wake return before
// server.stop() waits for them. The joinable check makes a second call, such as the destructor's
// after an explicit stop(), a no-op.
void FakeService::stop() {
    {
        std::lock_guard lock(m_impl->mutex);
        m_impl->stopping = true;
    }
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

// Queues `times` copies of the fault for that endpoint, and zero or a negative count queues
// nothing.
void FakeService::script(Endpoint endpoint, const Fault& fault, int times) {
    std::lock_guard lock(m_impl->mutex);
    for (int i = 0; i < times; ++i) {
        m_impl->queued[endpoint].push_back(fault);
    }
}

// A fault here applies to every request until it is replaced, and passing nullopt removes it.
void FakeService::script_always(Endpoint endpoint, std::optional<Fault> fault) {
    std::lock_guard lock(m_impl->mutex);
    if (fault) {
        m_impl->always[endpoint] = *fault;
    } else {
        m_impl->always.erase(endpoint);
    }
}

void FakeService::open_gate(Endpoint endpoint) {
    {
        std::lock_guard lock(m_impl->mutex);
        m_impl->open_gates.insert(endpoint);
    }
    m_impl->wake.notify_all();
}

// Only the most recent request to the endpoint is checked. The result is false when none has been
// recorded or the timeout passes first.
bool FakeService::wait_for_hang_up(Endpoint endpoint, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(m_impl->mutex);
    return m_impl->wake.wait_for(lock, timeout, [&] {
        for (auto& it : std::ranges::reverse_view(m_impl->log)) {
            if (it.endpoint == endpoint) {
                return it.client_hung_up;
            }
        }
        return false;
    });
}

bool FakeService::wait_for_gate(Endpoint endpoint, int count,
                                std::chrono::milliseconds timeout) const {
    std::unique_lock lock(m_impl->mutex);
    // True once held_at_gate shows at least `count` requests waiting at this endpoint, rechecked
    // on each notify of wake.
    return m_impl->wake.wait_for(lock, timeout, [&] {
        const auto it = m_impl->held_at_gate.find(endpoint);
        return it != m_impl->held_at_gate.end() && it->second >= count;
    });
}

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

void FakeService::accept_access_token(const std::string& token) {
    std::lock_guard lock(m_impl->mutex);
    m_impl->accepted_tokens.insert(token);
}

void FakeService::expect_file(const std::string& filename, const std::string& path) {
    std::lock_guard lock(m_impl->mutex);
    m_impl->expected_files[filename] = path;
}

void FakeService::set_campaigns(const std::string& data_json_array) {
    std::lock_guard lock(m_impl->mutex);
    m_impl->campaigns = data_json_array;
}

std::vector<RecordedRequest> FakeService::requests() const {
    std::lock_guard lock(m_impl->mutex);
    // Returns a copy taken under the lock, so the caller's vector doesn't change as further
    // requests arrive.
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

int FakeService::count(Endpoint endpoint) const {
    // Builds the filtered copy just to count it.
    return static_cast<int>(requests(endpoint).size());
}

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
