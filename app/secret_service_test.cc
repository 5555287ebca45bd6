// The data-protection key in a real Secret Service (gnome-keyring on a private session bus):
// where the key came from is remembered, so a start without the keyring neither makes a new key
// nor touches auth.json, and a later start with the keyring back is signed in again.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <filesystem>

#include "app/account/auth_state.h"
#include "app/state.h"
#include "tests/support/clocks.h"
#include "tests/support/program.h"
#include "tests/support/session_bus.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tokens.h"

namespace ravlin::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::int64_t kNow = 1'765'000'000;
const std::string kPassword = "keyring-test-password";

class SecretServiceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        auto bus = test::SessionBus::start();
        ASSERT_TRUE(bus) << bus.error();
        m_bus = std::move(*bus);
        // GDBus ends the process when its session bus goes away; ours goes away in TearDown.
        GError* error = nullptr;
        m_connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        ASSERT_NE(m_connection, nullptr) << (error ? error->message : "");
        g_dbus_connection_set_exit_on_close(m_connection, FALSE);
        start_keyring();
    }
    void TearDown() override {
        m_state.reset();
        secret_service_disconnect();
        m_keyring.reset();
        if (m_connection != nullptr) {
            g_dbus_connection_close_sync(m_connection, nullptr, nullptr);
            g_object_unref(m_connection);
        }
        m_bus.reset();
    }

    void start_keyring() {
        auto keyring = test::Keyring::start(m_bus->address(), m_home.path(), kPassword);
        ASSERT_TRUE(keyring) << keyring.error();
        m_keyring = std::move(*keyring);
    }

    // A new start of the program: a new state with the production protector. libsecret's
    // connection to the service is dropped first, as a new process would not have it.
    void restart() {
        m_state.reset();
        secret_service_disconnect();
        AppStateOptions options;
        options.data_dir = m_data.path();
        options.clock = m_clock.clock();
        auto state = AppState::create(std::move(options));
        ASSERT_TRUE(state) << state.error().error.display();
        m_state = *state;
    }

    // The stored key as the keyring's own tool finds it.
    [[nodiscard]] test::ProgramResult lookup_key() const {
        test::ProgramOptions options;
        options.environment = m_keyring->environment();
        return test::run_program({"secret-tool", "lookup", "purpose", "credentials"}, 10s, options);
    }

    [[nodiscard]] fs::path auth_file() const { return m_data / kAuthFileName; }
    [[nodiscard]] fs::path key_file() const { return m_data / "auth.key"; }

    test::TempDir m_home{"ravlin-keyring"};
    test::TempDir m_data{"ravlin-data"};
    test::FakeUnixClock m_clock{kNow};
    std::unique_ptr<test::SessionBus> m_bus;
    GDBusConnection* m_connection = nullptr;
    std::unique_ptr<test::Keyring> m_keyring;
    std::shared_ptr<AppState> m_state;
};

TEST_F(SecretServiceTest, KeyLivesInTheKeyringAndSurvivesAStartWithoutIt) {
    const std::string access = test::make_token("user-1", kNow + 3600);
    const std::string refresh = "refresh-keyring-secret";
    const AuthState signed_in{true, access, refresh, std::nullopt, "gm@example.com", kNow + 3600};

    restart();
    ASSERT_TRUE(m_state->store_tokens(access, refresh, "gm@example.com"));
    EXPECT_FALSE(fs::exists(key_file())) << "the key must come from the keyring";
    const auto stored = lookup_key();
    EXPECT_EQ(stored.exit_code, 0) << stored.error_output;
    EXPECT_EQ(stored.output.size(), 64U) << "a 32-byte key as hex";
    const std::string sealed = test::read_file(auth_file());
    EXPECT_EQ(sealed.find(refresh), std::string::npos);

    restart();
    EXPECT_EQ(m_state->auth_snapshot(), signed_in);

    // The keyring is gone: signed out in memory; no key file, auth.json untouched, and a sign-in
    // now cannot be saved (it would be sealed with a key that is not the user's).
    m_keyring->stop();
    restart();
    EXPECT_EQ(m_state->auth_snapshot(), AuthState{});
    EXPECT_FALSE(m_state->store_tokens(access, "other-refresh", std::nullopt));
    EXPECT_FALSE(fs::exists(key_file()));
    EXPECT_EQ(test::read_file(auth_file()), sealed);

    // The keyring is back: signed in again with what the file held.
    start_keyring();
    restart();
    EXPECT_EQ(m_state->auth_snapshot(), signed_in);
    EXPECT_FALSE(fs::exists(key_file()));
}

}  // namespace
}  // namespace ravlin::app
