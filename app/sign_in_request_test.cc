// A sign-in link signs in only while a sign-in the user started (the sign-in button) is pending:
// for 10 minutes, across a restart, until a sign-in or a sign-out. Any other link is refused
// before anything reaches the service. The real AppState against the fake web service, with a
// clock of the test's.
#include "app/account/sign_in_request.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "app/state.h"
#include "tests/support/clocks.h"
#include "tests/support/fake_service_test.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tokens.h"

namespace ravlin::app {
namespace {

namespace fs = std::filesystem;
using fake_service::Endpoint;

// A fixed Unix second the fake clock starts from; every expiry in these tests is counted from it,
// e.g. the tokens end at kNow + 3600, one hour later.
constexpr std::int64_t kNow = 1'765'000'000;
const std::string kCode = "BC-SECRET-51d0";
const std::string kSession = "MS-SECRET-a3c9";

// Each test gets its own temporary data folder and a fake service holding one bridge code and one
// machine session. It also gets an AppState built on the test's clock, so a test moves time with
// m_now instead of waiting.
class SignInRequestTest : public test::FakeServiceTest {
  protected:
    // The base SetUp runs first. The code and the session are then registered before the state
    // exists, so a test can sign in with no further setup.
    void SetUp() override {
        FakeServiceTest::SetUp();
        add_code();
        service().add_machine_session(kSession, {m_token, kNow + 3600, "a@b.c"});
        m_state = create();
    }
    // Overrides the base fixture's list with the bridge code and the machine-session id.
    [[nodiscard]] std::vector<std::string> secrets() const override { return {kCode, kSession}; }
    // The service takes a bridge code once.
    void add_code() { service().add_bridge_code(kCode, m_token, "RT-SECRET-77e1"); }

    // Every call opens the same data folder, so reset followed by create stands for a restart. The
    // fixed-key protector lets a later instance read the auth.json an earlier one sealed. Both
    // auth origins point at the fake service.
    std::shared_ptr<AppState> create() {
        AppStateOptions options;
        options.data_dir = data_dir();
        options.clock = m_now.clock();
        options.protector = make_fixed_key_protector(DataKey{5});
        options.auth_endpoints = AuthEndpoints{service().base_url(), service().base_url()};
        auto state = AppState::create(std::move(options));
        // EXPECT rather than ASSERT, because gtest's ASSERT macros only work in functions
        // returning void. The streamed error is evaluated only when the expectation fails.
        EXPECT_TRUE(state.has_value()) << state.error().error.display();
        return state ? *state : nullptr;
    }
    [[nodiscard]] fs::path data_dir() const { return m_dir.path() / "data"; }
    [[nodiscard]] fs::path request_file() const { return data_dir() / kSignInRequestFileName; }
    // Exchange and Resolve are the two calls a sign-in link can make, so 0 means every link was
    // refused before reaching the network.
    [[nodiscard]] int service_requests() {
        return service().count(Endpoint::Exchange) + service().count(Endpoint::Resolve);
    }

    test::TempDir m_dir{"ravlin-sign-in-request"};
    // Starts at kNow and moves only when a test calls advance or set.
    test::FakeUnixClock m_now{kNow};
    const std::string m_token = test::make_token("u", kNow + 3600);
    std::shared_ptr<AppState> m_state;
};

// Neither link kind is tried after a button press: round 0 uses a fresh folder, round 1 a restart
// on the same folder.
TEST_F(SignInRequestTest, AnUnaskedLinkIsRefusedBeforeAnyRequest) {
    for (int round = 0; round < 2; ++round) {  // a fresh data folder, then after a restart
        SCOPED_TRACE(round);
        EXPECT_FALSE(m_state->sign_in_pending());
        auto code = m_state->sign_in_with_code(kCode, "attacker@evil.example");
        ASSERT_FALSE(code);
        EXPECT_EQ(code.error().code, kSignInNotStarted);
        auto session = m_state->sign_in_with_machine_session(kSession, std::nullopt);
        ASSERT_FALSE(session);
        EXPECT_EQ(session.error().code, kSignInNotStarted);
        EXPECT_FALSE(m_state->auth_snapshot().is_authenticated);
        // Dropping the state before create makes round 1 load whatever round 0 left on disk.
        m_state.reset();
        m_state = create();
    }
    EXPECT_EQ(service_requests(), 0);
    // Two rounds with two refused links each give 4 log lines.
    EXPECT_EQ(logs().count("INFO quillbox_lib::commands: Refused a sign-in link: no sign-in was "
                           "started in this application"),
              4)
        << logs().text();
}

TEST_F(SignInRequestTest, ThePressedButtonLastsTenMinutesAndSurvivesARestart) {
    ASSERT_TRUE(m_state->start_sign_in());
    struct stat info {};
    ASSERT_EQ(::stat(request_file().c_str(), &info), 0);
    // Only the owner may read or write the request file.
    EXPECT_EQ(info.st_mode & 0777, 0600U);
    // The saved expiry is the press time plus the window.
    EXPECT_EQ(load_sign_in_request(data_dir()), kNow + kSignInRequestSeconds);

    // The program ends; the link starts it again five minutes later.
    m_state.reset();
    // Five minutes later, still inside the window, and the clock runs on while no instance exists.
    m_now.advance(300);
    m_state = create();
    EXPECT_TRUE(m_state->sign_in_pending());
    // Succeeds only because create reloaded the request from the file.
    ASSERT_TRUE(m_state->sign_in_with_code(kCode, "gm@example.com"));
    EXPECT_EQ(m_state->auth_snapshot().email, "gm@example.com");
    EXPECT_EQ(service().count(Endpoint::Exchange), 1);

    // A successful sign-in ends it: after a sign-out the next link is refused again.
    EXPECT_FALSE(fs::exists(request_file()));
    // The sign-in just ended the request, and this sign-out leaves nothing pending, so the next
    // link is refused.
    ASSERT_TRUE(m_state->clear_auth());
    auto again = m_state->sign_in_with_machine_session(kSession, std::nullopt);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().code, kSignInNotStarted);
    // Still the one exchange: the refused link made no Resolve call.
    EXPECT_EQ(service_requests(), 1);
}

TEST_F(SignInRequestTest, ItEndsWithItsTimeASignOutOrAnUnusableFile) {
    // after_start runs right after the button press. signs_in is the expected result of both
    // sign_in_pending and the link that follows.
    struct Case {
        const char* name;
        std::function<void(AppState&)> after_start;
        bool signs_in;
    } cases[] = {
        {"a second before its end", [this](AppState&) { m_now.advance(599); }, true},
        {"at its end", [this](AppState&) { m_now.advance(600); }, false},
        {"an hour later, after a restart",
         [this](AppState&) {
             // The state is dropped before the clock moves so the new instance judges the reloaded
             // expiry an hour later.
             m_state.reset();
             m_now.advance(3600);
             m_state = create();
         },
         false},
        {"a sign-out", [](AppState& state) { ASSERT_TRUE(state.clear_auth()); }, false},
        {"the clock set back an hour", [this](AppState&) { m_now.advance(-3600); }, false},
        {"a file with a far expiry",
         [this](AppState&) {
             // The file is written while no instance exists, so the next create loads it instead
             // of the expiry the press saved.
             m_state.reset();
             test::write_file(request_file(), R"({"expires_at": 4000000000})");
             m_state = create();
         },
         false},
        {"a file that is no request",
         [this](AppState&) {
             m_state.reset();
             test::write_file(request_file(), R"({"expires_at": "soon"})");
             m_state = create();
         },
         false},
        {"pressed again after its end",
         [this](AppState& state) {
             // 700 s is past the first 600 s window. The second press opens a new window from kNow
             // + 700.
             m_now.advance(700);
             ASSERT_TRUE(state.start_sign_in());
         },
         true},
    };
    // The service's counts add up across the cases, so the expected total grows only when a case
    // signs in.
    int exchanges = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts at kNow, whatever the case before did to the clock.
        m_now.set(kNow);
        // The service takes a bridge code once, so each case registers it again.
        add_code();
        ASSERT_TRUE(m_state->start_sign_in());
        c.after_start(*m_state);
        EXPECT_EQ(m_state->sign_in_pending(), c.signs_in);
        auto signed_in = m_state->sign_in_with_code(kCode, std::nullopt);
        EXPECT_EQ(signed_in.has_value(), c.signs_in)
            << (signed_in ? "" : signed_in.error().message);
        if (c.signs_in) ++exchanges;
        EXPECT_EQ(service().count(Endpoint::Exchange), exchanges);
        // Each case ends signed out with no request pending, so the next case starts clean.
        ASSERT_TRUE(m_state->clear_auth());
    }
}

}  // namespace
}  // namespace ravlin::app
