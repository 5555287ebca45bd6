// The user settings and settings.json.
//
// settings.json: pretty JSON with the sections "audio", "upload", "account", every key of a section
// in field order, absent optional texts as null. Written atomically (temporary file, rename); a
// missing file means the defaults. Values are never range-checked here: the capture engine keeps
// its own safe chunk length.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "app/app_error.h"
#include "audio-capture/types.h"
#include "common/json.h"
#include "common/version.h"

namespace ravlin::app {

// The application version stamped into setup_app_version.
using ravlin::kAppVersion;
inline constexpr const char* kSettingsFileName = "settings.json";

struct AudioSettings {
    std::optional<std::string> mic_device_id;
    bool noise_suppression_enabled = false;
    float suppression_level = 0.7F;
    float mic_volume = 1.0F;
    float system_volume = 0.8F;
    bool voice_isolation_enabled = false;
    bool music_suppression_enabled = false;
    bool operator==(const AudioSettings&) const = default;
};

struct UploadSettings {
    bool auto_upload = true;
    double chunk_duration_secs = capture::kDefaultChunkSecs;
    bool keep_local_backup = true;
    std::uint32_t backup_retention_hours = 24;
    bool operator==(const UploadSettings&) const = default;
};

struct AccountSettings {
    std::optional<std::string> campaign_id;
    std::string session_name_template;
    bool setup_completed = false;
    std::optional<std::string> setup_app_version;
    bool operator==(const AccountSettings&) const = default;
};

// A change: an absent key changes nothing; for mic_device_id and campaign_id a present key holding
// nullopt clears the value.
struct PartialAudioSettings {
    std::optional<std::optional<std::string>> mic_device_id;
    std::optional<bool> noise_suppression_enabled;
    std::optional<float> suppression_level;
    std::optional<float> mic_volume;
    std::optional<float> system_volume;
    std::optional<bool> voice_isolation_enabled;
    std::optional<bool> music_suppression_enabled;
};
struct PartialUploadSettings {
    std::optional<bool> auto_upload;
    std::optional<double> chunk_duration_secs;
    std::optional<bool> keep_local_backup;
    std::optional<std::uint32_t> backup_retention_hours;
};
struct PartialAccountSettings {
    std::optional<std::optional<std::string>> campaign_id;
    std::optional<std::string> session_name_template;
    std::optional<bool> setup_completed;
};
struct PartialSettings {
    std::optional<PartialAudioSettings> audio;
    std::optional<PartialUploadSettings> upload;
    std::optional<PartialAccountSettings> account;
};

struct Settings {
    AudioSettings audio;
    UploadSettings upload;
    AccountSettings account;

    // Applies a change in place; setup_completed true also stamps kAppVersion. Cannot fail.
    void merge(const PartialSettings& change);
    [[nodiscard]] Settings clone() const { return *this; }
    bool operator==(const Settings&) const = default;
};

// JSON values of the settings (key order fixed); `json::compact` gives the command result form.
json::Value settings_to_json(const Settings& settings);
json::Value audio_settings_to_json(const AudioSettings& audio);
json::Value upload_settings_to_json(const UploadSettings& upload);
json::Value account_settings_to_json(const AccountSettings& account);

// The file reader: sections and keys may be missing (defaults), unknown keys are skipped, a key
// twice, a wrong type or trailing text is an error; a section (or the whole) may be an array of
// values by position. Serialization error.
std::expected<Settings, AppError> read_settings(std::string_view text);
// The update_settings argument (already parsed): objects or exact-length arrays; null sections and
// keys change nothing except the null that clears mic_device_id / campaign_id. The error text is
// for the command layer's argument error.
std::expected<PartialSettings, json::Error> read_partial_settings(const json::Value& partial);

// Reads data_dir/settings.json: defaults when missing; Io or Serialization otherwise. A set-up
// finished under another version comes back unfinished (INFO line, target quillbox_lib::settings).
std::expected<Settings, AppError> load_settings(const std::filesystem::path& data_dir);
// Writes data_dir/settings.json atomically. Callers hold the settings write lock.
std::expected<void, AppError> save_settings(const std::filesystem::path& data_dir,
                                            const Settings& settings);

}  // namespace ravlin::app
