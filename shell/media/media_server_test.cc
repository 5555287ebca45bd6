#include "shell/media/media_server.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace ravlin::fw {
namespace {

// Runs curl (an independent HTTP client) and returns "<status> <body bytes>" or with -I headers.
std::string curl(const std::string& args) {
    const std::string command = "curl -s -g --max-time 10 " + args + " 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    std::string out;
    char buffer[4096];
    while (auto n = fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    pclose(pipe);
    return out;
}

class MediaServerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/ravlin-media-XXXXXX";
        root = mkdtemp(pattern);
        fs::create_directories(root / "data" / "captures" / "s");
        fs::create_directories(root / "app");
        file = root / "data" / "captures" / "s" / "session a.mp3";
        content.resize(1000);
        for (std::size_t i = 0; i < content.size(); ++i)
            content[i] = static_cast<char>('a' + i % 26);
        std::ofstream(file, std::ios::binary) << content;
        std::ofstream(root / "data" / "auth.json") << "{}";
        auto started =
            MediaServer::start(AssetScope::for_data_folders(root / "data", root / "app"));
        ASSERT_TRUE(started.has_value()) << started.error();
        server = std::move(*started);
        base = "http://127.0.0.1:" + std::to_string(server->port()) + "/";
    }
    void TearDown() override {
        server.reset();
        fs::remove_all(root);
    }

    std::string url(const fs::path& path, const std::string& secret) const {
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
    EXPECT_EQ(curl("'" + u + "'"), content);
    EXPECT_EQ(curl("-r 10-19 '" + u + "'"), content.substr(10, 10));
    EXPECT_EQ(curl("-r 990- '" + u + "'"), content.substr(990));
    EXPECT_EQ(curl("-r -5 '" + u + "'"), content.substr(995));
    const auto head = curl("-I -r 100- '" + u + "'");
    EXPECT_NE(head.find("HTTP/1.1 206"), std::string::npos) << head;
    EXPECT_NE(head.find("Content-Range: bytes 100-999/1000"), std::string::npos) << head;
    EXPECT_NE(head.find("Content-Type: audio/mpeg"), std::string::npos) << head;
    EXPECT_NE(curl("-o /dev/null -w '%{http_code}' -r 5000- '" + u + "'").find("416"),
              std::string::npos);
    // Two requests on one kept-alive connection.
    EXPECT_EQ(curl("'" + u + "' '" + u + "'"), content + content);
}

TEST_F(MediaServerTest, RefusesWrongSecretOtherMethodsAndPathsOutsideTheScope) {
    const auto status = [](const std::string& args) {
        return curl("-o /dev/null -w '%{http_code}' " + args);
    };
    std::string wrong = server->secret();
    wrong[0] = wrong[0] == '0' ? '1' : '0';
    EXPECT_EQ(status("'" + url(file, wrong) + "'"), "404");
    EXPECT_EQ(status("'" + base + url(file, "").substr(base.size() + 1) + "'"), "404");
    EXPECT_EQ(status("'" + url("/etc/passwd", server->secret()) + "'"), "404");
    EXPECT_EQ(status("'" + url(root / "data" / "auth.json", server->secret()) + "'"), "404");
    EXPECT_EQ(
        status("'" + url(root / "data" / "captures" / ".." / "auth.json", server->secret()) + "'"),
        "404");
    EXPECT_EQ(status("-X POST '" + url(file, server->secret()) + "'"), "405");
    EXPECT_EQ(status("-X DELETE '" + url(file, server->secret()) + "'"), "405");
    EXPECT_EQ(status("'" + url(file, server->secret()) + "?x=1'"), "404");
}

}  // namespace
}  // namespace ravlin::fw
