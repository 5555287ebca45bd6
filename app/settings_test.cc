/*
 * Tests the settings module. save_settings writes the defaults byte-exact with owner-only
 * permissions, and settings_to_json gives the compact form. read_settings is run over a table of
 * inputs, load_settings over missing, broken and version-stamped files, and read_partial_settings
 * with merge over a table of changes; a failed atomic write is checked last. Each table case
 * carries a lambda that turns the starting Settings into the expected one, and a null lambda marks
 * an input that must fail.
 */
#include "app/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <functional>

#include "common/files.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace ravlin::app {
namespace {

using test::LogCapture;
using test::read_file;
using test::TempDir;
using test::write_file;

// Expected output for Settings{}: two-space indentation, keys in field order, unset texts as null,
// floats in short form such as 0.7, the double with a trailing .0, and no newline after the last
// brace.
const char* const kDefaultFile = R"({
  "audio": {
    "mic_device_id": null,
    "noise_suppression_enabled": false,
    "suppression_level": 0.7,
    "mic_volume": 1.0,
    "system_volume": 0.8,
    "voice_isolation_enabled": false,
    "music_suppression_enabled": false
  },
  "upload": {
    "auto_upload": true,
    "chunk_duration_secs": 150.0,
    "keep_local_backup": true,
    "backup_retention_hours": 24
  },
  "account": {
    "campaign_id": null,
    "session_name_template": "",
    "setup_completed": false,
    "setup_app_version": null
  }
})";

TEST(SettingsFile, DefaultsAreWrittenByteExactAndPrivately) {
    TempDir dir;
    ASSERT_TRUE(save_settings(dir.path(), Settings{}));
    const std::string text = read_file(dir.path() / "settings.json");
    EXPECT_EQ(text, kDefaultFile);
    // 23 lines give 22 newlines, which confirms there is no trailing newline.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 22);
    struct stat info {};
    ASSERT_EQ(::stat((dir.path() / "settings.json").c_str(), &info), 0);
    // Only permission bits are compared: read and write for the owner, nothing for group or
    // others.
    EXPECT_EQ(info.st_mode & 0777, 0600U);
    EXPECT_EQ(read_settings(text).value(), Settings{});
}

TEST(SettingsFile, CompactFormForCommandResults) {
    Settings settings;
    // The embedded quotes check that text values are escaped.
    settings.audio.mic_device_id = "Mic \"USB\"";
    // A whole double still shows as 300.0 in the output.
    settings.upload.chunk_duration_secs = 300;
    EXPECT_EQ(
        json::compact(settings_to_json(settings)),
        R"({"audio":{"mic_device_id":"Mic \"USB\"","noise_suppression_enabled":false,)"
        R"("suppression_level":0.7,"mic_volume":1.0,"system_volume":0.8,"voice_isolation_enabled":false,)"
        R"("music_suppression_enabled":false},"upload":{"auto_upload":true,"chunk_duration_secs":300.0,)"
        R"("keep_local_backup":true,"backup_retention_hours":24},"account":{"campaign_id":null,)"
        R"("session_name_template":"","setup_completed":false,"setup_app_version":null}})");
}

TEST(SettingsReader, Table) {
    struct Case {
        const char* name;
        const char* text;
        std::function<void(Settings&)> expect;  // applied to the defaults; empty: an error
    };
    const Case cases[] = {
        {"empty object", "{}", [](Settings&) {}},
        {"one key of one section", R"({"audio": {"mic_volume": 0.5}})",
         [](Settings& s) { s.audio.mic_volume = 0.5F; }},
        {"unknown keys everywhere",
         R"({"x": 1, "audio": {"extra": true}, "upload": {}, "account": {"y": null}})",
         [](Settings&) {}},
        {"integer for a float, fraction for a double",
         R"({"audio": {"system_volume": 1}, "upload": {"chunk_duration_secs": 0.25}})",
         [](Settings& s) {
             // An integer JSON value is accepted for a float field.
             s.audio.system_volume = 1.0F;
             s.upload.chunk_duration_secs = 0.25;
         }},
        {"out-of-range chunk length is kept", R"({"upload": {"chunk_duration_secs": -5}})",
         [](Settings& s) { s.upload.chunk_duration_secs = -5; }},
        {"a float beyond 32 bits costs that key only",
         R"({"audio": {"mic_volume": 1e39, "system_volume": -3.5e38, "suppression_level": 0.5},)"
         R"( "upload": {"auto_upload": false}})",
         [](Settings& s) {
             // 1e39 and -3.5e38 are finite but beyond float range. mic_volume and system_volume
             // keep their defaults, while suppression_level and the upload key in the same text
             // are still read, with no error.
             s.audio.suppression_level = 0.5F;
             s.upload.auto_upload = false;
         }},
        {"the largest float is kept", R"({"audio": {"mic_volume": 3.4028235e38}})",
         [](Settings& s) { s.audio.mic_volume = 3.4028235e38F; }},
        {"texts and nulls",
         R"({"audio": {"mic_device_id": "m"}, "account": {"campaign_id": null, "session_name_template": "T"}})",
         [](Settings& s) {
             // A null campaign_id yields the same nullopt as the default, so only two fields
             // change.
             s.audio.mic_device_id = "m";
             s.account.session_name_template = "T";
         }},
        {"section as array by position", R"({"upload": [false, 300]})",
         [](Settings& s) {
             // These are positions 0 and 1 of the upload keys; the two missing trailing values
             // keep their defaults.
             s.upload.auto_upload = false;
             s.upload.chunk_duration_secs = 300;
         }},
        {"whole settings as array", R"([{"mic_volume": 0.25}])",
         [](Settings& s) { s.audio.mic_volume = 0.25F; }},
        {"array too long", R"({"upload": [true, 300, true, 24, 1]})", nullptr},
        {"empty file", "", nullptr},
        {"key twice", R"({"audio": {"mic_volume": 1, "mic_volume": 2}})", nullptr},
        {"fractional retention", R"({"upload": {"backup_retention_hours": 24.5}})", nullptr},
        {"negative retention", R"({"upload": {"backup_retention_hours": -1}})", nullptr},
        {"retention beyond 32 bits", R"({"upload": {"backup_retention_hours": 4294967296}})",
         nullptr},
        {"null for a bool", R"({"account": {"setup_completed": null}})", nullptr},
        {"text for a float", R"({"audio": {"mic_volume": "1"}})", nullptr},
        {"section not an object", R"({"audio": 3})", nullptr},
        {"trailing text", R"({} x)", nullptr},
    };
    // The failing inputs include 5 > 4 upload values, and a fraction, a negative and 4294967296
    // (one past the 32-bit maximum) for the unsigned retention. Each must fail with kind
    // Serialization.
    for (const Case& c : cases) {
        auto got = read_settings(c.text);
        if (!c.expect) {
            ASSERT_FALSE(got) << c.name;
            EXPECT_EQ(got.error().kind(), AppError::Kind::Serialization) << c.name;
            continue;
        }
        ASSERT_TRUE(got) << c.name << ": " << got.error().display();
        Settings expected;
        c.expect(expected);
        EXPECT_EQ(*got, expected) << c.name;
    }
}

TEST(SettingsLoad, MissingUnreadableAndVersionCheck) {
    TempDir dir;
    // A missing file gives the defaults, and loading does not create the file.
    EXPECT_EQ(load_settings(dir.path()).value(), Settings{});
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "settings.json"));

    struct Case {
        const char* name{};
        const char* text{};
        bool completed{};
        std::optional<std::string> version;
        const char* log{};  // expected INFO line fragment, or nullptr for none
    };
    // The expected lines and stamps assume the current kAppVersion is 0.2.0.
    const Case cases[] = {
        {"other version", R"({"account": {"setup_completed": true, "setup_app_version": "0.1.9"}})",
         false, std::nullopt, "App version changed (0.1.9 → 0.2.0), resetting setup wizard"},
        {"unknown version", R"({"account": {"setup_completed": true}})", false, std::nullopt,
         "App version changed (unknown → 0.2.0), resetting setup wizard"},
        {"same version", R"({"account": {"setup_completed": true, "setup_app_version": "0.2.0"}})",
         true, "0.2.0", nullptr},
        {"not completed",
         R"({"account": {"setup_completed": false, "setup_app_version": "0.1.9"}})", false, "0.1.9",
         nullptr},
    };
    for (const Case& c : cases) {
        write_file(dir.path() / "settings.json", c.text);
        // A new capture per case, so the counts cover only this load.
        LogCapture logs;
        auto loaded = load_settings(dir.path());
        ASSERT_TRUE(loaded) << c.name;
        EXPECT_EQ(loaded->account.setup_completed, c.completed) << c.name;
        EXPECT_EQ(loaded->account.setup_app_version, c.version) << c.name;
        if (c.log) {
            EXPECT_EQ(logs.count(c.log), 1) << c.name << "\n" << logs.text();
            // The reset logs exactly one INFO line and nothing else at that level.
            EXPECT_EQ(logs.count("INFO"), 1) << c.name;
        } else {
            EXPECT_EQ(logs.text(), "") << c.name;
        }
        // The reset happens in memory only, so the file keeps its original text.
        EXPECT_EQ(read_file(dir.path() / "settings.json"), c.text)
            << "not written back: " << c.name;
    }

    write_file(dir.path() / "settings.json", "{");
    EXPECT_EQ(load_settings(dir.path()).error().kind(), AppError::Kind::Serialization);
    // \xff is not valid UTF-8, so the load fails as an Io error before parsing; the expected text
    // is the system's message for illegal_byte_sequence.
    write_file(dir.path() / "settings.json",
               "{\"account\": {\"session_name_template\": \"\xff\"}}");
    EXPECT_EQ(load_settings(dir.path()).error().display(),
              "IO error: Invalid or incomplete multibyte or wide character");
    std::filesystem::remove(dir.path() / "settings.json");
    // A directory at the file's path is not a missing file: it must give an Io error, not the
    // defaults.
    std::filesystem::create_directory(dir.path() / "settings.json");
    EXPECT_EQ(load_settings(dir.path()).error().display(), "IO error: Is a directory");
}

TEST(SettingsChange, PartialReaderAndMergeTable) {
    // The starting point differs from the defaults in both clearable texts and in the stamp, so
    // clearing and stamping show in the merged result.
    Settings chosen;
    chosen.audio.mic_device_id = "usb";
    chosen.account.campaign_id = "camp";
    chosen.account.setup_app_version = "0.1.0";

    struct Case {
        const char* name;
        const char* partial;
        std::function<void(Settings&)> expect;  // applied to `chosen`; empty: reader error
    };
    const Case cases[] = {
        {"null microphone clears it", R"({"audio": {"mic_device_id": null}})",
         [](Settings& s) { s.audio.mic_device_id.reset(); }},
        {"null campaign clears it", R"({"account": {"campaign_id": null}})",
         [](Settings& s) { s.account.campaign_id.reset(); }},
        {"empty, null and missing sections change nothing", R"({"audio": {}, "upload": null})",
         [](Settings&) {}},
        {"null keys other than the two texts change nothing",
         R"({"audio": {"mic_volume": null}, "account": {"setup_completed": null}})",
         [](Settings&) {}},
        {"setup completed stamps the version", R"({"account": {"setup_completed": true}})",
         [](Settings& s) {
             // setup_completed true stamps kAppVersion, taken here to be 0.2.0.
             s.account.setup_completed = true;
             s.account.setup_app_version = "0.2.0";
         }},
        {"setup reset keeps the version", R"({"account": {"setup_completed": false}})",
         [](Settings&) {}},
        {"setup_app_version is never taken from a change",
         R"({"account": {"setup_app_version": "9"}})", [](Settings&) {}},
        {"upload section as exact array", R"({"upload": [false, 300, false, 48]})",
         [](Settings& s) {
             // An exact four-value array replaces every upload field.
             s.upload = UploadSettings{false, 300, false, 48};
         }},
        {"whole change as exact array", R"([null, null, {"session_name_template": ""}])",
         [](Settings&) {}},
        {"several keys",
         R"({"audio": {"mic_device_id": "new", "suppression_level": 0.33, "noise_suppression_enabled": true}})",
         [](Settings& s) {
             s.audio.mic_device_id = "new";
             s.audio.suppression_level = 0.33F;
             s.audio.noise_suppression_enabled = true;
         }},
        {"short array", R"({"upload": [true, 300]})", nullptr},
        {"text for a float", R"({"audio": {"mic_volume": "0.5"}})", nullptr},
        {"section of wrong type", R"({"account": true})", nullptr},
        {"argument not an object", R"("x")", nullptr},
        {"negative retention", R"({"upload": {"backup_retention_hours": -2}})", nullptr},
    };
    // Failing cases are only checked for failure. E.g. [true, 300] fails because a change must
    // give exactly four upload values, and -2 cannot fill the unsigned retention.
    for (const Case& c : cases) {
        // The text is parsed first, because the reader takes an already parsed argument.
        auto change = read_partial_settings(json::parse(c.partial).value());
        if (!c.expect) {
            EXPECT_FALSE(change) << c.name;
            continue;
        }
        ASSERT_TRUE(change) << c.name << ": " << change.error().message;
        // Merging onto a copy of chosen also compares the fields the change leaves alone.
        Settings merged = chosen;
        merged.merge(*change);
        Settings expected = chosen;
        c.expect(expected);
        EXPECT_EQ(merged, expected) << c.name;
    }
}

TEST(SettingsFile, FailedSaveKeepsThePreviousFile) {
    TempDir dir;
    ASSERT_TRUE(save_settings(dir.path(), Settings{}));
    Settings changed;
    changed.audio.mic_volume = 0.1F;
    // An injected ENOSPC at the write step makes save_settings fail with that error.
    files::inject_fault_for_tests(files::FaultStep::Write, ENOSPC);
    auto saved = save_settings(dir.path(), changed);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().display(), "IO error: No space left on device");
    // The earlier file is still there byte for byte.
    EXPECT_EQ(read_file(dir.path() / "settings.json"), kDefaultFile);
}

}  // namespace
}  // namespace ravlin::app
