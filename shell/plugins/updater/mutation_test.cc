// 10,000 seeded mutations of signatures, payloads and manifests: every one is refused by the
// same decisions the updater makes (accept_manifest at check, verify at download and install).
#include <gtest/gtest.h>
#include <sodium.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "common/files.h"
#include "shell/plugins/testing/signing.h"
#include "shell/plugins/updater/manifest.h"
#include "shell/plugins/updater/minisign.h"
#include "tests/support/temp_dir.h"

namespace ravlin::fw::plugins {
namespace {

namespace fs = std::filesystem;

// Splits on '\n' and drops the separators; a trailing newline adds no empty last line, so a
// signature file gives its four lines (untrusted comment, signature, trusted comment, global
// signature) at indexes 0 to 3.
std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        lines.push_back(text.substr(start, end - start));
        start = end == std::string::npos ? text.size() : end + 1;
    }
    return lines;
}

// Used only on lines of an untouched signature; the buffer is as long as the input, which covers
// the decoded size, and is then cut to the length sodium reports.
std::string decode(const std::string& base64) {
    std::string bytes(base64.size(), '\0');
    std::size_t length = 0;
    sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), base64.data(),
                      base64.size(), nullptr, &length, nullptr, sodium_base64_VARIANT_ORIGINAL);
    bytes.resize(length);
    return bytes;
}

// True when both texts parse to the same signature (the mutation changed nothing signed).
bool same_signature(const std::string& a, const std::string& b) {
    auto first = minisign::parse_signature(a);
    auto second = minisign::parse_signature(b);
    // The untrusted comment is not compared, since it is not part of what is signed.
    return first && second && first->prehashed == second->prehashed &&
           first->key_id == second->key_id && first->signature == second->signature &&
           first->trusted_comment == second->trusted_comment &&
           first->global_signature == second->global_signature;
}

class Mutations : public ::testing::Test {
  protected:
    void SetUp() override {
        m_folder = m_temp.path();
        ASSERT_FALSE(m_folder.empty());
        m_keys = testing::make_keys(m_folder);
        m_key = minisign::parse_public_key(m_keys.pubkey_base64).value();
        const fs::path payload = m_folder / "payload";
        // Seeded, so the 4096-byte payload, and with it both signatures, are the same on every
        // run.
        std::mt19937 random(7);
        m_payload.resize(4096);
        for (char& c : m_payload) {
            c = static_cast<char>(random());
        }
        std::ofstream(payload, std::ios::binary) << m_payload;
        // Index 0 is the prehashed "ED" form and index 1 is the legacy "Ed" form.
        m_signatures[0] = testing::sign_file(m_keys, payload, "0.3.0", false);
        m_signatures[1] = testing::sign_file(m_keys, payload, "0.3.0", true);
    }

    static std::string manifest(const std::string& version, const std::string& url,
                                const std::string& signature) {
        json::Value body = json::Value::object();
        body["version"] = version;
        body["platforms"] = {{"linux-x86_64", {{"url", url}, {"signature", signature}}}};
        return json::compact(body);
    }

    // The updater's decisions for one manifest and payload.
    bool accepted(const std::string& manifest_text, const std::string& payload) {
        // The installed version is 0.2.0. A manifest that accept_manifest rejects, or one that
        // offers nothing, counts as refused; only an offered signature goes on to be verified
        // against the payload.
        auto offered = accept_manifest(manifest_text, m_key, Semver::parse("0.2.0").value(), false);
        if (!offered || !*offered) {
            return false;
        }
        return minisign::verify(m_key, (*offered)->signature, payload).has_value();
    }

    test::TempDir m_temp{"ravlin-mutation"};
    fs::path m_folder;
    testing::TestKeys m_keys;
    minisign::PublicKey m_key;
    std::string m_payload;
    std::string m_signatures[2];
};

constexpr const char* kUrl = "https://ravlin.app/downloads/recorder/0.3.0/ravlin-recorder";

TEST_F(Mutations, TenThousandSeededMutationsAreAllRefused) {
    // Both untouched manifests must be accepted, so every refusal below comes from its mutation.
    for (const std::string& signature : m_signatures) {
        ASSERT_TRUE(accepted(manifest("0.3.0", kUrl, testing::base64(signature)), m_payload));
    }
    std::mt19937 random(20261216);
    // Each call uses up one value from random, so the order of the draws fixes the whole mutation
    // sequence for the seed.
    auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
    // None of these is a valid version above 0.2.0: some are equal or older, one is a pre-release
    // of the current version, and the rest fail to parse.
    const char* older[] = {"0.2.0", "0.1.0", "0.2.0-rc.9", "0.0.0",  "0.1.99", "v0.3.0",
                           "0.3",   "",      "0.3.0.0",    "03.0.0", "0.3.0 ", "latest"};
    // Plain HTTP, other schemes, an empty authority, a scheme-relative form, an embedded space, an
    // empty string and a bare word; each must be refused.
    const char* bad_urls[] = {"http://ravlin.app/x",
                              "ftp://ravlin.app/x",
                              "file:///tmp/x",
                              "https://",
                              "//ravlin.app/x",
                              "https://ravlin.app/ x",
                              "",
                              "x"};
    int refused = 0;
    for (int i = 0; i < 10'000; ++i) {
        const std::string& base = m_signatures[pick(2)];
        std::vector<std::string> lines = split_lines(base);
        std::string version = "0.3.0";
        std::string url = kUrl;
        std::string payload = m_payload;
        const std::size_t kind = pick(7);
        if (kind == 0 || kind == 1) {
            // A bit of the algorithm, key id and signature line, or of the global signature.
            const std::size_t line = kind == 0 ? 1 : 3;
            std::string bytes = decode(lines[line]);
            const auto flip = static_cast<char>(1u << pick(8));  // drawn before the position
            char& byte = bytes[pick(bytes.size())];
            byte = static_cast<char>(byte ^ flip);
            lines[line] = testing::base64(bytes);
        } else if (kind == 2) {
            // One character of the trusted comment.
            std::string& comment = lines[2];
            // The line starts with the 17 characters "trusted comment: ", which are skipped so
            // only the comment's text changes; the replacement is printable ASCII from ' ' to '~'.
            const std::size_t at = 17 + pick(comment.size() - 17);
            char replacement = static_cast<char>(' ' + pick(95));
            // A replacement equal to the old character would change nothing, so it becomes 'x', or
            // 'y' when 'x' was the character drawn; either way it differs.
            if (replacement == comment[at]) {
                replacement = replacement == 'x' ? 'y' : 'x';
            }
            comment[at] = replacement;
        } else if (kind == 3) {
            // The payload: a flipped bit, a cut end or an extra byte.
            const std::size_t how = pick(3);
            if (how == 0) {
                const auto flip = static_cast<char>(1u << pick(8));
                char& byte = payload[pick(payload.size())];
                byte = static_cast<char>(byte ^ flip);
            } else if (how == 1) {
                // Cuts to a length from 0 to one less than the original, so at least one byte
                // goes.
                payload.resize(pick(payload.size()));
            } else {
                // The insertion point ranges over every gap, including the end.
                payload.insert(payload.begin() + static_cast<long>(pick(payload.size() + 1)),
                               static_cast<char>(random()));
            }
        } else if (kind == 4) {
            version = older[pick(std::size(older))];
        } else if (kind == 5) {
            url = bad_urls[pick(std::size(bad_urls))];
        } else {
            // A byte of the signature text after its untrusted comment, or a cut; a change
            // that leaves the parsed signature as it was (a base64 padding bit) is drawn again.
            const std::size_t first_line = base.find('\n') + 1;
            std::string text = base;
            for (;;) {
                text = base;
                // One draw in eight cuts the text, keeping at least the untrusted comment line;
                // otherwise one byte is XORed with a value from 1 to 255, so it always changes.
                if (pick(8) == 0) {
                    text.resize(first_line + pick(text.size() - first_line));
                } else {
                    const std::size_t at = first_line + pick(text.size() - first_line);
                    text[at] = static_cast<char>(text[at] ^ (1 + pick(255)));
                }
                // A change that still parses to the same fields, such as a flipped base64 padding
                // bit, alters nothing that is signed, so a new change is drawn from the untouched
                // base.
                if (same_signature(text, base)) {
                    continue;
                }
                break;
            }
            // Kind 6 builds its manifest straight from the altered text and skips the line
            // reassembly below.
            const bool ok = accepted(manifest(version, url, testing::base64(text)), payload);
            EXPECT_FALSE(ok) << "mutation " << i << " of kind " << kind << " was accepted";
            refused += ok ? 0 : 1;
            continue;
        }
        std::string signature;
        // Reassembles the lines with a newline after each one, as they were split.
        for (const std::string& line : lines) {
            signature += line + "\n";
        }
        const bool ok = accepted(manifest(version, url, testing::base64(signature)), payload);
        EXPECT_FALSE(ok) << "mutation " << i << " of kind " << kind << " was accepted";
        refused += ok ? 0 : 1;
    }
    // Every refusal is counted, so one accepted mutation lowers the total; it is also reported on
    // its own with its index and kind.
    EXPECT_EQ(refused, 10'000);
}

}  // namespace
}  // namespace ravlin::fw::plugins
