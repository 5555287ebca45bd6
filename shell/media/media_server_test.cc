/*
 * Exercises the media server end to end through curl, an HTTP client independent of the server's
 * code. Each test starts a server over a fresh temporary tree holding a 1000-byte session file and
 * an auth.json beside the captures folder. url() builds the same percent-encoded URLs the page
 * would use. The tests check whole and ranged answers, HEAD, keep-alive, and the refusals for a
 * wrong or missing secret, out-of-scope paths, other methods and query strings.
 */
#include "shell/media/media_server.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "tests/support/program.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace ravlin::fw {
namespace {

// Runs curl (an independent HTTP client) and returns what it printed: the body, or the headers
// with -I, or the status with -w.
std::string curl(std::vector<std::string> args) {
    // -s silences progress output, and -g stops curl from reading [] and {} in a URL as globs;
    // curl's own 10-second limit ends before the 15-second limit given to run_program.
    args.insert(args.begin(), {"curl", "-s", "-g", "--max-time", "10"});
    return test::run_program(args, std::chrono::seconds(15)).output;
}

// curl's arguments that print only the status code.
std::vector<std::string> status_only(std::vector<std::string> args) {
    // -o /dev/null drops the body, so the output is only the three-digit code that -w prints, such
    // as "416".
    args.insert(args.begin(), {"-o", "/dev/null", "-w", "%{http_code}"});
    return args;
}

class MediaServerTest : public ::testing::Test {
  protected:
    // The file name holds a space, so url() must encode it as %20 for the server to find the file.
    void SetUp() override {
        root = m_temp.path();
        fs::create_directories(root / "data" / "captures" / "s");
        fs::create_directories(root / "app");
        file = root / "data" / "captures" / "s" / "session a.mp3";
        content.resize(1000);
        for (std::size_t i = 0; i < content.size(); ++i) {
            // Cycles 'a' to 'z', so every byte range has distinct content; for example, offsets 10
            // to 19 give "klmnopqrst".
            content[i] = static_cast<char>('a' + i % 26);
        }
        std::ofstream(file, std::ios::binary) << content;
        // A file inside the data folder but outside captures, which the scope test expects to be
        // refused.
        std::ofstream(root / "data" / "auth.json") << "{}";
        auto started =
            MediaServer::start(AssetScope::for_data_folders(root / "data", root / "app"));
        ASSERT_TRUE(started.has_value()) << started.error();
        server = std::move(*started);
        base = "http://127.0.0.1:" + std::to_string(server->port()) + "/";
    }
    // Resetting the server here stops it and joins its threads before the fixture's temporary
    // directory is removed.
    void TearDown() override { server.reset(); }

    // Encodes every byte except letters, digits, '-', '_' and '.', so slashes become %2F; for
    // example, "/tmp/a b" becomes "%2Ftmp%2Fa%20b". buf holds '%', two hex digits and the
    // terminating NUL.
    [[nodiscard]] std::string url(const fs::path& path, const std::string& secret) const {
        std::string encoded;
        for (unsigned char c : path.string()) {
            if (std::isalnum(c) || c == '-' || c == '_' || c == '.') {
                encoded += static_cast<char>(c);
            } else {
                char buf[4];
                std::snprintf(buf, sizeof buf, "%%%02X", c);
                encoded += buf;
            }
        }
        return base + secret + "/" + encoded;
    }

    test::TempDir m_temp{"ravlin-media"};
    fs::path root, file;
    std::string content, base;
    std::unique_ptr<MediaServer> server;
};

TEST_F(MediaServerTest, SecretIsThirtyTwoHexDigits) {
    EXPECT_EQ(server->secret().size(), 32u);
    EXPECT_EQ(server->secret().find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST_F(MediaServerTest, ServesWholeFilesAndOneRange) {
    const auto u = url(file, server->secret());
    EXPECT_EQ(curl({u}), content);
    EXPECT_EQ(curl({"-r", "10-19", u}), content.substr(10, 10));
    EXPECT_EQ(curl({"-r", "990-", u}), content.substr(990));
    // A suffix range: the last 5 bytes, offsets 995 to 999.
    EXPECT_EQ(curl({"-r", "-5", u}), content.substr(995));
    const auto head = curl({"-I", "-r", "100-", u});
    EXPECT_NE(head.find("HTTP/1.1 206"), std::string::npos) << head;
    EXPECT_NE(head.find("Content-Range: bytes 100-999/1000"), std::string::npos) << head;
    EXPECT_NE(head.find("Content-Type: audio/mpeg"), std::string::npos) << head;
    // The range starts past the 1000-byte file, so no part of it can be served.
    EXPECT_EQ(curl(status_only({"-r", "5000-", u})), "416");
    // Two requests on one kept-alive connection.
    EXPECT_EQ(curl({u, u}), content + content);
}

TEST_F(MediaServerTest, RefusesWrongSecretOtherMethodsAndPathsOutsideTheScope) {
    const auto status = [](std::vector<std::string> args) {
        return curl(status_only(std::move(args)));
    };
    std::string wrong = server->secret();
    // Changes only the first digit, so the secret differs from the right one in a single place.
    wrong[0] = wrong[0] == '0' ? '1' : '0';
    EXPECT_EQ(status({url(file, wrong)}), "404");
    // The empty secret yields base + "/" + path; dropping that leading slash leaves a URL with the
    // path and no secret segment at all.
    EXPECT_EQ(status({base + url(file, "").substr(base.size() + 1)}), "404");
    EXPECT_EQ(status({url("/etc/passwd", server->secret())}), "404");
    EXPECT_EQ(status({url(root / "data" / "auth.json", server->secret())}), "404");
    // The ".." would resolve to auth.json, which is outside captures.
    EXPECT_EQ(status({url(root / "data" / "captures" / ".." / "auth.json", server->secret())}),
              "404");
    EXPECT_EQ(status({"-X", "POST", url(file, server->secret())}), "405");
    EXPECT_EQ(status({"-X", "DELETE", url(file, server->secret())}), "405");
    EXPECT_EQ(status({url(file, server->secret()) + "?x=1"}), "404");
}

}  // namespace
}  // namespace ravlin::fw
