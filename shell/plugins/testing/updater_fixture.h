// Tests: the updater against a loopback manifest server, with a key pair of the test's own and
// a payload that is an x86-64 executable image, signed for its version as a release is.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/files.h"
#include "shell/plugins/testing/signing.h"
#include "shell/plugins/testing/update_server.h"
#include "shell/plugins/updater/updater.h"
#include "tests/support/temp_dir.h"

namespace ravlin::fw::plugins {

namespace fs = std::filesystem;

// Records everything the plugin sends on a channel, and each end() call, into a Log shared with
// the fixture, so the test can read it after the channel object is gone.
class RecordingChannel : public PluginChannel {
  public:
    // Shared by the fixture and every channel the factory makes; send and end take the mutex, so a
    // test must hold it too while reading messages or ends.
    struct Log {
        std::mutex mutex;
        std::vector<json::Value> messages;
        int ends = 0;
    };
    explicit RecordingChannel(std::shared_ptr<Log> log) : m_log(std::move(log)) {}
    void send(json::Value message) override {
        std::lock_guard lock(m_log->mutex);
        m_log->messages.push_back(std::move(message));
    }
    void end() override {
        std::lock_guard lock(m_log->mutex);
        ++m_log->ends;
    }

  private:
    std::shared_ptr<Log> m_log;
};

class UpdaterTest : public ::testing::Test {
  protected:
    // Builds a fresh install for each test. It makes keys in the temp folder, an executable script
    // that prints "old" with mode 0755, and a payload of "new" plus 300,000 '#' bytes wrapped as
    // an x86-64 image. publish("0.3.0") then offers that payload, newer than the 0.2.0 that
    // options() reports as running.
    void SetUp() override {
        // An ASSERT here ends the test before any file is written when the temp folder could not
        // be made.
        ASSERT_FALSE(m_temp.path().empty());
        m_folder = m_temp.path();
        m_keys = testing::make_keys(m_folder);
        m_executable = m_folder / "bin" / "ravlin-recorder";
        fs::create_directories(m_executable.parent_path());
        write_file(m_executable, "#!/bin/sh\necho old\n");
        ::chmod(m_executable.c_str(), 0755);
        m_payload = m_folder / "payload";
        write_file(m_payload, testing::x86_64_executable("new" + std::string(300'000, '#')));
        m_server.set_payload_file(m_payload);
        publish("0.3.0");
    }
    // Truncates, so rewriting a path replaces its whole content.
    static void write_file(const fs::path& path, const std::string& bytes) {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    }

    static std::string manifest(const std::string& version, const std::string& url,
                                const std::string& signature) {
        json::Value entry = {{"url", url}, {"signature", signature}};
        json::Value body = json::Value::object();
        body["version"] = version;
        body["notes"] = "Fixes";
        body["pub_date"] = "2026-12-01T12:00:00Z";
        // The single platform key matches kUpdateTarget only on Linux x86-64 builds; elsewhere the
        // updater finds no entry in this manifest.
        body["platforms"] = {{"linux-x86_64", entry}};
        return json::compact(body);
    }

    // The manifest offers `version`; the payload is signed as a release is (`-t "<version>"`), or
    // for `signed_version` when given.
    void publish(const std::string& version,
                 const std::optional<std::string>& signed_version = {}) {
        // The signature's trusted comment is the version text; a differing signed_version, as in
        // publish("0.4.0", "0.3.0"), gives a manifest that accept_manifest rejects as not signed
        // for the version offered.
        m_signature = testing::base64(
            testing::sign_file(m_keys, m_payload, signed_version.value_or(version)));
        // The payload URL points at the same loopback server, which the URL check admits only
        // because options() sets allow_loopback_http.
        m_server.set_manifest(manifest(version, m_server.base_url() + "/payload", m_signature));
    }

    // A running version of the tests' own, so that the version tables stay put across releases
    // (the program's is project()'s: TheProgramsUpdaterRunsAsTheProjectsVersion).
    UpdaterPlugin::Options options() {
        return {.endpoint = m_server.base_url() + "/latest.json",
                .pubkey = m_keys.pubkey_base64,
                .current_version = "0.2.0",
                .executable = m_executable,
                .is_recording = [this] { return m_recording.load(); },
                .channels = [this](std::string_view argument) -> std::unique_ptr<PluginChannel> {
                    // Only this exact argument yields a channel; any other gets nullptr, and every
                    // channel made writes to the one shared log m_channel.
                    if (argument != "__CHANNEL__:7") {
                        return nullptr;
                    }
                    return std::make_unique<RecordingChannel>(m_channel);
                },
                .download_folder = m_folder / "downloads",
                .allow_loopback_http = true};
    }

    static PluginReply call(UpdaterPlugin& plugin, std::string_view command,
                            const json::Value& args) {
        std::promise<PluginReply> promise;
        // The reply may arrive on another thread; the promise carries it back, and a reply not
        // ready within 30 seconds fails the expectation.
        plugin.handle(command, args,
                      [&](PluginReply reply) { promise.set_value(std::move(reply)); });
        auto future = promise.get_future();
        EXPECT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        return future.get();
    }

    // value() throws when the executable cannot be read, which fails the test.
    std::string executable_text() { return files::read_text_file(m_executable).value(); }
    std::size_t downloads_left() {
        std::error_code error;
        std::size_t count = 0;
        // The error_code overload makes a missing downloads folder count as zero rather than
        // throw.
        for ([[maybe_unused]] const auto& entry :
             fs::directory_iterator(m_folder / "downloads", error)) {
            ++count;
        }
        return count;
    }

    // Declared first, so it is built before the other members and destroyed last, after the server
    // has stopped.
    test::TempDir m_temp{"ravlin-updater"};
    fs::path m_folder;
    testing::TestKeys m_keys;
    fs::path m_executable;
    fs::path m_payload;
    std::string m_signature;
    testing::UpdateServer m_server;
    std::atomic<bool> m_recording{false};
    std::shared_ptr<RecordingChannel::Log> m_channel = std::make_shared<RecordingChannel::Log>();
};

}  // namespace ravlin::fw::plugins
