// The routes of the workers service (exchange, refresh, campaigns) and the auth service
// (machine-session resolve and revoke).
#include "tests/fake_service/fake_service_impl.h"

namespace ravlin::fake_service {

using nlohmann::json;

// Registers the sign-in, token, machine-session and campaign routes on the server. Each handler
// except the CORS preflight runs inside answer, so its request is logged and any scripted fault
// for that endpoint is applied before the normal reply below.
void FakeService::Impl::auth_routes() {
    server.Get("/api/auth/exchange", [this](const httplib::Request& req, httplib::Response& res) {
        answer(Endpoint::Exchange, req, res, [&] {
            const auto code = req.get_param_value("code");
            std::unique_lock lock(mutex);
            // A bridge code is single-use: its entry is erased on success, so a second exchange of
            // the same code gets 401.
            auto it = bridge_codes.find(code);
            if (it == bridge_codes.end()) {
                lock.unlock();
                reply(res, 401, R"({"error":"invalid or used code"})");
                return;
            }
            // The pair is copied out before the erase so it stays valid once the map entry is
            // gone. From here on the refresh token is accepted by the refresh route.
            const auto [access, refresh] = it->second;
            bridge_codes.erase(it);
            refresh_tokens.insert(refresh);
            lock.unlock();
            reply(res, 200, json{{"accessToken", access}, {"refreshToken", refresh}}.dump());
        });
    });

    server.Post("/api/auth/refresh", [this](const httplib::Request& req, httplib::Response& res) {
        answer(Endpoint::Refresh, req, res, [&] {
            auto body = json::parse(req.body, nullptr, false);
            // Besides a string refreshToken, the Content-Type must be exactly "application/json".
            // A JSON body sent with any other type, even one with a charset suffix, gets 400.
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
            // With rotation on, the presented token stops working and is replaced by "rt-" plus 32
            // hex characters, which is also logged among the issued secrets. Without rotation the
            // same token is handed back.
            if (options.rotate_refresh_tokens) {
                refresh_tokens.erase(token);
                next = "rt-" + random_hex(16);
                refresh_tokens.insert(next);
                secrets.push_back(next);
            }
            // The lock is released before new_access_token because that call takes the same mutex
            // through issue, and std::mutex is not recursive.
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

    server.Get(
        R"(/session/machine/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
            answer(Endpoint::Resolve, req, res, [&] {
                const std::string id = req.matches[1];
                std::unique_lock lock(mutex);
                auto it = machine_sessions.find(id);
                if (it == machine_sessions.end()) {
                    lock.unlock();
                    reply(res, 404, R"({"success":false,"error":"Machine session not found"})");
                    return;
                }
                // The session is copied so the lock can be dropped. A session seeded without an
                // access token gets a freshly minted one on every resolve, and since only the copy
                // changes, the stored session keeps its empty token.
                MachineSession session = it->second;
                lock.unlock();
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
                          // erase returns the number of entries removed, so revoking an unknown or
                          // already revoked id gives 404.
                          const bool existed = machine_sessions.erase(id) > 0;
                          lock.unlock();
                          reply(res, existed ? 200 : 404,
                                existed ? R"({"success":true})" : R"({"success":false})");
                      });
                  });

    // The page fetches the campaigns itself, from its own origin: the list answers CORS, and
    // the preflight of its Authorization header is answered without being recorded.
    server.Options("/api/campaigns", [](const httplib::Request&, httplib::Response& res) {
        // The preflight bypasses answer, so it is neither logged nor subject to scripted faults.
        res.set_header("Access-Control-Allow-Origin", "*");
        res.set_header("Access-Control-Allow-Methods", "GET");
        res.set_header("Access-Control-Allow-Headers", "Authorization, Content-Type");
        res.status = 204;
    });
    server.Get("/api/campaigns", [this](const httplib::Request& req, httplib::Response& res) {
        // The header is set before answer, so it is on the response whether the normal handler or
        // a scripted answer fills the body.
        res.set_header("Access-Control-Allow-Origin", "*");
        answer(Endpoint::Campaigns, req, res, [&] {
            // While no accepted tokens are seeded, any bearer token passes. Only a missing or
            // non-Bearer Authorization header is rejected here.
            if (!authorised(req)) {
                reply(res, 401, R"({"success":false,"error":"Unauthorized"})");
                return;
            }
            std::lock_guard lock(mutex);
            // campaigns is spliced in as raw JSON text, so the string it holds has to be a valid
            // JSON array for the reply to parse.
            reply(res, 200, R"({"success":true,"data":)" + campaigns + "}");
        });
    });
}

}  // namespace ravlin::fake_service
