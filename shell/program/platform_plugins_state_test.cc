// The plugins as the window wires them to the core state (connect_app_state): restart and update
// install are refused while a recording runs and, with the same refusal, while its stop is still
// finishing; sign-in links are dropped while signed in. The real AppState on scripted devices, a
// finish held at its gate, and a loopback update server.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <future>
#include <latch>
#include <optional>
#include <thread>

#include "app/testing/lifecycle_fixture.h"
#include "common/files.h"
#include "common/version.h"
#include "shell/plugins/testing/signing.h"
#include "shell/plugins/testing/update_server.h"
#include "shell/plugins/updater/semver.h"
#include "shell/program/platform_plugins.h"

namespace ravlin::fw {
namespace {

namespace fs = std::filesystem;
using plugins::PluginReply;

// Content of the fake installed executable. The test checks that it is still this after each
// refused install.
const std::string kOld = "#!/bin/sh\necho old\n";

class StatePluginsTest : public app::testing::LifecycleTest {
  protected:
    void SetUp() override {
        LifecycleTest::SetUp();
        ASSERT_NE(m_state, nullptr);
        const fs::path folder = m_dir.path() / "updates";
        fs::create_directories(folder / "bin");
        // The keys generated here sign the payload, and their public key goes to the updater, so
        // the downloaded bytes pass the signature check.
        m_keys = plugins::testing::make_keys(folder);
        m_executable = folder / "bin" / "ravlin-recorder";
        // Written with the old script and then made executable (0755).
        write_file(m_executable, kOld);
        ::chmod(m_executable.c_str(), 0755);
        m_payload = folder / "payload";
        write_file(m_payload, plugins::testing::x86_64_executable("new"));
        m_server.set_payload_file(m_payload);
        // The manifest's version is one major above the running one: for a running 1.4.2 it offers
        // "2.0.0", so the check reports an update.
        const auto ours = plugins::Semver::parse(kAppVersion).value();
        const std::string later = fmt::format("{}.0.0", ours.major + 1);
        json::Value body = json::Value::object();
        body["version"] = later;
        // One linux-x86_64 entry: the payload's URL on the loopback server and a base64 signature
        // of the payload made for that version.
        body["platforms"] = {{"linux-x86_64",
                              {{"url", m_server.base_url() + "/payload"},
                               {"signature", plugins::testing::base64(plugins::testing::sign_file(
                                                 m_keys, m_payload, later))}}}};
        m_server.set_manifest(json::compact(body));

        plugins::PluginsOptions options;
        options.image = {m_executable, {m_executable.string()}};
        options.updater_endpoint = m_server.base_url() + "/latest.json";
        options.updater_pubkey = m_keys.pubkey_base64;
        // Needed because the test server speaks plain http on a loopback address.
        options.updater_allow_loopback_http = true;
        options.updater_download_folder = folder / "downloads";
        // Counts exec calls and returns a string instead of replacing the process; restart then
        // replies with that string as its error.
        options.exec = [this](const fs::path&, const std::vector<std::string>&) {
            ++m_execs;
            return std::string("exec recorded");
        };
        // Wired while m_shared is still empty, so at this point every question answers false; the
        // store below makes them follow m_state.
        connect_app_state(options, m_shared);
        m_plugins.emplace(std::move(options));
        m_shared.store(m_state);  // as the set-up hook does
    }

    static void write_file(const fs::path& path, const std::string& bytes) {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    }
    // Runs one command and waits up to 30 seconds for the reply, which may come from a plugin's
    // worker thread.
    PluginReply call(std::string_view command, const json::Value& args = json::Value::object()) {
        std::promise<PluginReply> promise;
        m_plugins->handle(command, args,
                          [&](PluginReply reply) { promise.set_value(std::move(reply)); });
        auto future = promise.get_future();
        EXPECT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready) << command;
        return future.get();
    }
    std::string executable_text() { return files::read_text_file(m_executable).value(); }

    plugins::testing::TestKeys m_keys;
    fs::path m_executable, m_payload;
    plugins::testing::UpdateServer m_server;
    int m_execs = 0;
    SharedAppState m_shared;
    std::optional<plugins::Plugins> m_plugins;
};

TEST_F(StatePluginsTest, RestartAndInstallWaitForAFinishHeldAtItsGate) {
    // The check's reply holds the update's resource id, which download and install use.
    const PluginReply update = call("plugin:updater|check");
    ASSERT_TRUE(update.has_value()) << update.error().dump();
    const json::Value rid = (*update)["rid"];
    // The download's reply value is the bytes' resource id, passed to install as bytesRid.
    const PluginReply bytes = call("plugin:updater|download", {{"rid", rid}});
    ASSERT_TRUE(bytes.has_value()) << bytes.error().dump();

    // What restart, install and download-and-install answer.
    auto answers = [&] {
        std::vector<json::Value> out;
        for (const PluginReply& reply :
             {call("plugin:process|restart"),
              call("plugin:updater|install", {{"updateRid", rid}, {"bytesRid", *bytes}}),
              call("plugin:updater|download_and_install", {{"rid", rid}})}) {
            // Refusals arrive as errors, so both kinds are reduced to JSON and the three answers
            // can be compared as one vector.
            out.push_back(reply.has_value() ? *reply : reply.error());
        }
        return out;
    };
    // Restart refuses with kRefusedWhileRecording, and both updater commands refuse with
    // kInstallWhileRecording.
    const std::vector<json::Value> refused = {
        json::Value(std::string(plugins::kRefusedWhileRecording)),
        json::Value(std::string(plugins::kInstallWhileRecording)),
        json::Value(std::string(plugins::kInstallWhileRecording))};

    // Starting a capture and writing chunk 0 makes a recording run.
    const std::string id = start();
    write_chunk(id, 0);
    EXPECT_EQ(answers(), refused) << "while recording";

    std::latch at_gate(1);
    std::latch release(1);
    // The fixture calls m_before_join inside the finish before joining. at_gate tells the test the
    // finish has arrived there, and release lets it go on.
    m_before_join = [&] {
        at_gate.count_down();
        release.wait();
    };
    // Runs on its own thread, because finish_recording blocks at the gate until release.
    std::thread stop([&] { EXPECT_TRUE(m_state->finish_recording()); });
    at_gate.wait();
    // The capture already reports Idle, yet the refusals hold: the questions ask
    // recording_or_finishing, not the capture's status.
    EXPECT_EQ(m_state->recording_status(), capture::CaptureState::Idle);
    EXPECT_EQ(answers(), refused) << "while the stop is finishing";
    // No job exists while the finish waits at its gate; after the join there is one.
    EXPECT_EQ(jobs_of(id), 0);
    release.count_down();
    stop.join();

    // Six refused calls left no exec and an unchanged executable.
    EXPECT_EQ(m_execs, 0);
    EXPECT_EQ(executable_text(), kOld);
    EXPECT_EQ(jobs_of(id), 1);

    // Once the finish has ended: the install replaces the executable and the restart runs.
    const PluginReply installed =
        call("plugin:updater|install", {{"updateRid", rid}, {"bytesRid", *bytes}});
    EXPECT_TRUE(installed.has_value()) << installed.error().dump();
    EXPECT_EQ(executable_text(), files::read_text_file(m_payload).value());
    // Restart's error is the exec stub's string, which shows the exec ran.
    EXPECT_EQ(call("plugin:process|restart").error(), json::Value("exec recorded"));
    EXPECT_EQ(m_execs, 1);
}

TEST_F(StatePluginsTest, SignInLinksPassOnlyWhileASignInStartedHereIsPendingAndNobodySignedIn) {
    std::vector<std::pair<std::string, json::Value>> emitted;
    // Attaches directly, without the page's listener watching used in the window.
    m_plugins->deep_link().attach([&](std::string_view event, const json::Value& payload) {
        emitted.emplace_back(event, payload);
    });
    const std::string told(plugins::kUnsolicitedSignInEvent);
    const std::string links(plugins::kNewUrlEvent);
    using Events = std::vector<std::pair<std::string, json::Value>>;
    // With no sign-in started, the link is not passed on; only the unsolicited-sign-in event is
    // emitted, with a null payload.
    m_plugins->deep_link().deliver({"ravlin-recorder://auth?code=unasked"});
    ASSERT_EQ(emitted, (Events{{told, nullptr}}));
    // Makes sign_in_pending true, so the next link is emitted as a new-URL event.
    ASSERT_TRUE(m_state->start_sign_in());  // the sign-in button
    const std::string link = "ravlin-recorder://auth?code=first";
    m_plugins->deep_link().deliver({link});
    ASSERT_EQ(emitted, (Events{{told, nullptr}, {links, json::Value::array({link})}}));
    // Stores a signed-in session, so a later sign-in link gives the signed-in event instead of
    // new-URL.
    sign_in();
    m_plugins->deep_link().deliver({"ravlin-recorder://auth?code=second"});
    EXPECT_EQ(emitted, (Events{{told, nullptr},
                               {links, json::Value::array({link})},
                               {std::string(plugins::kSignInWhileSignedInEvent), nullptr}}));
}

}  // namespace
}  // namespace ravlin::fw
