// The storage upload streamed from the session file: the same request and bytes as from memory.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/upload/api.h"
#include "app/upload/testing/upload_test_support.h"
#include "tests/fake_service/fake_service.h"
#include "tests/support/fake_service_test.h"
#include "tests/support/temp_dir.h"

namespace ravlin::app {
namespace {

namespace fs = std::filesystem;
using fake_service::Endpoint;

// Deterministic bytes that vary with position, so a dropped, repeated or reordered chunk changes
// the fake's hash; for example index 7 gives (917 + 1) & 0xff = 150.
std::string pattern_bytes(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
    return bytes;
}

class UploadFileTest : public test::FakeServiceTest {
  protected:
    void SetUp() override {
        FakeServiceTest::SetUp();
        // No client is built after the base fixture has already failed fatally.
        if (HasFatalFailure()) return;
        m_client = UploadClient(base_url());
        m_client.set_access_token("token-for-the-fake");
    }

    // A presigned URL for `name`, whose stored bytes the fake checks against `path`.
    std::string presign(const std::string& name, const fs::path& path, std::uint64_t size) {
        // The expectation is registered before the URL is issued, so the fake can compare the
        // stored bytes with the file on disk.
        service().expect_file(name, path.string());
        auto presigned =
            m_client.get_presigned_url({name, "audio/mpeg", size, "camp", ProcessingConfig{}});
        EXPECT_TRUE(presigned.has_value());
        // An empty URL lets the test go on after the recorded failure.
        return presigned ? presigned->presigned_url : std::string();
    }

    test::TempDir m_dir;
    // Built with an empty base URL and replaced in SetUp once the fake's address is known.
    UploadClient m_client{""};
};

TEST_F(UploadFileTest, StreamedUploadSendsTheFileAsTheMemoryUploadDoes) {
    // Empty, one byte, and more than two of libcurl's upload buffers with a ragged end.
    for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{(5u << 20) + 3}}) {
        // A separate name for each size gives every round its own object and file expectation.
        const std::string name = "session_" + std::to_string(size) + ".mp3";
        const fs::path path = m_dir.path() / name;
        const std::string bytes = pattern_bytes(size);
        test::write_file(path, bytes);

        auto file = UploadFile::open(path);
        ASSERT_TRUE(file.has_value()) << file.error();
        EXPECT_EQ(file->size(), size);
        ASSERT_TRUE(m_client.upload_file_to_storage(presign(name, path, size), "audio/mpeg", *file))
            << size;
        // Read once already: a second attempt sends the whole file again.
        ASSERT_TRUE(m_client.upload_file_to_storage(presign(name, path, size), "audio/mpeg", *file))
            << size;
        // The upload from memory is the reference whose headers the two streamed PUTs must match.
        const std::vector<std::uint8_t> memory(bytes.begin(), bytes.end());
        ASSERT_TRUE(m_client.upload_to_storage(presign(name, path, size), "audio/mpeg", memory));

        const auto seen = service().requests(Endpoint::Storage);
        ASSERT_GE(seen.size(), 3u);
        // The last three storage requests are the two streamed PUTs and then the memory PUT; the
        // loop checks only the first two. A zero-byte file must still send content-length "0".
        const auto& memory_put = seen[seen.size() - 1];
        for (std::size_t i = seen.size() - 3; i < seen.size() - 1; ++i) {
            EXPECT_EQ(seen[i].method, "PUT");
            EXPECT_EQ(seen[i].body_size, size);
            EXPECT_EQ(seen[i].body_hash, fake_service::fnv1a(bytes));
            // The fake read the whole declared body, not just part of it.
            EXPECT_TRUE(seen[i].completed_read);
            EXPECT_EQ(seen[i].headers.at("content-length"), std::to_string(size));
            EXPECT_EQ(seen[i].headers.at("content-type"), memory_put.headers.at("content-type"));
            EXPECT_EQ(seen[i].headers.at("cache-control"), memory_put.headers.at("cache-control"));
            // Presigned storage URLs get no bearer token, and the body is sent with a fixed length
            // rather than chunked.
            EXPECT_FALSE(seen[i].headers.contains("authorization"));
            EXPECT_FALSE(seen[i].headers.contains("transfer-encoding"));
        }
    }
    // Checked once for all sizes; gtest evaluates front() only when the expectation fails, so
    // never on an empty list.
    EXPECT_TRUE(service().violations().empty()) << service().violations().front();
}

TEST_F(UploadFileTest, AFileShorterThanItsDeclaredLengthFailsTheUpload) {
    const fs::path path = m_dir.path() / "session_short.mp3";
    test::write_file(path, pattern_bytes(1 << 20));
    auto file = UploadFile::open(path);
    ASSERT_TRUE(file.has_value());
    // The URL declares the full 1 MiB length, and the file is then cut to 1000 bytes.
    const std::string url = presign("session_short.mp3", path, file->size());
    fs::resize_file(path, 1000);  // shrinks after its length was taken

    const auto put = m_client.upload_file_to_storage(url, "audio/mpeg", *file);
    ASSERT_FALSE(put.has_value());
    EXPECT_EQ(put.error().kind(), AppError::Kind::Http);
    EXPECT_NE(put.error().display().find("ended before its declared length"), std::string::npos)
        << put.error().display();
    // The failed transfer leaves no object in the fake's storage.
    EXPECT_TRUE(service().objects().empty());
}

TEST_F(UploadFileTest, OpenRefusesWhatCannotBeUploaded) {
    EXPECT_FALSE(UploadFile::open(m_dir.path() / "missing.mp3").has_value());
    // A directory exists but is not a file, so open refuses it too.
    EXPECT_FALSE(UploadFile::open(m_dir.path()).has_value());  // a folder
}

}  // namespace
}  // namespace ravlin::app
