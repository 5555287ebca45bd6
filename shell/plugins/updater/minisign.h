// Verification of minisign signatures with libsodium (Ed25519).
//
// Public-key file: an "untrusted comment:" line, then base64 of "Ed" | key id (8) | key (32).
// Signature file: an "untrusted comment:" line; base64 of algorithm (2) | key id (8) |
// signature (64); a "trusted comment: " line; base64 of the global signature (64), which signs
// the signature bytes followed by the trusted comment's text. Algorithm "ED" signs the BLAKE2b-512
// hash of the payload (streamed from a file), "Ed" (legacy) the payload itself.
//
// Hand-written: no packaged library here reads minisign's formats; libsodium does the crypto.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace ravlin::fw::plugins::minisign {

struct PublicKey {
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 32> key{};
};

struct Signature {
    bool prehashed = true;  // "ED"; false: legacy "Ed"
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 64> signature{};
    std::string trusted_comment;
    std::array<std::uint8_t, 64> global_signature{};
};

struct Error {
    std::string message;
};

// The public-key file's text, or base64 of it (the configuration's form).
std::expected<PublicKey, Error> parse_public_key(std::string_view text);
// The signature file's text, or base64 of it (the update manifest's form).
std::expected<Signature, Error> parse_signature(std::string_view text);

// Checks key id, payload signature and trusted-comment signature. Thread-safe.
std::expected<void, Error> verify(const PublicKey& key, const Signature& signature,
                                  std::string_view payload);
// The same for a file, read in blocks for "ED" (flat memory) and mapped for legacy "Ed".
std::expected<void, Error> verify_file(const PublicKey& key, const Signature& signature,
                                       const std::filesystem::path& payload);

}  // namespace ravlin::fw::plugins::minisign
