// The "/_fake/" control routes of the program: scripting faults, seeding sign-ins and reading
// back what was recorded.
#include "tests/fake_service/fake_service_impl.h"

namespace ravlin::fake_service {

using nlohmann::json;

namespace {

// The endpoint a control request's body names; none (and answered 400) when it names none.
std::optional<Endpoint> named_endpoint(const json& body, httplib::Response& res) {
    // A non-object body and a missing or unrecognised "endpoint" name all yield nullopt. The 400
    // is already written here, so callers just return when nothing comes back.
    auto endpoint =
        body.is_object() ? endpoint_from_string(body.value("endpoint", "")) : std::nullopt;
    if (!endpoint) {
        FakeService::Impl::reply(res, 400, R"({"error":"unknown endpoint"})");
    }
    return endpoint;
}

}  // namespace

// Registers the /_fake/ routes that tests use to script faults, seed credentials and read state
// back. None of them go through answer, so they are never logged or faulted.
void FakeService::Impl::control_routes() {
    server.Get("/_fake/requests", [this](const httplib::Request&, httplib::Response& res) {
        // Each logged request becomes one object, in arrival order, carrying its recorded headers
        // and full body.
        json out = json::array();
        std::lock_guard lock(mutex);
        for (const auto& r : log) {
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
        // There is one entry per upload record, in the map's key order. That is string order of
        // upload ids, so "upload-10-…" comes before "upload-2-…".
        json out = json::array();
        std::lock_guard lock(mutex);
        for (const auto& [id, u] : upload_records) {
            json entry{{"upload_id", id},
                       {"filename", u.filename},
                       {"campaign_id", u.campaign_id},
                       {"session_name", u.session_name},
                       {"declared_size", u.declared_size},
                       {"stored", u.stored},
                       {"completed", u.completed},
                       {"note_id", u.note_id},
                       {"stored_size", nullptr},
                       {"stored_sha256", nullptr}};
            // stored_size and stored_sha256 stay null unless the record is marked stored and
            // storage also holds an object under its key.
            if (const auto object = stored.find(u.key); u.stored && object != stored.end()) {
                entry["stored_size"] = object->second.size;
                entry["stored_sha256"] = object->second.sha256;
            }
            out.push_back(std::move(entry));
        }
        reply(res, 200, out.dump());
    });
    // The bytes storage holds for an upload id (the program keeps them).
    server.Get(
        R"(/_fake/stored/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(mutex);
            const auto upload = upload_records.find(req.matches[1]);
            const auto object =
                upload == upload_records.end() ? stored.end() : stored.find(upload->second.key);
            // A 404 covers an unknown upload id, an upload whose PUT never succeeded, and a
            // service started without keep_object_bytes. Because object is stored.end() whenever
            // upload was not found, upload is only dereferenced after it was found.
            if (!options.keep_object_bytes || object == stored.end() || !upload->second.stored) {
                reply(res, 404, R"({"error":"nothing stored"})");
                return;
            }
            res.status = 200;
            // The bytes go back raw as octet-stream, not wrapped in JSON, so a test can compare
            // them byte for byte with the file it uploaded.
            res.set_content(object->second.bytes, "application/octet-stream");
        });
    server.Get("/_fake/violations", [this](const httplib::Request&, httplib::Response& res) {
        std::lock_guard lock(mutex);
        // Each breach is a plain string, and an empty list serialises as "[]".
        reply(res, 200, json(breaches).dump());
    });
    server.Post("/_fake/script", [this](const httplib::Request& req, httplib::Response& res) {
        auto body = json::parse(req.body, nullptr, false);
        const auto endpoint = named_endpoint(body, res);
        if (!endpoint) {
            return;
        }
        Fault fault;
        const std::string kind = body.value("kind", "answer");
        // Any kind name other than the four listed, including a missing one, becomes a plain
        // Answer fault.
        fault.kind = kind == "hang"    ? Fault::Kind::Hang
                     : kind == "close" ? Fault::Kind::Close
                     : kind == "reset" ? Fault::Kind::ResetMidBody
                     : kind == "gate"  ? Fault::Kind::Gate
                                       : Fault::Kind::Answer;
        // An Answer fault with status 0 and no body only delays, if delay_ms is set, and then lets
        // the normal reply through.
        fault.status = body.value("status", 0);
        if (body.contains("body") && body["body"].is_string()) {
            fault.body = body["body"].get<std::string>();
        }
        fault.delay = std::chrono::milliseconds(body.value("delay_ms", 0));
        std::lock_guard lock(mutex);
        // times defaults to 1, and each queued copy is consumed by one request, so times 3 faults
        // the next three calls. Zero or a negative value queues nothing.
        for (int i = 0; i < body.value("times", 1); ++i) {
            queued[*endpoint].push_back(fault);
        }
        reply(res, 200, "{}");
    });
    server.Post("/_fake/open-gate", [this](const httplib::Request& req, httplib::Response& res) {
        auto body = json::parse(req.body, nullptr, false);
        const auto endpoint = named_endpoint(body, res);
        if (!endpoint) {
            return;
        }
        {
            std::lock_guard lock(mutex);
            // The gate is recorded under the lock, and waiters are woken only after the lock is
            // released, so anything woken on wake can take the mutex at once and see the endpoint
            // in open_gates.
            open_gates.insert(*endpoint);
        }
        wake.notify_all();
        reply(res, 200, "{}");
    });
    server.Post("/_fake/machine-session",
                [this](const httplib::Request& req, httplib::Response& res) {
                    auto body = json::parse(req.body, nullptr, false);
                    if (!body.is_object() || !body.contains("id")) {
                        reply(res, 400, "{}");
                        return;
                    }
                    // Missing fields fall back to an empty token, expiry 0 and an empty email. An
                    // empty token makes the resolve route mint a new one on each request.
                    MachineSession session{body.value("access_token", ""),
                                           body.value("expires_at", 0), body.value("email", "")};
                    std::lock_guard lock(mutex);
                    // Seeding an id that already exists replaces that session.
                    machine_sessions[body["id"].get<std::string>()] = session;
                    reply(res, 200, "{}");
                });
    server.Post("/_fake/bridge-code", [this](const httplib::Request& req, httplib::Response& res) {
        auto body = json::parse(req.body, nullptr, false);
        if (!body.is_object() || !body.contains("code")) {
            reply(res, 400, "{}");
            return;
        }
        std::string access = body.value("access_token", "");
        // When no access token is given, one is minted now, at seeding time, and recorded as an
        // issued secret. Its expiry therefore counts from here rather than from the exchange.
        if (access.empty()) {
            access = new_access_token();
        }
        std::lock_guard lock(mutex);
        // A missing refresh_token is stored as an empty string, and the exchange route later adds
        // it to the accepted refresh tokens as is.
        bridge_codes[body["code"].get<std::string>()] = {access, body.value("refresh_token", "")};
        reply(res, 200, "{}");
    });
}

}  // namespace ravlin::fake_service
