/*
 * Reads minisign public keys and signatures and checks Ed25519 signatures with libsodium. Both
 * parsers accept the file's text or that text base64-encoded. They split it into lines and decode
 * the base64 lines into fixed fields: algorithm bytes, key id, key or signature, and, for a
 * signature, the trusted comment and its global signature. Each check first verifies the global
 * signature, which binds the comment to the signature bytes. It then verifies the payload
 * signature, over the payload itself or, when prehashed, over its 64-byte BLAKE2b hash.
 */
#include "shell/plugins/updater/minisign.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <optional>
#include <vector>

namespace ravlin::fw::plugins::minisign {
namespace {

// Applied before any decoding, so an oversized input is refused without work.
constexpr std::size_t kMaxTextBytes = std::size_t{16} * 1024;

bool sodium_ready() {
    // A function-local static, so sodium_init runs once even with several threads; it returns 0 or
    // 1 on success and -1 on failure.
    static const bool ready = sodium_init() >= 0;
    return ready;
}

std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text) {
    // Enough room for any input: 8 characters give 8 / 4 * 3 + 3 = 9 bytes, at most 6 of them
    // used.
    std::vector<std::uint8_t> bytes(text.size() / 4 * 3 + 3);
    std::size_t length = 0;
    const char* end = nullptr;
    // No characters are ignored, and end must reach the text's end, so a space, line break or
    // trailing junk fails the decode.
    if (sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(), nullptr, &length,
                          &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size()) {
        return std::nullopt;
    }
    bytes.resize(length);
    return bytes;
}

// The text itself when it begins with "untrusted comment:", else the decoded base64 form.
std::optional<std::string> file_text(std::string_view text) {
    if (text.size() > kMaxTextBytes) {
        return std::nullopt;
    }
    if (text.starts_with("untrusted comment:")) {
        return std::string(text);
    }
    // Line ends are stripped because the decoder, given no characters to ignore, would reject
    // them.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.remove_suffix(1);
    }
    auto bytes = decode_base64(text);
    if (!bytes) {
        return std::nullopt;
    }
    return std::string(bytes->begin(), bytes->end());
}

// Splits into lines without their "\n" (and a "\r" before it). A final line end is optional.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        lines.push_back(line);
        if (end == std::string_view::npos) {
            break;
        }
        text.remove_prefix(end + 1);
    }
    return lines;
}

Error error(std::string message) { return Error{std::move(message)}; }

}  // namespace

std::expected<PublicKey, Error> parse_public_key(std::string_view text) {
    auto file = file_text(text);
    if (!file) {
        return std::unexpected(error("the public key is not a minisign public key"));
    }
    std::vector<std::string_view> lines = lines_of(*file);
    // A key file is exactly two lines; a blank line after them makes three and is refused.
    if (lines.size() != 2 || !lines[0].starts_with("untrusted comment:")) {
        return std::unexpected(error("the public key is not a minisign public key"));
    }
    auto bytes = decode_base64(lines[1]);
    // 42 bytes: two algorithm bytes ('E', 'd'), an 8-byte key id at offset 2 and a 32-byte key at
    // offset 10.
    if (!bytes || bytes->size() != 42 || (*bytes)[0] != 'E' || (*bytes)[1] != 'd') {
        return std::unexpected(error("the public key is not a minisign Ed25519 key"));
    }
    PublicKey key;
    std::copy_n(bytes->begin() + 2, 8, key.key_id.begin());
    std::copy_n(bytes->begin() + 10, 32, key.key.begin());
    return key;
}

std::expected<Signature, Error> parse_signature(std::string_view text) {
    auto file = file_text(text);
    if (!file) {
        return std::unexpected(error("the signature is not a minisign signature"));
    }
    std::vector<std::string_view> lines = lines_of(*file);
    constexpr std::string_view kTrusted = "trusted comment: ";
    if (lines.size() != 4 || !lines[0].starts_with("untrusted comment:") ||
        !lines[2].starts_with(kTrusted)) {
        return std::unexpected(error("the signature is not a minisign signature"));
    }
    auto bytes = decode_base64(lines[1]);
    auto global = decode_base64(lines[3]);
    // 74 bytes: two algorithm bytes, the 8-byte key id and the 64-byte signature; the global
    // signature line must decode to 64 bytes.
    if (!bytes || bytes->size() != 74 || !global || global->size() != 64 || (*bytes)[0] != 'E' ||
        ((*bytes)[1] != 'D' && (*bytes)[1] != 'd')) {
        return std::unexpected(error("the signature is not a minisign Ed25519 signature"));
    }
    Signature signature;
    // 'D' marks a signature over the payload's hash, 'd' one over the payload itself.
    signature.prehashed = (*bytes)[1] == 'D';
    std::copy_n(bytes->begin() + 2, 8, signature.key_id.begin());
    std::copy_n(bytes->begin() + 10, 64, signature.signature.begin());
    // The comment is kept without its "trusted comment: " prefix; the global signature is checked
    // against exactly these bytes.
    signature.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
    std::copy_n(global->begin(), 64, signature.global_signature.begin());
    return signature;
}

namespace {

// The key id is compared before any crypto runs. The global signature covers the 64 signature
// bytes followed by the comment, so a changed comment, such as another version, fails here even
// when the payload signature is intact.
std::expected<void, Error> check_key_and_comment(const PublicKey& key, const Signature& signature) {
    if (!sodium_ready()) {
        return std::unexpected(error("the crypto library cannot start"));
    }
    if (signature.key_id != key.key_id) {
        return std::unexpected(error("the signature was made with another key"));
    }
    std::vector<std::uint8_t> signed_comment(signature.signature.begin(),
                                             signature.signature.end());
    signed_comment.insert(signed_comment.end(), signature.trusted_comment.begin(),
                          signature.trusted_comment.end());
    // verify_detached returns 0 only when the signature matches the message under this key.
    if (crypto_sign_verify_detached(signature.global_signature.data(), signed_comment.data(),
                                    signed_comment.size(), key.key.data()) != 0) {
        return std::unexpected(error("the trusted comment's signature does not verify"));
    }
    return {};
}

std::expected<void, Error> check_message(const PublicKey& key, const Signature& signature,
                                         const std::uint8_t* message, std::size_t size) {
    if (crypto_sign_verify_detached(signature.signature.data(), message, size, key.key.data()) !=
        0) {
        return std::unexpected(error("the signature does not verify"));
    }
    return {};
}

}  // namespace

std::expected<void, Error> verify(const PublicKey& key, const Signature& signature,
                                  std::string_view payload) {
    if (auto checked = check_key_and_comment(key, signature); !checked) {
        return checked;
    }
    const auto* data = reinterpret_cast<const std::uint8_t*>(payload.data());
    if (!signature.prehashed) {
        return check_message(key, signature, data, payload.size());
    }
    // Unkeyed, at the maximum length of 64 bytes, the same hash verify_file computes block by
    // block.
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> hash{};
    crypto_generichash(hash.data(), hash.size(), data, payload.size(), nullptr, 0);
    return check_message(key, signature, hash.data(), hash.size());
}

std::expected<void, Error> verify_file(const PublicKey& key, const Signature& signature,
                                       const std::filesystem::path& payload) {
    if (auto checked = check_key_and_comment(key, signature); !checked) {
        return checked;
    }
    const int fd = ::open(payload.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return std::unexpected(error("the update file cannot be read"));
    }
    // Closes the descriptor on every return path below.
    struct Closer {
        explicit Closer(int fd) : fd(fd) {}
        Closer(const Closer&) = delete;
        Closer& operator=(const Closer&) = delete;
        ~Closer() { ::close(fd); }
        int fd;
    } closer{fd};
    // The plain mode needs the whole message at once, so the file is mapped rather than read in
    // blocks.
    if (!signature.prehashed) {
        struct stat info {};
        if (::fstat(fd, &info) != 0) {
            return std::unexpected(error("the update file cannot be read"));
        }
        const auto size = static_cast<std::size_t>(info.st_size);
        // mmap refuses a length of zero, so an empty file is checked as an empty message directly.
        if (size == 0) {
            return check_message(key, signature, nullptr, 0);
        }
        void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
        if (map == MAP_FAILED) {
            return std::unexpected(error("the update file cannot be read"));
        }
        auto result = check_message(key, signature, static_cast<const std::uint8_t*>(map), size);
        ::munmap(map, size);
        return result;
    }
    // Streams the file in 64 KiB blocks, retrying EINTR, into the same hash verify computes in one
    // call.
    crypto_generichash_state state;
    crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
    std::vector<std::uint8_t> block(1 << 16);
    for (;;) {
        ssize_t got = ::read(fd, block.data(), block.size());
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::unexpected(error("the update file cannot be read"));
        }
        if (got == 0) {
            break;
        }
        crypto_generichash_update(&state, block.data(), static_cast<std::size_t>(got));
    }
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> hash{};
    crypto_generichash_final(&state, hash.data(), hash.size());
    return check_message(key, signature, hash.data(), hash.size());
}

}  // namespace ravlin::fw::plugins::minisign
