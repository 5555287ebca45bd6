// An update replaces our executable only when its signature names the version the manifest
// offers, it is for our platform, and it is an executable of this computer; the program's updater
// compares with project()'s version.
#include <elf.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstring>

#include "common/version.h"
#include "shell/plugins/plugins.h"
#include "shell/plugins/testing/updater_fixture.h"
#include "shell/plugins/updater/payload.h"
#include "shell/plugins/updater/semver.h"

namespace ravlin::fw::plugins {
namespace {

// The executable's content before any install; every refused case must leave it unchanged.
const std::string kOld = "#!/bin/sh\necho old\n";

TEST_F(UpdaterTest, AnUpdateIsOfferedOnlyWhenItsSignatureNamesTheManifestsVersion) {
    struct Case {
        const char* offered;
        const char* signed_as;
    } cases[] = {
        {"9.9.9", "0.1.0"},          // an old release relabelled as new
        {"0.3.0", "0.2.0"},          // our own release
        {"0.3.0", "0.3.1"},          //
        {"0.3.0", "update 0.3.0"},   // not the release form -t "<version>"
        {"0.3.0", "0.3.0 "},         //
        {"0.3.0", "v0.3.0"},         //
        {"0.3.0", "0.3.0+build.1"},  //
    };
    // Each case publishes a payload offered as one version but signed with a different trusted
    // comment. check must refuse it with exactly this message, before any download.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.offered) + " signed as " + c.signed_as);
        publish(c.offered, c.signed_as);
        UpdaterPlugin plugin(options());
        PluginReply update = call(plugin, "check", json::Value::object());
        ASSERT_FALSE(update.has_value()) << update->dump();
        EXPECT_EQ(update.error(), json::Value("the update is not signed for the version offered"));
    }
    // Because every refusal came at check, the payload was never fetched.
    EXPECT_EQ(m_server.payload_requests(), 0);
    EXPECT_EQ(executable_text(), kOld);

    // Signed as a release is: offered and installed.
    publish("9.9.9");
    UpdaterPlugin plugin(options());
    PluginReply update = call(plugin, "check", json::Value::object());
    ASSERT_TRUE(update.has_value()) << update.error().dump();
    // download returns the rid of the stored bytes; install takes that rid together with the
    // update's rid.
    PluginReply bytes = call(plugin, "download", {{"rid", (*update)["rid"]}});
    ASSERT_TRUE(bytes.has_value()) << bytes.error().dump();
    ASSERT_TRUE(call(plugin, "install", {{"updateRid", (*update)["rid"]}, {"bytesRid", *bytes}}));
    // The executable now holds exactly the published payload.
    EXPECT_EQ(executable_text(), files::read_text_file(m_payload).value());
}

TEST_F(UpdaterTest, OnlyTheEntryOfOurPlatformIsRead) {
    // The test server serves only this URL; the other platform's entry points elsewhere and
    // carries a placeholder signature.
    const std::string ours = m_server.base_url() + "/payload";
    auto with_platforms = [&](json::Value platforms) {
        json::Value body = json::Value::object();
        body["version"] = "0.3.0";
        body["platforms"] = std::move(platforms);
        m_server.set_manifest(json::compact(body));
    };
    const json::Value entry = {{"url", ours}, {"signature", m_signature}};
    // Platform names are matched exactly: "Linux-x86_64" differs from ours only in case and is
    // still refused.
    for (const char* other : {"linux-aarch64", "windows-x86_64", "darwin-x86_64", "Linux-x86_64"}) {
        SCOPED_TRACE(other);
        with_platforms({{other, entry}});
        UpdaterPlugin plugin(options());
        PluginReply update = call(plugin, "check", json::Value::object());
        ASSERT_FALSE(update.has_value());
        EXPECT_NE(update.error().get<std::string>().find("no entry for this platform"),
                  std::string::npos);
    }
    // An unusable entry for another platform does not spoil the manifest as long as our entry is
    // present.
    with_platforms({{"linux-aarch64", {{"url", "https://example.com/arm"}, {"signature", "x"}}},
                    {"linux-x86_64", entry}});
    UpdaterPlugin plugin(options());
    PluginReply update = call(plugin, "check", json::Value::object());
    ASSERT_TRUE(update.has_value()) << update.error().dump();
    EXPECT_TRUE(call(plugin, "download", {{"rid", (*update)["rid"]}}).has_value());
    // Exactly one payload fetch is made, for our entry.
    EXPECT_EQ(m_server.payload_requests(), 1);
}

TEST_F(UpdaterTest, APayloadThatIsNotAnExecutableOfThisComputerNeverReplacesOurs) {
    const std::string good = testing::x86_64_executable("new");
    // Copies a valid x86-64 executable and rewrites its header, so each case differs from an
    // acceptable image in one respect.
    auto patched = [&](auto&& change) {
        std::string bytes = good;
        Elf64_Ehdr header{};
        std::memcpy(&header, bytes.data(), sizeof header);
        change(header);
        std::memcpy(bytes.data(), &header, sizeof header);
        return bytes;
    };
    struct Case {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"a shell script", "#!/bin/sh\necho new\n"},
        {"empty", ""},
        {"a cut header", good.substr(0, 40)},
        {"an ARM64 program", patched([](Elf64_Ehdr& h) { h.e_machine = EM_AARCH64; })},
        {"an i386 program", patched([](Elf64_Ehdr& h) { h.e_machine = EM_386; })},
        {"32-bit", patched([](Elf64_Ehdr& h) { h.e_ident[EI_CLASS] = ELFCLASS32; })},
        {"big-endian", patched([](Elf64_Ehdr& h) { h.e_ident[EI_DATA] = ELFDATA2MSB; })},
        {"an object file", patched([](Elf64_Ehdr& h) { h.e_type = ET_REL; })},
        {"a core file", patched([](Elf64_Ehdr& h) { h.e_type = ET_CORE; })},
        {"no entry point", patched([](Elf64_Ehdr& h) { h.e_entry = 0; })},
        {"no program headers", patched([](Elf64_Ehdr& h) { h.e_phnum = 0; })},
        {"bad magic", patched([](Elf64_Ehdr& h) { h.e_ident[EI_MAG3] = 'G'; })},
    };
    // Each bad image is properly signed for 0.3.0, so check accepts it and only the image check
    // after download can refuse it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        write_file(m_payload, c.bytes);
        publish("0.3.0");
        UpdaterPlugin plugin(options());
        PluginReply update = call(plugin, "check", json::Value::object());
        ASSERT_TRUE(update.has_value()) << update.error().dump();
        // Both commands must refuse, so download_and_install cannot install the file before the
        // image check runs.
        for (const char* command : {"download", "download_and_install"}) {
            PluginReply bytes = call(plugin, command, {{"rid", (*update)["rid"]}});
            ASSERT_FALSE(bytes.has_value()) << command;
            EXPECT_NE(bytes.error().get<std::string>().find("not an executable for this computer"),
                      std::string::npos)
                << bytes.error().dump();
        }
        // A refused download leaves no file behind.
        EXPECT_EQ(downloads_left(), 0u);
        EXPECT_EQ(executable_text(), kOld);
    }
}

// The program's updater, built by Plugins as the window builds it, runs as project()'s version:
// that release itself is not offered, a later one is, with project()'s as the current version.
TEST_F(UpdaterTest, TheProgramsUpdaterRunsAsTheProjectsVersion) {
    const Semver ours = Semver::parse(kAppVersion).value();
    // One major version above ours is always newer: with 0.3.0, later is "1.0.0".
    const std::string later = fmt::format("{}.0.0", ours.major + 1);
    // Loopback HTTP is allowed so that the local test server can serve the manifest.
    Plugins plugins({.updater_endpoint = m_server.base_url() + "/latest.json",
                     .updater_pubkey = m_keys.pubkey_base64,
                     .updater_allow_loopback_http = true,
                     .updater_download_folder = m_folder / "downloads"});
    auto check = [&] {
        // The reply arrives through a callback, so it is passed out through a promise and waited
        // on for up to 30 seconds.
        std::promise<PluginReply> promise;
        plugins.handle("plugin:updater|check", json::Value::object(),
                       [&](PluginReply reply) { promise.set_value(std::move(reply)); });
        auto future = promise.get_future();
        EXPECT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        return future.get();
    };

    publish(kAppVersion);
    PluginReply same = check();
    ASSERT_TRUE(same.has_value()) << same.error().dump();
    // Offering our own version gives a null reply, meaning no update.
    EXPECT_EQ(*same, json::Value(nullptr));

    publish(later);
    PluginReply update = check();
    ASSERT_TRUE(update.has_value()) << update.error().dump();
    // currentVersion shows that the updater compared against the project's version.
    EXPECT_EQ((*update)["currentVersion"], kAppVersion);
    EXPECT_EQ((*update)["version"], later);
}

TEST(UpdatePayload, ARealExecutableOfThisComputerPassesTheImageCheck) {
    // The running test binary is itself a real executable of this machine.
    EXPECT_TRUE(check_executable_image("/proc/self/exe").has_value());
    EXPECT_TRUE(check_executable_image(PLUGINS_RESTART_CHILD).has_value());
    // A file that cannot be opened is refused too.
    EXPECT_FALSE(check_executable_image("/nonexistent").has_value());
}

}  // namespace
}  // namespace ravlin::fw::plugins
