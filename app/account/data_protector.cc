#include "app/account/data_protector.h"

#include <fcntl.h>
#include <libsecret/secret.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "common/files.h"
#include "common/log.h"

namespace ravlin::app {
namespace {

namespace fs = std::filesystem;

// Sealed layout: version byte, 24-byte nonce, then the secretbox (16-byte tag + ciphertext).
constexpr std::uint8_t kSealVersion = 1;
constexpr std::size_t kNonceBytes = crypto_secretbox_xchacha20poly1305_NONCEBYTES;
constexpr std::size_t kTagBytes = crypto_secretbox_xchacha20poly1305_MACBYTES;
static_assert(crypto_secretbox_xchacha20poly1305_KEYBYTES == kDataKeyBytes);

bool sodium_ready() {
    static const bool ready = sodium_init() >= 0;
    return ready;
}

std::expected<std::vector<std::uint8_t>, std::string> seal(const DataKey& key,
                                                           std::span<const std::uint8_t> plain) {
    if (!sodium_ready()) {
        return std::unexpected(std::string("the crypto library cannot be initialised"));
    }
    std::vector<std::uint8_t> out(1 + kNonceBytes + kTagBytes + plain.size());
    out[0] = kSealVersion;
    randombytes_buf(out.data() + 1, kNonceBytes);
    if (crypto_secretbox_xchacha20poly1305_easy(out.data() + 1 + kNonceBytes, plain.data(),
                                                plain.size(), out.data() + 1, key.data()) != 0) {
        sodium_memzero(out.data(), out.size());
        return std::unexpected(std::string("sealing failed"));
    }
    return out;
}

std::expected<std::vector<std::uint8_t>, std::string> open_sealed(
    const DataKey& key, std::span<const std::uint8_t> sealed) {
    if (!sodium_ready()) {
        return std::unexpected(std::string("the crypto library cannot be initialised"));
    }
    if (sealed.size() < 1 + kNonceBytes + kTagBytes || sealed[0] != kSealVersion) {
        return std::unexpected(std::string("not a sealed value of this application"));
    }
    const std::size_t body = sealed.size() - 1 - kNonceBytes;
    std::vector<std::uint8_t> plain(body - kTagBytes);
    if (crypto_secretbox_xchacha20poly1305_open_easy(plain.data(), sealed.data() + 1 + kNonceBytes,
                                                     body, sealed.data() + 1, key.data()) != 0) {
        return std::unexpected(std::string("the value cannot be opened with this user's key"));
    }
    return plain;
}

class FixedKeyProtector final : public DataProtector {
  public:
    explicit FixedKeyProtector(const DataKey& key) : m_key(key) {}
    FixedKeyProtector(const FixedKeyProtector&) = delete;
    FixedKeyProtector& operator=(const FixedKeyProtector&) = delete;
    ~FixedKeyProtector() override { sodium_memzero(m_key.data(), m_key.size()); }

    std::expected<std::vector<std::uint8_t>, std::string> protect(
        std::span<const std::uint8_t> plain) override {
        return seal(m_key, plain);
    }
    std::expected<std::vector<std::uint8_t>, std::string> unprotect(
        std::span<const std::uint8_t> sealed) override {
        return open_sealed(m_key, sealed);
    }

  private:
    DataKey m_key;
};

class FailingProtector final : public DataProtector {
  public:
    explicit FailingProtector(std::string reason) : m_reason(std::move(reason)) {}
    std::expected<std::vector<std::uint8_t>, std::string> protect(
        std::span<const std::uint8_t>) override {
        return std::unexpected(m_reason);
    }
    std::expected<std::vector<std::uint8_t>, std::string> unprotect(
        std::span<const std::uint8_t>) override {
        return std::unexpected(m_reason);
    }

  private:
    std::string m_reason;
};

// The key is stored in the Secret Service as its lower-case hex text.
const SecretSchema* key_schema() {
    static const SecretSchema schema = {
        "app.ravlin.recorder.DataKey",
        SECRET_SCHEMA_NONE,
        {{"purpose", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
        0,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr};
    return &schema;
}
constexpr const char* kPurpose = "credentials";

std::optional<DataKey> key_from_hex(const char* hex) {
    DataKey key{};
    size_t length = 0;
    if (hex == nullptr ||
        sodium_hex2bin(key.data(), key.size(), hex, std::strlen(hex), nullptr, &length, nullptr) !=
            0 ||
        length != key.size()) {
        return std::nullopt;
    }
    return key;
}

std::string key_to_hex(const DataKey& key) {
    std::string hex(key.size() * 2 + 1, '\0');
    sodium_bin2hex(hex.data(), hex.size(), key.data(), key.size());
    hex.pop_back();
    return hex;
}

// Looks up (or stores a fresh) key in the Secret Service on a helper thread, giving up after
// `timeout` so that a service that never answers cannot hang the caller. A late answer is dropped.
std::optional<DataKey> key_from_secret_service(std::chrono::milliseconds timeout) {
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (bus == nullptr || *bus == '\0') {
        return std::nullopt;  // no session bus: nothing to ask
    }
    struct Shared {
        std::mutex mutex;
        std::condition_variable done_cv;
        bool done = false;
        std::optional<DataKey> key;
        GCancellable* cancellable = g_cancellable_new();
        ~Shared() { g_object_unref(cancellable); }
    };
    auto shared = std::make_shared<Shared>();
    try {
        std::thread([shared] {
            std::optional<DataKey> key;
            try {
                GError* error = nullptr;
                gchar* stored = secret_password_lookup_sync(key_schema(), shared->cancellable,
                                                            &error, "purpose", kPurpose, nullptr);
                if (error != nullptr) {
                    g_error_free(error);
                } else if (stored != nullptr) {
                    key = key_from_hex(stored);
                    secret_password_free(stored);
                } else if (sodium_ready()) {
                    DataKey fresh{};
                    randombytes_buf(fresh.data(), fresh.size());
                    std::string hex = key_to_hex(fresh);
                    if (secret_password_store_sync(key_schema(), SECRET_COLLECTION_DEFAULT,
                                                   "Ravlin Recorder credential key", hex.c_str(),
                                                   shared->cancellable, &error, "purpose", kPurpose,
                                                   nullptr)) {
                        key = fresh;
                    }
                    if (error != nullptr) g_error_free(error);
                    sodium_memzero(hex.data(), hex.size());
                }
            } catch (...) {
                key.reset();
            }
            std::lock_guard lock(shared->mutex);
            shared->key = key;
            shared->done = true;
            shared->done_cv.notify_all();
        }).detach();
    } catch (...) {
        return std::nullopt;
    }
    std::unique_lock lock(shared->mutex);
    if (!shared->done_cv.wait_for(lock, timeout, [&] { return shared->done; })) {
        g_cancellable_cancel(shared->cancellable);
        return std::nullopt;
    }
    return shared->key;
}

// A free name beside the key file for a damaged one: "<name>.damaged-<unix seconds>[-n]".
fs::path aside_path(const fs::path& key_file, std::int64_t now) {
    const std::string base = key_file.filename().string() + ".damaged-" + std::to_string(now);
    fs::path candidate = key_file.parent_path() / base;
    std::error_code ec;
    for (int n = 1; fs::exists(fs::symlink_status(candidate, ec)); ++n) {
        candidate = key_file.parent_path() / (base + "-" + std::to_string(n));
    }
    return candidate;
}

// Reads the key file, or creates it (0600, fresh random key) when it does not exist. A private
// file of the wrong length is damaged: whatever it sealed cannot be opened again, so it is set
// aside (kept for the user, as a damaged store is) and, when `renew` (a value is to be sealed), a
// new key takes its place.
std::expected<DataKey, std::string> key_from_file(const fs::path& path, const UnixClock& clock,
                                                  bool renew) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd >= 0) {
        DataKey key{};
        struct stat info {};
        const bool private_file = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
                                  info.st_uid == ::geteuid() && (info.st_mode & 077) == 0;
        const bool whole = private_file && info.st_size == static_cast<off_t>(key.size());
        const ssize_t got = whole ? ::read(fd, key.data(), key.size()) : -1;
        ::close(fd);
        if (!private_file) {
            return std::unexpected(std::string("the key file is not a private file of this user"));
        }
        if (got == static_cast<ssize_t>(key.size())) return key;
        sodium_memzero(key.data(), key.size());
        if (whole) return std::unexpected(std::string("the key file cannot be read"));
        const fs::path aside = aside_path(path, clock ? clock() : system_unix_seconds());
        std::error_code ec;
        fs::rename(path, aside, ec);
        if (ec) {
            return std::unexpected("the key file is damaged and cannot be set aside: " +
                                   ec.message());
        }
        log::logger("quillbox_lib::state")
            .warn("The key file is damaged: set aside as {}", aside.filename().string());
        if (!renew) return std::unexpected(std::string("the key file was damaged: set aside"));
    } else if (errno != ENOENT) {
        return std::unexpected("the key file cannot be read: " +
                               std::generic_category().message(errno));
    }
    if (!sodium_ready()) {
        return std::unexpected(std::string("the crypto library cannot be initialised"));
    }
    if (auto made = files::create_private_dirs(path.parent_path()); !made) {
        return std::unexpected("the key folder cannot be created: " + made.error().message());
    }
    DataKey key{};
    randombytes_buf(key.data(), key.size());
    const auto written = files::write_atomic(
        path, std::string_view(reinterpret_cast<const char*>(key.data()), key.size()),
        files::kOwnerReadWrite);
    if (!written) {
        sodium_memzero(key.data(), key.size());
        return std::unexpected("the key file cannot be written: " + written.error().message());
    }
    return key;
}

// Says that the key lives in the Secret Service (no secret in it).
bool write_marker(const fs::path& marker) {
    if (!files::create_private_dirs(marker.parent_path())) return false;
    constexpr std::string_view kText = "The credential key is kept in the Secret Service.\n";
    return files::write_atomic(marker, kText, files::kOwnerReadWrite).has_value();
}

class UserProtector final : public DataProtector {
  public:
    explicit UserProtector(UserProtectorOptions options) : m_options(std::move(options)) {}
    ~UserProtector() override {
        if (m_key) sodium_memzero(m_key->data(), m_key->size());
    }

    std::expected<std::vector<std::uint8_t>, std::string> protect(
        std::span<const std::uint8_t> plain) override {
        auto key = get_key(true);
        if (!key) return std::unexpected(key.error());
        return seal(*key, plain);
    }
    std::expected<std::vector<std::uint8_t>, std::string> unprotect(
        std::span<const std::uint8_t> sealed) override {
        auto key = get_key(false);
        if (!key) return std::unexpected(key.error());
        return open_sealed(*key, sealed);
    }

  private:
    // `renew`: a damaged key file is replaced by a new key (sealing), not only set aside.
    std::expected<DataKey, std::string> get_key(bool renew) {
        std::lock_guard lock(m_mutex);
        if (m_key) return *m_key;
        // A key, once chosen, stays the key: switching between the key file and the Secret
        // Service would make every sealed value unreadable.
        std::error_code ec;
        const bool have_file = fs::exists(fs::symlink_status(m_options.key_file, ec));
        const fs::path marker = m_options.key_file.parent_path() / kSecretServiceMarker;
        if (!have_file && fs::exists(fs::symlink_status(marker, ec))) {
            auto key = m_options.use_secret_service
                           ? key_from_secret_service(m_options.secret_service_timeout)
                           : std::nullopt;
            if (!key) {
                return std::unexpected(
                    std::string("the key is kept in the Secret Service, which does not answer"));
            }
            m_key = *key;
            return *m_key;
        }
        if (!have_file && m_options.use_secret_service) {
            // The marker is written before the key is used; without it the key file is taken.
            auto key = key_from_secret_service(m_options.secret_service_timeout);
            if (key && write_marker(marker)) {
                m_key = *key;
                return *m_key;
            }
        }
        auto key = key_from_file(m_options.key_file, m_options.clock, renew);
        if (!key) return std::unexpected(key.error());
        m_key = *key;
        return *m_key;
    }

    UserProtectorOptions m_options;
    std::mutex m_mutex;
    std::optional<DataKey> m_key;
};

}  // namespace

std::shared_ptr<DataProtector> make_fixed_key_protector(const DataKey& key) {
    return std::make_shared<FixedKeyProtector>(key);
}

std::shared_ptr<DataProtector> make_failing_protector(std::string reason) {
    return std::make_shared<FailingProtector>(std::move(reason));
}

std::shared_ptr<DataProtector> make_user_protector(UserProtectorOptions options) {
    return std::make_shared<UserProtector>(std::move(options));
}

}  // namespace ravlin::app
