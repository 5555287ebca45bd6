/*
 * Drives AppState::ensure_valid_token against the fake web service. The tests cover which sign-ins
 * trigger a machine-session resolve or a legacy refresh, the expiry and refresh token that get
 * stored, which failures sign out, single-flight renewal, a concurrent sign-in winning over a
 * renewal, and save failures. Each test uses a real AppState in a temporary folder with a settable
 * clock and a fixed-key protector. The auth file is decrypted again with the same key to check
 * that disk matches memory, and the base fixture checks that the listed secrets never reach the
 * logs.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>

#include "app/account/auth_state.h"
#include "app/state.h"
#include "common/files.h"
#include "tests/support/clocks.h"
#include "tests/support/fake_service_test.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tokens.h"

namespace ravlin::app {
namespace {

using fake_service::Endpoint;
using fake_service::Fault;
using namespace std::chrono_literals;

constexpr std::int64_t kNow = 1'765'000'000;
// The same key is used by create and on_disk, so the test can read what the state wrote.
constexpr DataKey kKey = {9, 9, 9};
const std::string kSession = "MS-SECRET-7f3a";
const std::string kRefresh = "RT-SECRET-91bc";

using test::answer;

class TokenUpkeepTest : public test::FakeServiceTest {
  protected:
    void SetUp() override {
        FakeServiceTest::SetUp();
        // Uses the production time-outs.
        m_state = create(make_fixed_key_protector(kKey));
    }
    [[nodiscard]] std::vector<std::string> secrets() const override {
        return {kSession, kRefresh, m_old_token};
    }

    // The production time-outs unless a row needs the client to give up soon.
    std::shared_ptr<AppState> create(std::shared_ptr<DataProtector> protector,
                                     http::Timeouts timeouts = http::kApiTimeouts) {
        AppStateOptions options;
        options.data_dir = m_dir.path();
        options.clock = m_now.clock();
        options.protector = std::move(protector);
        options.auth_endpoints =
            AuthEndpoints{service().base_url(), service().base_url(), timeouts};
        auto state = AppState::create(std::move(options));
        EXPECT_TRUE(state.has_value()) << state.error().error.display();
        return state ? *state : nullptr;
    }

    // Replaces the whole AuthState. The callback returns true, so it is saved, and the test stops
    // if the save fails.
    void sign_in(AuthState auth) {
        ASSERT_TRUE(m_state->modify_auth([&](AuthState& s) {
            s = auth;
            return true;
        }));
    }
    // A machine-session sign-in with no refresh token.
    [[nodiscard]] AuthState machine(std::optional<std::int64_t> expires) const {
        return AuthState{true, m_old_token, std::nullopt, kSession, "a@b.c", expires};
    }
    // A legacy sign-in with a refresh token and no machine session.
    [[nodiscard]] AuthState legacy(std::optional<std::int64_t> expires) const {
        return AuthState{true, m_old_token, kRefresh, std::nullopt, "a@b.c", expires};
    }
    [[nodiscard]] AuthState on_disk() const {
        return load_auth_file(m_dir.path(), *make_fixed_key_protector(kKey));
    }

    test::TempDir m_dir{"ravlin-upkeep"};
    test::FakeUnixClock m_now{kNow};
    // Expires 10 s after kNow. A renewal must replace it.
    const std::string m_old_token = test::make_token("u", kNow + 10);
    std::shared_ptr<AppState> m_state;
};

// The rows trace the near check. At +301 the difference is 301, not below 300, so no request. At
// +300 the difference is 300, still no request. At +299 there is one resolve, and an expired or
// unknown expiry also renews. With both credentials the machine session is tried first. A far
// expiry renews nothing even without an access token.
TEST_F(TokenUpkeepTest, RenewsOnlyNearExpiry) {
    struct Case {
        const char* name{};
        AuthState auth;
        int resolves{};
        int refreshes{};
    } cases[] = {
        {"signed out", AuthState{}, 0, 0},
        {"301 s ahead", machine(kNow + 301), 0, 0},
        {"300 s ahead", machine(kNow + 300), 0, 0},
        {"299 s ahead", machine(kNow + 299), 1, 0},
        {"expired", machine(kNow - 5), 1, 0},
        {"expiry unknown", machine(std::nullopt), 1, 0},
        {"both credentials: resolve only",
         AuthState{true, m_old_token, kRefresh, kSession, {}, kNow}, 1, 0},
        {"legacy near", legacy(kNow + 1), 0, 1},
        {"no token but far expiry",
         AuthState{true, std::nullopt, std::nullopt, kSession, {}, kNow + 3600}, 0, 0},
    };
    service().add_machine_session(kSession, {"", 0, "svc@b.c"});
    for (const auto& c : cases) {
        service().add_refresh_token(kRefresh);
        sign_in(c.auth);
        // The counters are read before the call, so each row sees only its own requests.
        const int resolves = service().count(Endpoint::Resolve);
        const int refreshes = service().count(Endpoint::Refresh);
        const auto result = m_state->ensure_valid_token();
        ASSERT_TRUE(result.has_value()) << c.name << ": " << result.error().display();
        EXPECT_EQ(service().count(Endpoint::Resolve) - resolves, c.resolves) << c.name;
        EXPECT_EQ(service().count(Endpoint::Refresh) - refreshes, c.refreshes) << c.name;
        const auto after = m_state->auth_snapshot();
        // With no request, the sign-in must be left exactly as it was stored.
        if (c.resolves + c.refreshes == 0) {
            EXPECT_EQ(after, c.auth) << c.name;
            continue;
        }
        // Renewed: a fresh token well ahead of its expiry, everything else kept.
        EXPECT_NE(after.access_token, m_old_token) << c.name;
        ASSERT_TRUE(after.expires_at.has_value());
        // At least 300 s ahead, so the second call below finds it not near.
        EXPECT_GE(*after.expires_at - kNow, 300);
        EXPECT_EQ(after.email, c.auth.email) << c.name;
        EXPECT_EQ(after.machine_session_id, c.auth.machine_session_id);
        EXPECT_EQ(on_disk(), after) << c.name;
        EXPECT_TRUE(m_state->ensure_valid_token().has_value());  // now not near: no request
        EXPECT_EQ(service().count(Endpoint::Resolve) - resolves, c.resolves) << c.name;
    }
    EXPECT_TRUE(logs().contains(
        "INFO quillbox_lib::state: Resolving machine session for fresh access token"));
    EXPECT_TRUE(
        logs().contains("INFO quillbox_lib::state: Access token refreshed via machine session"));
    EXPECT_TRUE(logs().contains(
        "INFO quillbox_lib::state: Access token near expiry, refreshing via legacy path..."));
    EXPECT_TRUE(logs().contains("INFO quillbox_lib::state: Tokens refreshed successfully"));
}

// The expiry comes from the reply's expiresAt, otherwise from the token's own claim, otherwise
// stays unknown. The refresh token is replaced by the reply's, even an empty one.
TEST_F(TokenUpkeepTest, LegacyRenewalStoresRotatedTokenAndExpiry) {
    struct Case {
        const char* name;
        std::string reply;
        std::optional<std::int64_t> expires;
        std::string refresh;
    } cases[] = {
        {"expiresAt given",
         R"({"session":{"accessToken":"h.eyJleHAiOjF9.s","refreshToken":"RT-2","expiresAt":1765009999}})",
         1765009999, "RT-2"},
        // payload {"exp":1}: the token's claim is taken
        {"exp from the token",
         R"({"session":{"accessToken":"h.eyJleHAiOjF9.s","refreshToken":""}})", 1, ""},
        // payload [1]: no expiry at all, so the next call renews again
        {"no expiry anywhere",
         R"({"session":{"accessToken":"h.WzFd.s","refreshToken":"RT-3","expiresAt":null}})",
         std::nullopt, "RT-3"},
    };
    for (const auto& c : cases) {
        // An expiry equal to now gives a difference of 0, so every row renews.
        sign_in(legacy(kNow));
        service().script(Endpoint::Refresh, answer(200, c.reply));
        ASSERT_TRUE(m_state->ensure_valid_token().has_value()) << c.name;
        const auto after = m_state->auth_snapshot();
        EXPECT_EQ(after.expires_at, c.expires) << c.name;
        EXPECT_EQ(after.refresh_token, c.refresh) << c.name;  // an empty one stays an empty text
        EXPECT_TRUE(after.is_authenticated);
    }
}

// Only rejections sign out: success false, 404 and 401. A 503, an unreadable reply, a hang or an
// unreachable service keep the sign-in. A text that ends in ": " is matched by prefix, because the
// rest comes from the transport.
TEST_F(TokenUpkeepTest, FailedRenewals) {
    struct Case {
        const char* name;
        AuthState auth;
        std::optional<Fault> fault;  // nullopt: the service is down
        bool signed_out;
        std::string text;  // Auth text, or its prefix when it ends in ": "
        std::string warn;
    } cases[] = {
        {"resolve false without error", machine(kNow), answer(200, R"({"success":false})"), true,
         "Unknown error",
         "WARN quillbox_lib::state: Machine session resolve failed, logging out: Unknown error"},
        {"resolve 404", machine(kNow), answer(404, "gone"), true,
         "Resolve failed (404 Not Found): gone",
         "Machine session resolve failed, logging out: Resolve failed (404 Not Found): gone"},
        {"refresh 401", legacy(kNow), answer(401, "expired"), true,
         "Refresh failed (401 Unauthorized): expired",
         "WARN quillbox_lib::state: Token refresh failed, logging out: Refresh failed (401 "
         "Unauthorized): expired"},
        {"resolve 503", machine(kNow), answer(503, "busy"), false,
         "Resolve failed (503 Service Unavailable): busy",
         "Machine session resolve failed, keeping the sign-in: Resolve failed (503"},
        {"refresh malformed", legacy(kNow), answer(200, "<html>"), false,
         "Failed to parse refresh response: ",
         "Token refresh failed, keeping the sign-in: Failed to parse refresh response: "},
        {"resolve hangs", machine(kNow), Fault{Fault::Kind::Hang, 0, {}, 6s}, false,
         "HTTP request failed: ", "keeping the sign-in: HTTP request failed: "},
        {"service down", legacy(kNow), std::nullopt, false, "HTTP request failed: ",
         "Token refresh failed, keeping the sign-in: HTTP request failed: "},
    };
    for (const auto& c : cases) {
        const bool hangs = c.fault && c.fault->kind == Fault::Kind::Hang;
        // Only this row gets 200 ms time-outs, so the client gives up long before the fault's 6 s
        // hang.
        if (hangs) {
            m_state.reset();  // one holder of the store at a time
            m_state = create(make_fixed_key_protector(kKey), http::Timeouts{200ms, 200ms});
        }
        // Stopping is never undone, which is why this row comes last.
        if (!c.fault) {
            service().stop();
        }
        sign_in(c.auth);
        if (c.fault) {
            // The scripted endpoint follows the credential the sign-in holds, the same choice
            // ensure_valid_token makes.
            service().script(c.auth.machine_session_id ? Endpoint::Resolve : Endpoint::Refresh,
                             *c.fault);
        }
        const auto result = m_state->ensure_valid_token();
        ASSERT_FALSE(result.has_value()) << c.name;
        if (hangs) {
            // Confirms the client really gave up on the held request.
            EXPECT_TRUE(service().wait_for_hang_up(Endpoint::Resolve, 5s)) << c.name;
        }
        EXPECT_EQ(result.error().kind(), AppError::Kind::Auth) << c.name;
        const std::string text = *result.error().text();
        if (c.text.ends_with(": ")) {
            EXPECT_TRUE(text.starts_with(c.text)) << c.name << ": " << text;
        } else {
            EXPECT_EQ(text, c.text) << c.name;
        }
        EXPECT_TRUE(logs().contains(c.warn)) << c.name;
        // Signed out means a default AuthState, both in memory and on disk.
        const AuthState expected = c.signed_out ? AuthState{} : c.auth;
        EXPECT_EQ(m_state->auth_snapshot(), expected) << c.name;
        EXPECT_EQ(on_disk(), expected) << c.name;
    }
}

// The expiry equals now, so a renewal is due but impossible. An error comes back, no request is
// sent, and the auth file stays byte-for-byte the same.
TEST_F(TokenUpkeepTest, NothingToRenewWithStaysSignedIn) {
    const AuthState auth{true, m_old_token, std::nullopt, std::nullopt, "a@b.c", kNow};
    sign_in(auth);
    const auto before = test::read_file(m_dir.path() / kAuthFileName);
    const auto result = m_state->ensure_valid_token();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().display(),
              "Authentication error: No refresh token or machine session available");
    EXPECT_EQ(m_state->auth_snapshot(), auth);
    EXPECT_EQ(test::read_file(m_dir.path() / kAuthFileName), before);
    EXPECT_TRUE(service().requests().empty());
}

// The latch releases all callers and the main thread together. While the first resolve is held at
// the gate, the others wait on the renewal lock and send nothing. Once the gate opens, each of
// them finds a token far from expiry and returns at once: four successes, one request.
TEST_F(TokenUpkeepTest, ConcurrentCallersShareOneRenewal) {
    constexpr int kCallers = 4;
    service().add_machine_session(kSession, {"", 0, "a@b.c"});
    // Every request would be held, so a second one could not hide behind a quick first answer.
    service().script(Endpoint::Resolve, Fault{Fault::Kind::Gate, 0, std::nullopt, 0ms}, kCallers);
    sign_in(machine(kNow));
    std::latch started(kCallers + 1);
    std::vector<std::thread> callers;
    std::atomic<int> ok{0};
    callers.reserve(kCallers);
    for (int i = 0; i < kCallers; ++i) {
        callers.emplace_back([&] {
            started.arrive_and_wait();
            ok += m_state->ensure_valid_token().has_value() ? 1 : 0;
        });
    }
    started.arrive_and_wait();
    ASSERT_TRUE(service().wait_for_gate(Endpoint::Resolve, 1, 5s));
    // The other callers are running now; a broken single flight would send their requests to the
    // gate as well.
    EXPECT_FALSE(service().wait_for_gate(Endpoint::Resolve, 2, 200ms));
    service().open_gate(Endpoint::Resolve);
    for (auto& t : callers) t.join();
    EXPECT_EQ(ok.load(), kCallers);
    EXPECT_EQ(service().count(Endpoint::Resolve), 1);
}

// Runs once with a successful renewal and once with a 401. sign_in goes through modify_auth, not
// the renewal lock, so it completes while the resolve is held. The renewal then finds the sign-in
// changed and applies neither its token nor its sign-out.
TEST_F(TokenUpkeepTest, ASignInMadeDuringTheRenewalWins) {
    const AuthState newer{true, "NEW-AT", "NEW-RT", std::nullopt, "new@b.c", kNow + 3600};
    for (bool renewal_fails : {false, true}) {
        service().add_machine_session(kSession, {"", 0, "a@b.c"});
        sign_in(machine(kNow));
        service().script(Endpoint::Resolve, renewal_fails
                                                ? Fault{Fault::Kind::Gate, 401, "{}", 0ms}
                                                : Fault{Fault::Kind::Gate, 0, std::nullopt, 0ms});
        std::thread renewal([&] { (void)m_state->ensure_valid_token(); });
        // The renewal's request is held at the gate while the new sign-in is stored.
        const bool held = service().wait_for_gate(Endpoint::Resolve, 1, 5s);
        EXPECT_TRUE(held) << renewal_fails;
        sign_in(newer);
        service().open_gate(Endpoint::Resolve);
        renewal.join();
        EXPECT_EQ(m_state->auth_snapshot(), newer) << renewal_fails;
        EXPECT_EQ(on_disk(), newer) << renewal_fails;
        // Each pass starts on a restarted service, which is why the machine session is registered
        // at the top of the loop.
        restart_service({});
        m_state.reset();  // one holder of the store at a time
        m_state = create(make_fixed_key_protector(kKey));
    }
}

// With a protector that cannot encrypt, the renewed sign-in cannot be saved. The save's Io error
// is returned, while memory already holds the new token. The first modify_auth fails for the same
// reason, so its result is ignored.
TEST_F(TokenUpkeepTest, FailedSaveIsReturned) {
    service().add_machine_session(kSession, {"", 0, "a@b.c"});
    m_state.reset();
    m_state = create(make_failing_protector("no keyring"));
    (void)m_state->modify_auth([&](AuthState& s) {
        s = machine(kNow);
        return true;
    });
    auto result = m_state->ensure_valid_token();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), AppError::Kind::Io) << result.error().display();
    EXPECT_NE(m_state->auth_snapshot().access_token, m_old_token);  // renewed in memory

    // The sign-out after a rejection cannot be written either.
    m_state.reset();
    m_state = create(make_fixed_key_protector(kKey));
    sign_in(legacy(kNow));
    service().script(Endpoint::Refresh, answer(401, "{}"));
    // A failing rename makes writing the sign-out fail. The fault is cleared right after the call,
    // so later writes work.
    files::inject_fault_for_tests(files::FaultStep::Rename, EIO);
    result = m_state->ensure_valid_token();
    files::inject_fault_for_tests(files::FaultStep::None, 0);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), AppError::Kind::Io);
    EXPECT_EQ(m_state->auth_snapshot(), AuthState{});  // signed out in memory anyway
}

}  // namespace
}  // namespace ravlin::app
