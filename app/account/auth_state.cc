/*
 * Turns AuthState into file text and back. The three credentials are sealed with the DataProtector
 * and stored as an object holding their Base64 form under "protected". The flag, email and expiry
 * stay plain. Reading accepts null, a plain string or a sealed object for each credential.
 * write_auth_file writes the text atomically with owner-only permissions and wipes it afterwards;
 * load_auth_file falls back to a default AuthState on any read or parse failure.
 */
#include "app/account/auth_state.h"

#include <fmt/format.h>
#include <sodium.h>

#include <cstring>
#include <system_error>

#include "common/files.h"

namespace ravlin::app {
namespace {

namespace fs = std::filesystem;

// The one member of a sealed credential object; sealed_value writes it and read_credential
// requires it.
constexpr const char* kProtectedKey = "protected";
// The same variant is used for encoding and decoding, so a written file can always be read back by
// this code.
constexpr int kBase64Variant = sodium_base64_VARIANT_ORIGINAL;

template <typename T>
json::Value optional_value(const std::optional<T>& value) {
    // An absent value becomes JSON null, so the key is still written.
    if (!value) return nullptr;
    return json::Value(*value);
}

// Protection failures have no system error of their own; this category names them without a text
// of its own, so that the error says what failed and the protector's cause only (no input/output
// error that never happened).
const std::error_category& protection_category() {
    class Category final : public std::error_category {
      public:
        [[nodiscard]] const char* name() const noexcept override { return "data protection"; }
        // An empty message, so the AppError text comes from the caller's description alone.
        [[nodiscard]] std::string message(int) const override { return {}; }
    };
    static const Category category;
    return category;
}

std::expected<json::Value, AppError> sealed_value(const std::optional<std::string>& credential,
                                                  DataProtector& protector) {
    // An absent credential is stored as null and never passed to the protector.
    if (!credential) return json::Value(nullptr);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(credential->data());
    auto sealed = protector.protect(std::span<const std::uint8_t>(bytes, credential->size()));
    if (!sealed) {
        return std::unexpected(AppError::io(std::error_code(1, protection_category()),
                                            "sealing the credentials: " + sealed.error()));
    }
    // sodium_init returns a negative value only on failure, and calling it again after success is
    // allowed.
    if (sodium_init() < 0) {
        return std::unexpected(AppError::io(std::error_code(1, protection_category()),
                                            "the crypto library cannot be initialised"));
    }
    std::string text(sodium_base64_encoded_len(sealed->size(), kBase64Variant), '\0');
    sodium_bin2base64(text.data(), text.size(), sealed->data(), sealed->size(), kBase64Variant);
    text.resize(std::strlen(text.c_str()));
    json::Value object = json::Value::object();
    object[kProtectedKey] = std::move(text);
    return object;
}

json::Error unusable(std::string text) { return json::Error{std::move(text)}; }

// A credential field: null or missing (absent), a plain string, or a sealed object.
std::expected<std::optional<std::string>, json::Error> read_credential(const json::Value& object,
                                                                       std::string_view key,
                                                                       DataProtector& protector) {
    const auto it = object.find(std::string(key));
    // Missing and null both mean absent. A plain string is taken as is, so unsealed files still
    // load.
    if (it == object.end() || it->is_null()) return std::nullopt;
    if (it->is_string()) return it->get<std::string>();
    if (!it->is_object()) {
        return std::unexpected(unusable(fmt::format("invalid type for `{}`", key)));
    }
    auto encoded = json::field<std::string>(*it, kProtectedKey);
    if (!encoded) return std::unexpected(encoded.error());
    if (sodium_init() < 0) {
        return std::unexpected(unusable("the crypto library cannot be initialised"));
    }
    std::vector<std::uint8_t> sealed(encoded->size());
    size_t length = 0;
    // With no characters to ignore, whitespace or any other stray character makes decoding fail.
    if (sodium_base642bin(sealed.data(), sealed.size(), encoded->data(), encoded->size(), nullptr,
                          &length, nullptr, kBase64Variant) != 0) {
        return std::unexpected(unusable(fmt::format("`{}` is not a protected value", key)));
    }
    sealed.resize(length);
    auto plain = protector.unprotect(sealed);
    if (!plain) {
        return std::unexpected(
            unusable(fmt::format("`{}` cannot be opened: {}", key, plain.error())));
    }
    std::string text(plain->begin(), plain->end());
    // Wipes the opened bytes once they have been copied into the string.
    sodium_memzero(plain->data(), plain->size());
    return text;
}

}  // namespace

std::expected<std::string, AppError> auth_state_to_file_text(const AuthState& state,
                                                             DataProtector& protector) {
    // All three credentials are sealed before anything else is built; the first failure returns
    // and no text is produced.
    auto access_token = sealed_value(state.access_token, protector);
    if (!access_token) return std::unexpected(access_token.error());
    auto refresh_token = sealed_value(state.refresh_token, protector);
    if (!refresh_token) return std::unexpected(refresh_token.error());
    auto machine_session_id = sealed_value(state.machine_session_id, protector);
    if (!machine_session_id) return std::unexpected(machine_session_id.error());
    json::Value value = json::Value::object();
    value["is_authenticated"] = state.is_authenticated;
    value["access_token"] = std::move(*access_token);
    value["refresh_token"] = std::move(*refresh_token);
    value["machine_session_id"] = std::move(*machine_session_id);
    value["email"] = optional_value(state.email);
    value["expires_at"] = optional_value(state.expires_at);
    return json::pretty(value);
}

std::expected<AuthState, AppError> parse_auth_state(std::string_view text,
                                                    DataProtector& protector) {
    auto parsed = json::parse(text);
    if (!parsed) return std::unexpected(AppError(parsed.error()));
    if (auto is_object = json::expect_object(*parsed, "auth state"); !is_object) {
        return std::unexpected(AppError(is_object.error()));
    }
    AuthState state;
    // is_authenticated is required; email and expires_at may be missing or null. Any mistyped
    // field fails the whole parse.
    auto authenticated = json::field<bool>(*parsed, "is_authenticated");
    if (!authenticated) return std::unexpected(AppError(authenticated.error()));
    state.is_authenticated = *authenticated;
    auto email = json::optional_field<std::string>(*parsed, "email");
    if (!email) return std::unexpected(AppError(email.error()));
    state.email = std::move(*email);
    auto expires = json::optional_field<std::int64_t>(*parsed, "expires_at");
    if (!expires) return std::unexpected(AppError(expires.error()));
    state.expires_at = *expires;
    // Pairs each file key with the member it fills, so the three credentials share one reading
    // path.
    for (const auto& [key, field] :
         {std::pair<const char*, std::optional<std::string>*>{"access_token", &state.access_token},
          {"refresh_token", &state.refresh_token},
          {"machine_session_id", &state.machine_session_id}}) {
        auto credential = read_credential(*parsed, key, protector);
        if (!credential) return std::unexpected(AppError(credential.error()));
        *field = std::move(*credential);
    }
    return state;
}

std::expected<void, AppError> write_auth_file(const fs::path& data_dir, const AuthState& state,
                                              DataProtector& protector) {
    auto text = auth_state_to_file_text(state, protector);
    if (!text) return std::unexpected(text.error());
    const fs::path path = data_dir / kAuthFileName;
    auto written = files::write_atomic(path, *text, files::kOwnerReadWrite);
    // Wipes the text whether or not the write succeeded.
    sodium_memzero(text->data(), text->size());
    if (!written) return std::unexpected(AppError::io(written.error()));
    return {};
}

AuthState load_auth_file(const fs::path& data_dir, DataProtector& protector) {
    // A missing, unreadable or oversized file gives the signed-out default state.
    auto text = files::read_regular_file(data_dir / kAuthFileName, files::kMaxStateFileBytes);
    if (!text) return AuthState{};
    auto state = parse_auth_state(*text, protector);
    // Wipes the file text before the result is checked.
    sodium_memzero(text->data(), text->size());
    // A file that fails to parse also yields the default state, with no error reported.
    return state ? std::move(*state) : AuthState{};
}

// Unlike the file text, the access token appears here in plain form, and refresh_token and
// machine_session_id are always null.
json::Value auth_state_result_json(const AuthState& state) {
    json::Value value = json::Value::object();
    value["is_authenticated"] = state.is_authenticated;
    value["access_token"] = optional_value(state.access_token);
    value["refresh_token"] = nullptr;
    value["machine_session_id"] = nullptr;
    value["email"] = optional_value(state.email);
    value["expires_at"] = optional_value(state.expires_at);
    return value;
}

}  // namespace ravlin::app
