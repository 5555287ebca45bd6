// Per-user protection of small secrets at rest (the sign-in credentials in auth.json).
//
// `protect` seals bytes so that only this user account can open them again; `unprotect` opens
// them. The production protector is libsodium's XChaCha20-Poly1305 secretbox under a 32-byte key
// that belongs to the user: kept in the Secret Service (libsecret) when one answers within a few
// seconds, else in a key file readable only by the user. A failure never yields the plain bytes.
//
// Thread contract: both operations may be called from any thread (under the auth write lock while
// auth.json is rewritten); they never block on anything but the key's first load.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/clock.h"

namespace ravlin::app {

class DataProtector {
  public:
    virtual ~DataProtector() = default;

    // Sealed bytes, or a text saying why they could not be sealed (no secret in it).
    virtual std::expected<std::vector<std::uint8_t>, std::string> protect(
        std::span<const std::uint8_t> plain) = 0;
    // The plain bytes, or a text saying why they could not be opened (wrong user or key, damaged).
    virtual std::expected<std::vector<std::uint8_t>, std::string> unprotect(
        std::span<const std::uint8_t> sealed) = 0;
};

inline constexpr std::size_t kDataKeyBytes = 32;
using DataKey = std::array<std::uint8_t, kDataKeyBytes>;

// Seals with the given key (tests, and the layer under the user protector).
std::shared_ptr<DataProtector> make_fixed_key_protector(const DataKey& key);
// Fails every call with `reason` (tests of the failure paths).
std::shared_ptr<DataProtector> make_failing_protector(std::string reason);

// The user's protector. The key is looked up lazily at the first call: `key_file` when it exists;
// else the Secret Service (skipped when no session bus is configured; bounded by
// `secret_service_timeout`); else a fresh random key in `key_file` (0600). A key file of the wrong
// length is damaged: it is renamed "<key_file>.damaged-<unix seconds>[-n]" (WARN); the next
// `protect` (a sign-in) makes a fresh key, and values the old key sealed stay unreadable. A key
// that cannot be had makes every call fail (and is asked for again at the next call).
//
// Where the key came from is remembered: once it has come from the Secret Service, the marker
// file kSecretServiceMarker beside `key_file` says so, and from then on only the Secret Service is
// asked. A start that cannot reach it fails every call instead of making a key file: auth.json is
// then unreadable (signed out in memory) but left as it is, and a later start with the Secret
// Service back opens it again.
inline constexpr const char* kSecretServiceMarker = "auth.key.in-secret-service";
struct UserProtectorOptions {
    std::filesystem::path key_file;
    bool use_secret_service = true;
    std::chrono::milliseconds secret_service_timeout{3000};
    UnixClock clock;  // names a damaged key file set aside; empty: the system clock
};
std::shared_ptr<DataProtector> make_user_protector(UserProtectorOptions options);

}  // namespace ravlin::app
