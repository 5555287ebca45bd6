#include "app/account/auth_state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "app/account/data_protector.h"
#include "tests/support/log_capture.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace ravlin::app {
namespace {

namespace fs = std::filesystem;

constexpr DataKey kKey = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                          17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
constexpr DataKey kOtherKey = {9};

// Test credentials; none of them may appear in a file written protected or in an error text.
constexpr const char* kAccess = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJ0In0.c2lnbmF0dXJl-access";
constexpr const char* kRefresh = "refresh-Zq83-secret";
constexpr const char* kMachine = "machine-session-7781";

using test::read_file;

AuthState authenticated(std::optional<std::int64_t> expires_at = std::nullopt) {
    AuthState state;
    state.is_authenticated = true;
    state.expires_at = expires_at;
    return state;
}

AuthState signed_in() {
    return AuthState{true, kAccess, kRefresh, kMachine, "gm@example.com", 1'797'269'760};
}

const char* const kSignedOutFile = R"({
  "is_authenticated": false,
  "access_token": null,
  "refresh_token": null,
  "machine_session_id": null,
  "email": null,
  "expires_at": null
})";

const char* const kPlainSignedInFile = R"({
  "is_authenticated": true,
  "access_token": "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJ0In0.c2lnbmF0dXJl-access",
  "refresh_token": "refresh-Zq83-secret",
  "machine_session_id": "machine-session-7781",
  "email": "gm@example.com",
  "expires_at": 1797269760
})";

// The layout of a protected signed-in file, with each sealed value shown as <sealed>.
const char* const kProtectedSignedInShape = R"({
  "is_authenticated": true,
  "access_token": {
    "protected": "<sealed>"
  },
  "refresh_token": {
    "protected": "<sealed>"
  },
  "machine_session_id": {
    "protected": "<sealed>"
  },
  "email": "gm@example.com",
  "expires_at": 1797269760
})";

std::string shape_of(const std::string& text) {
    static const std::regex sealed(R"("protected": "[A-Za-z0-9+/=]+")");
    return std::regex_replace(text, sealed, R"("protected": "<sealed>")");
}

class AuthFileTest : public ::testing::Test {
  protected:
    test::TempDir m_temp{"ravlin-auth"};
    const fs::path& m_dir = m_temp.path();
    std::shared_ptr<DataProtector> m_protector = make_fixed_key_protector(kKey);
};

TEST_F(AuthFileTest, SignedOutFileIsByteExact) {
    ASSERT_TRUE(write_auth_file(m_dir, AuthState{}, *m_protector));
    EXPECT_EQ(read_file(m_dir / "auth.json"), kSignedOutFile);
    struct stat info {};
    ASSERT_EQ(::stat((m_dir / "auth.json").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600U);
}

TEST_F(AuthFileTest, SignedInFileHoldsTheCredentialsOnlySealed) {
    ASSERT_TRUE(write_auth_file(m_dir, signed_in(), *m_protector));
    const std::string text = read_file(m_dir / "auth.json");
    EXPECT_EQ(shape_of(text), kProtectedSignedInShape);
    for (const char* secret : {kAccess, kRefresh, kMachine}) {
        EXPECT_EQ(text.find(secret), std::string::npos);
    }
    auto back = parse_auth_state(text, *m_protector);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, signed_in());
    EXPECT_EQ(load_auth_file(m_dir, *m_protector), signed_in());
}

TEST_F(AuthFileTest, PlainCredentialsAreReadAndTheNextSaveSealsThem) {
    { std::ofstream(m_dir / "auth.json") << kPlainSignedInFile; }
    const AuthState loaded = load_auth_file(m_dir, *m_protector);
    EXPECT_EQ(loaded, signed_in());
    ASSERT_TRUE(write_auth_file(m_dir, loaded, *m_protector));
    EXPECT_EQ(shape_of(read_file(m_dir / "auth.json")), kProtectedSignedInShape);
}

TEST_F(AuthFileTest, ReaderTable) {
    auto sealed_text = auth_state_to_file_text(signed_in(), *make_fixed_key_protector(kOtherKey));
    ASSERT_TRUE(sealed_text);
    struct Case {
        const char* name;
        std::string text;
        std::optional<AuthState> expected;  // nullopt: unusable
    };
    const Case cases[] = {
        {"only is_authenticated", R"({"is_authenticated": true})", authenticated()},
        {"nulls and unknown keys",
         R"({"is_authenticated": false, "email": null, "expires_at": null, "x": [1]})",
         AuthState{}},
        {"missing is_authenticated", R"({"access_token": "t", "expires_at": 5})", std::nullopt},
        {"is_authenticated not a bool", R"({"is_authenticated": 1})", std::nullopt},
        {"fractional expires_at", R"({"is_authenticated": true, "expires_at": 1.5})", std::nullopt},
        {"expires_at beyond 64 bits",
         R"({"is_authenticated": true, "expires_at": 9223372036854775808})", std::nullopt},
        {"negative expires_at", R"({"is_authenticated": true, "expires_at": -3})",
         authenticated(-3)},
        {"key twice", R"({"is_authenticated": true, "is_authenticated": false})", std::nullopt},
        {"trailing value", R"({"is_authenticated": true} {})", std::nullopt},
        {"trailing blank lines", "{\"is_authenticated\": true}\n\n", authenticated()},
        {"email wrong type", R"({"is_authenticated": true, "email": 3})", std::nullopt},
        {"token wrong type", R"({"is_authenticated": true, "access_token": 3})", std::nullopt},
        {"sealed value not base64",
         R"({"is_authenticated": true, "access_token": {"protected": "%%"}})", std::nullopt},
        {"sealed for another user", *sealed_text, std::nullopt},
        {"empty file", "", std::nullopt},
    };
    for (const Case& c : cases) {
        auto parsed = parse_auth_state(c.text, *m_protector);
        if (c.expected) {
            ASSERT_TRUE(parsed) << c.name << ": " << parsed.error().display();
            EXPECT_EQ(*parsed, *c.expected) << c.name;
        } else {
            ASSERT_FALSE(parsed) << c.name;
            for (const char* secret : {kAccess, kRefresh, kMachine}) {
                EXPECT_EQ(parsed.error().display().find(secret), std::string::npos) << c.name;
            }
        }
    }
}

TEST_F(AuthFileTest, UnusableOrMissingFilesLoadSignedOutAndStayUntouched) {
    EXPECT_EQ(load_auth_file(m_dir, *m_protector), AuthState{});
    EXPECT_FALSE(fs::exists(m_dir / "auth.json"));
    { std::ofstream(m_dir / "auth.json") << "{not json"; }
    EXPECT_EQ(load_auth_file(m_dir, *m_protector), AuthState{});
    EXPECT_EQ(read_file(m_dir / "auth.json"), "{not json");
}

TEST_F(AuthFileTest, FailedSealingWritesNothing) {
    ASSERT_TRUE(write_auth_file(m_dir, AuthState{}, *m_protector));
    auto failing = make_failing_protector("no key");
    auto written = write_auth_file(m_dir, signed_in(), *failing);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().kind(), AppError::Kind::Io);
    EXPECT_EQ(written.error().display(), "IO error: sealing the credentials: no key");
    EXPECT_EQ(read_file(m_dir / "auth.json"), kSignedOutFile);
    EXPECT_FALSE(fs::exists(m_dir / "auth.json.tmp"));
    // A signed-out state has nothing to seal, so it is written even without a key.
    AuthState signed_out;
    signed_out.email = "x@example.com";
    EXPECT_TRUE(write_auth_file(m_dir, signed_out, *failing));
}

TEST(AuthResultJson, NeverCarriesTheRefreshTokenOrTheMachineSession) {
    EXPECT_EQ(json::compact(auth_state_result_json(signed_in())),
              std::string(R"({"is_authenticated":true,"access_token":")") + kAccess +
                  R"(","refresh_token":null,"machine_session_id":null,"email":"gm@example.com",)"
                  R"("expires_at":1797269760})");
}

class UserProtectorTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // No Secret Service here: a bus address that nothing listens on must fail fast.
        m_env.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (m_dir / "no-bus").string());
    }

    UserProtectorOptions options() {
        return {m_dir / "keys" / "auth.key", true, std::chrono::milliseconds(3000), {}};
    }

    test::TempDir m_temp{"ravlin-auth"};
    const fs::path& m_dir = m_temp.path();
    test::ScopedEnv m_env;
};

TEST_F(UserProtectorTest, AKeyKeptInTheSecretServiceIsNeverReplacedByAKeyFile) {
    fs::create_directories(options().key_file.parent_path());
    test::write_file(options().key_file.parent_path() / kSecretServiceMarker, "x");
    auto protector = make_user_protector(options());
    const auto sealed = protector->protect(std::vector<std::uint8_t>{1, 2});
    ASSERT_FALSE(sealed);
    EXPECT_EQ(sealed.error(), "the key is kept in the Secret Service, which does not answer");
    EXPECT_FALSE(protector->unprotect(std::vector<std::uint8_t>(64, 1)));
    EXPECT_FALSE(fs::exists(options().key_file));
}

TEST_F(UserProtectorTest, KeyFileIsCreatedPrivateAndReused) {
    const std::string secret = "token-Abc";
    const std::vector<std::uint8_t> plain(secret.begin(), secret.end());
    auto first = make_user_protector(options());
    auto sealed = first->protect(plain);
    ASSERT_TRUE(sealed) << sealed.error();
    struct stat info {};
    ASSERT_EQ(::stat(options().key_file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600U);
    EXPECT_EQ(info.st_size, 32);

    auto second = make_user_protector(options());  // a later run of the program
    EXPECT_EQ(second->unprotect(*sealed).value(), plain);

    std::vector<std::uint8_t> tampered = *sealed;
    tampered.back() ^= 1;
    EXPECT_FALSE(second->unprotect(tampered));
}

// A key file of the wrong length (a crash or a full disk while it was written, a stray edit) is
// set aside, its bytes kept, and the next seal makes a new key; what the old key sealed is not
// opened by the new one. Each later damage gets a name of its own.
TEST_F(UserProtectorTest, ADamagedKeyFileIsSetAsideAndANewKeyMadeAtTheNextSeal) {
    constexpr std::int64_t kNow = 1'765'000'000;
    UserProtectorOptions clocked = options();
    clocked.clock = [] { return kNow; };
    const fs::path folder = clocked.key_file.parent_path();
    const std::vector<std::uint8_t> plain = {7, 7, 7};
    auto sealed = make_user_protector(clocked)->protect(plain);
    ASSERT_TRUE(sealed) << sealed.error();
    const std::string key = read_file(clocked.key_file);
    struct Case {
        const char* name;
        std::string damaged;  // the key file's bytes
        const char* aside;    // the name it is set aside as
    } cases[] = {
        {"empty", "", "auth.key.damaged-1765000000"},
        {"cut short", key.substr(0, 31), "auth.key.damaged-1765000000-1"},
        {"one byte too many", key + "x", "auth.key.damaged-1765000000-2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::LogCapture logs;
        test::write_file(clocked.key_file, c.damaged);
        fs::permissions(clocked.key_file, fs::perms::owner_read | fs::perms::owner_write);
        auto protector = make_user_protector(clocked);
        // Opening (the start reading auth.json) sets the file aside and makes no key.
        const auto opened = protector->unprotect(*sealed);
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error(), "the key file was damaged: set aside");
        EXPECT_FALSE(fs::exists(clocked.key_file));
        // Key bytes: compared without printing them.
        EXPECT_TRUE(read_file(folder / c.aside) == c.damaged) << "the damaged bytes are not kept";
        EXPECT_EQ(logs.count(std::string("WARN quillbox_lib::state: The key file is damaged: set "
                                         "aside as ") +
                             c.aside),
                  1);
        // The next sign-in seals with a new private key, which the next run reads again.
        auto resealed = protector->protect(plain);
        ASSERT_TRUE(resealed) << resealed.error();
        struct stat info {};
        ASSERT_EQ(::stat(clocked.key_file.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600U);
        EXPECT_EQ(info.st_size, 32);
        EXPECT_TRUE(read_file(clocked.key_file) != key) << "the damaged key came back";
        auto later = make_user_protector(clocked);
        EXPECT_EQ(later->unprotect(*resealed).value(), plain);
        EXPECT_FALSE(later->unprotect(*sealed));
    }
}

TEST_F(UserProtectorTest, AKeyFileOthersCanReadIsRefused) {
    auto protector = make_user_protector(options());
    ASSERT_TRUE(protector->protect(std::vector<std::uint8_t>{1}));
    fs::permissions(options().key_file, fs::perms::group_read, fs::perm_options::add);
    auto later = make_user_protector(options());
    EXPECT_FALSE(later->protect(std::vector<std::uint8_t>{1}));
}

}  // namespace
}  // namespace ravlin::app
