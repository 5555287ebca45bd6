/*
 * Drives UpdaterPlugin end to end through the UpdaterTest fixture, whose m_server publishes a
 * signed manifest and payload over loopback http and whose call sends one command and returns its
 * reply. Most tests build the plugin from options(), which relies on the loopback seam;
 * ProductionFetchesHttpsOnly turns it off. Channel events land in m_channel and downloads in
 * m_folder/downloads, so tests can check both progress and what files are left.
 */
#include "shell/plugins/updater/updater.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>

#include "common/files.h"
#include "shell/plugins/testing/updater_fixture.h"
#include "tests/support/child.h"

namespace ravlin::fw::plugins {
namespace {

namespace fs = std::filesystem;

TEST_F(UpdaterTest, CheckDownloadAndInstallReplaceOurExecutable) {
    UpdaterPlugin plugin(options());
    PluginReply update = call(plugin, "check", json::Value::object());
    ASSERT_TRUE(update.has_value()) << update.error().dump();
    ASSERT_TRUE(update->is_object());
    EXPECT_EQ((*update)["currentVersion"], "0.2.0");
    EXPECT_EQ((*update)["version"], "0.3.0");
    EXPECT_EQ((*update)["date"], "2026-12-01T12:00:00Z");
    EXPECT_EQ((*update)["body"], "Fixes");
    EXPECT_EQ((*update)["rawJson"]["version"], "0.3.0");
    const json::Value rid = (*update)["rid"];

    // "__CHANNEL__:7" is the onEvent name the fixture resolves to m_channel, so download's events
    // are recorded there.
    PluginReply bytes = call(plugin, "download", {{"onEvent", "__CHANNEL__:7"}, {"rid", rid}});
    ASSERT_TRUE(bytes.has_value()) << bytes.error().dump();
    {
        std::lock_guard lock(m_channel->mutex);
        // At least Started, one Progress and Finished.
        ASSERT_GE(m_channel->messages.size(), 3u);
        EXPECT_EQ(m_channel->messages.front()["event"], "Started");
        EXPECT_EQ(m_channel->messages.front()["data"]["contentLength"], fs::file_size(m_payload));
        EXPECT_EQ(m_channel->messages.back(), json::Value({{"event", "Finished"}}));
        std::uint64_t total = 0;
        for (const json::Value& message : m_channel->messages) {
            if (message["event"] == "Progress") {
                total += message["data"]["chunkLength"].get<std::uint64_t>();
            }
        }
        // The sum matches only because download flushes the remainder below kProgressStep after
        // the fetch.
        EXPECT_EQ(total, fs::file_size(m_payload));
        // end is called once, after download returns.
        EXPECT_EQ(m_channel->ends, 1);
    }
    // Download alone never touches the executable.
    EXPECT_EQ(executable_text(), "#!/bin/sh\necho old\n");  // nothing installed yet
    struct stat file {};
    ASSERT_EQ(::stat((m_folder / "downloads").c_str(), &file), 0);
    // The folder download_folder creates is private to the owner.
    EXPECT_EQ(file.st_mode & 0777, 0700u);

    PluginReply installed = call(plugin, "install", {{"updateRid", rid}, {"bytesRid", *bytes}});
    ASSERT_TRUE(installed.has_value()) << installed.error().dump();
    EXPECT_EQ(executable_text(), files::read_text_file(m_payload).value());
    ASSERT_EQ(::stat(m_executable.c_str(), &file), 0);
    // The replacement keeps an executable mode.
    EXPECT_EQ(file.st_mode & 0777, 0755u);
}

TEST_F(UpdaterTest, AnEqualOrOlderVersionIsNoUpdate) {
    // Equal, older, a prerelease of our version (lower under semver) and a version differing only
    // in build metadata (equal in precedence) are all not newer, so each check answers null.
    for (const char* version : {"0.2.0", "0.1.9", "0.2.0-rc.1", "0.0.1", "0.2.0+build.7"}) {
        SCOPED_TRACE(version);
        publish(version);
        UpdaterPlugin plugin(options());
        PluginReply update = call(plugin, "check", json::Value::object());
        ASSERT_TRUE(update.has_value()) << update.error().dump();
        EXPECT_TRUE(update->is_null());
    }
    // Nothing was offered, so no payload was ever requested.
    EXPECT_EQ(m_server.payload_requests(), 0);
}

TEST_F(UpdaterTest, ProductionFetchesHttpsOnly) {
    auto production = options();
    production.allow_loopback_http = false;
    UpdaterPlugin plugin(production);
    PluginReply update = call(plugin, "check", json::Value::object());
    // With the seam off, the loopback http endpoint is refused with a message naming https.
    ASSERT_FALSE(update.has_value());
    EXPECT_NE(update.error().get<std::string>().find("https"), std::string::npos);

    // The seam opens loopback http only, and a payload URL must be https or loopback http too.
    m_server.set_manifest(manifest("0.3.0", "http://example.com/payload", m_signature));
    UpdaterPlugin seam(options());
    // The manifest's http payload URL on a non-loopback host makes check refuse even with the
    // seam.
    EXPECT_FALSE(call(seam, "check", json::Value::object()).has_value());
    // The second argument is the loopback seam: with it, http to another host and other schemes
    // stay refused; without it, https with user info is refused.
    EXPECT_FALSE(update_url_allowed("http://example.com/latest.json", true));
    EXPECT_FALSE(update_url_allowed("ftp://127.0.0.1/latest.json", true));
    EXPECT_FALSE(update_url_allowed("https://user@example.com/latest.json", false));
    EXPECT_TRUE(update_url_allowed("https://ravlin.app/downloads/recorder/latest.json", false));
}

TEST_F(UpdaterTest, APayloadOverTheCapOrWithABadSignatureLeavesNothingBehind) {
    auto capped = options();
    // Smaller than the payload, so the fetch stops and download reports a payload larger than
    // allowed.
    capped.max_payload_bytes = 1000;
    {
        UpdaterPlugin plugin(capped);
        PluginReply update = call(plugin, "check", json::Value::object());
        ASSERT_TRUE(update.has_value());
        PluginReply bytes = call(plugin, "download", {{"rid", (*update)["rid"]}});
        ASSERT_FALSE(bytes.has_value());
        EXPECT_NE(bytes.error().get<std::string>().find("larger"), std::string::npos);
        EXPECT_EQ(downloads_left(), 0u);
    }
    // Signed for other bytes.
    write_file(m_folder / "other", "other bytes");
    // The signature covers other bytes, so the payload fetches in full but fails verification and
    // is unlinked.
    m_server.set_manifest(
        manifest("0.3.0", m_server.base_url() + "/payload",
                 testing::base64(testing::sign_file(m_keys, m_folder / "other", "0.3.0"))));
    UpdaterPlugin plugin(options());
    PluginReply update = call(plugin, "check", json::Value::object());
    ASSERT_TRUE(update.has_value());
    PluginReply bytes = call(plugin, "download", {{"rid", (*update)["rid"]}});
    ASSERT_FALSE(bytes.has_value());
    EXPECT_NE(bytes.error().get<std::string>().find("signature"), std::string::npos);
    EXPECT_EQ(downloads_left(), 0u);
}

// An error answer's body is never read: an endless one ends the check and the download at its
// first byte with the answer's status, instead of holding the updater until the time-out.
TEST_F(UpdaterTest, AnEndlessErrorBodyEndsTheFetchAtOnceWithItsStatus) {
    const std::string endless = m_server.base_url() + "/endless-error";
    auto waiting = options();
    // Long time-outs, so passing shows the fetch stopped on the status and not on the clock.
    waiting.manifest_timeout = std::chrono::seconds(20);
    waiting.payload_timeout = std::chrono::seconds(20);
    waiting.endpoint = endless;
    {
        UpdaterPlugin plugin(waiting);
        PluginReply update = call(plugin, "check", json::Value::object());
        ASSERT_FALSE(update.has_value());
        EXPECT_EQ(update.error(), "the update server answered 404");
    }

    m_server.set_manifest(manifest("0.3.0", endless, m_signature));
    waiting.endpoint = m_server.base_url() + "/latest.json";
    UpdaterPlugin plugin(waiting);
    PluginReply update = call(plugin, "check", json::Value::object());
    ASSERT_TRUE(update.has_value()) << update.error().dump();
    PluginReply bytes =
        call(plugin, "download", {{"onEvent", "__CHANNEL__:7"}, {"rid", (*update)["rid"]}});
    ASSERT_FALSE(bytes.has_value());
    // The download fails on the status too, before any file is kept or event sent.
    EXPECT_EQ(bytes.error(), "the update server answered 404");
    EXPECT_EQ(downloads_left(), 0u);
    {
        std::lock_guard lock(m_channel->mutex);
        EXPECT_TRUE(m_channel->messages.empty());  // no Started: nothing of the body was taken
    }
    // What the socket buffers took in, not seconds of a loopback stream.
    EXPECT_LT(m_server.endless_error_bytes(), std::uint64_t{64} << 20);
}

// Redirects are followed to https only: one to the loopback http manifest is the answer itself.
TEST_F(UpdaterTest, ARedirectToHttpIsNotFollowed) {
    auto moved = options();
    moved.endpoint = m_server.base_url() + "/moved";
    UpdaterPlugin plugin(moved);
    PluginReply update = call(plugin, "check", json::Value::object());
    ASSERT_FALSE(update.has_value());
    // The 302 itself is the failure, since its http target is not followed.
    EXPECT_EQ(update.error(), "the update server answered 302");
}

TEST_F(UpdaterTest, InstallIsRefusedBeforeDownloadWhileRecordingAndForTamperedBytes) {
    UpdaterPlugin plugin(options());
    PluginReply update = call(plugin, "check", json::Value::object());
    ASSERT_TRUE(update.has_value());
    const json::Value rid = (*update)["rid"];
    // No bytesRid is refused in handle before any job runs.
    EXPECT_EQ(call(plugin, "install", {{"updateRid", rid}}).error(),
              json::Value(std::string(kInstallBeforeDownload)));
    // An unknown bytes id reaches install and fails its lookup with the same answer.
    EXPECT_EQ(call(plugin, "install", {{"updateRid", rid}, {"bytesRid", 99}}).error(),
              json::Value(std::string(kInstallBeforeDownload)));

    PluginReply bytes = call(plugin, "download", {{"rid", rid}});
    ASSERT_TRUE(bytes.has_value());
    // m_recording drives the is_recording option, so both install paths now refuse.
    m_recording = true;
    EXPECT_EQ(call(plugin, "install", {{"updateRid", rid}, {"bytesRid", *bytes}}).error(),
              json::Value(std::string(kInstallWhileRecording)));
    // download_and_install is refused in handle before anything is downloaded.
    EXPECT_EQ(call(plugin, "download_and_install", {{"rid", rid}}).error(),
              json::Value(std::string(kInstallWhileRecording)));
    m_recording = false;

    // The downloaded file is checked again at install.
    for (const auto& entry : fs::directory_iterator(m_folder / "downloads")) {
        std::fstream file(entry.path(), std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(20);
        file.put('!');
    }
    PluginReply installed = call(plugin, "install", {{"updateRid", rid}, {"bytesRid", *bytes}});
    ASSERT_FALSE(installed.has_value());
    EXPECT_NE(installed.error().get<std::string>().find("signature"), std::string::npos);
    // The executable is untouched and replace_executable leaves no temporary file next to it.
    EXPECT_EQ(executable_text(), "#!/bin/sh\necho old\n");
    for (const auto& entry : fs::directory_iterator(m_executable.parent_path())) {
        EXPECT_EQ(entry.path(), m_executable);  // no temporary file is left beside it
    }
}

TEST_F(UpdaterTest, AHundredMegabytePayloadDownloadsWithFlatMemory) {
    // 100 MiB in 1 MiB blocks whose first byte is the block index, so blocks differ; the first
    // block starts with testing::x86_64_executable's header.
    constexpr std::size_t kSize = 100u << 20;
    {
        std::ofstream big(m_payload, std::ios::binary | std::ios::trunc);
        std::string block(1 << 20, '\0');
        for (std::size_t i = 0; i < kSize / block.size(); ++i) {
            block[0] = static_cast<char>(i);
            if (i == 0) {
                const std::string header = testing::x86_64_executable("");
                block.replace(0, header.size(), header);
            }
            big << block;
        }
    }
    publish("0.3.0");
    // The download runs in a child process so its peak resident size (VmHWM) measures this
    // download alone; the child prints three lines.
    test::Child child({PLUGINS_DOWNLOAD_CHILD, m_server.base_url() + "/latest.json",
                       m_keys.pubkey_base64, (m_folder / "downloads").string()});
    std::vector<std::string> lines = child.read_all(std::chrono::seconds(60));
    ASSERT_EQ(child.exit_code(), 0);
    ASSERT_EQ(lines.size(), 3u);
    // substr skips the labels of the first two lines, leaving the kB numbers.
    const long before = std::stol(lines[0].substr(7));
    const long after = std::stol(lines[1].substr(6));
    std::printf("VmHWM before %ld kB, after a %zu MB download %ld kB\n", before, kSize >> 20,
                after);
    // 16 * 1024 kB is 16 MiB, far below the 100 MiB a payload held whole in memory would add.
    EXPECT_LT(after - before, 16 * 1024) << "peak memory grew by more than 16 MB";
    // One request shows the payload was fetched once, not retried.
    EXPECT_EQ(m_server.payload_requests(), 1);
}

}  // namespace
}  // namespace ravlin::fw::plugins
