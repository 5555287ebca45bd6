/*
 * Runs real minisign signatures through the parser and the verifier. SetUp writes a key pair and a
 * 100,003-byte payload into a temporary folder, and key() parses the base64 public key again on
 * each call. Each test signs the payload through the signing helpers, then checks both algorithms
 * from a file and from memory. A different key, a key carrying the right id, or an edited trusted
 * comment must each be refused.
 */
#include "shell/plugins/updater/minisign.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/files.h"
#include "shell/plugins/config.h"
#include "shell/plugins/testing/signing.h"
#include "tests/support/temp_dir.h"

namespace ravlin::fw::plugins {
namespace {

namespace fs = std::filesystem;

class MinisignTest : public ::testing::Test {
  protected:
    void SetUp() override {
        m_folder = m_temp.path();
        ASSERT_FALSE(m_folder.empty());
        m_keys = testing::make_keys(m_folder);
        m_payload = m_folder / "payload.bin";
        std::ofstream(m_payload, std::ios::binary) << std::string(100'000, 'p') << "end";
    }

    minisign::PublicKey key() { return minisign::parse_public_key(m_keys.pubkey_base64).value(); }

    test::TempDir m_temp{"ravlin-minisign"};
    fs::path m_folder;
    testing::TestKeys m_keys;
    fs::path m_payload;
};

TEST_F(MinisignTest, BothFormsSignedByMinisignVerifyFromFileAndMemory) {
    const std::string payload = files::read_text_file(m_payload).value();
    for (bool legacy : {false, true}) {
        SCOPED_TRACE(legacy ? "legacy" : "prehashed");
        // legacy selects the "Ed" form, which signs the payload itself; otherwise "ED" signs its
        // hash, so prehashed must be the opposite of legacy.
        const std::string text = testing::sign_file(m_keys, m_payload, "version 0.3.0", legacy);
        auto signature = minisign::parse_signature(text);
        ASSERT_TRUE(signature.has_value()) << signature.error().message;
        EXPECT_EQ(signature->prehashed, !legacy);
        EXPECT_EQ(signature->trusted_comment, "version 0.3.0");
        EXPECT_TRUE(minisign::verify_file(key(), *signature, m_payload).has_value());
        EXPECT_TRUE(minisign::verify(key(), *signature, payload).has_value());
        // The manifest's base64 form reads the same.
        EXPECT_TRUE(minisign::parse_signature(testing::base64(text)).has_value());
        // One appended byte must make the same signature fail, in both forms.
        EXPECT_FALSE(minisign::verify(key(), *signature, payload + "x").has_value());
    }
}

TEST_F(MinisignTest, TheKeyFileAndItsBase64FormBothParse) {
    auto from_file = minisign::parse_public_key(files::read_text_file(m_keys.public_file).value());
    ASSERT_TRUE(from_file.has_value());
    EXPECT_EQ(from_file->key, key().key);
    EXPECT_EQ(from_file->key_id, key().key_id);
}

TEST_F(MinisignTest, AnotherKeyOrATamperedTrustedCommentIsRefused) {
    const std::string text = testing::sign_file(m_keys, m_payload, "version 0.3.0");
    auto signature = minisign::parse_signature(text).value();

    auto other = testing::make_keys(m_folder, "other");
    auto other_key = minisign::parse_public_key(other.pubkey_base64).value();
    EXPECT_FALSE(minisign::verify_file(other_key, signature, m_payload).has_value());
    // With the id copied over, the id check passes and only the Ed25519 check can refuse, which
    // shows that verify does not stop at the key id.
    other_key.key_id = key().key_id;  // same id, other key
    EXPECT_FALSE(minisign::verify_file(other_key, signature, m_payload).has_value());

    // The payload signature still matches; only the global signature, which covers the trusted
    // comment, now fails, and the error must say so.
    signature.trusted_comment = "version 9.9.9";
    auto refused = minisign::verify_file(key(), signature, m_payload);
    ASSERT_FALSE(refused.has_value());
    EXPECT_NE(refused.error().message.find("trusted comment"), std::string::npos);
}

TEST(MinisignConfig, TheConfiguredProjectKeyIsAMinisignKeyOf152Characters) {
    // The configured key's length is pinned at 152 characters, and the key must parse as a
    // minisign public key.
    EXPECT_EQ(kUpdaterPubkey.size(), 152u);
    EXPECT_TRUE(minisign::parse_public_key(kUpdaterPubkey).has_value());
}

}  // namespace
}  // namespace ravlin::fw::plugins
