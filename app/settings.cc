/*
 * Reads and writes the user settings as JSON. read_settings turns settings.json text into a
 * default Settings overwritten key by key: each level passes through as_object, which accepts an
 * object or a positional array, and then through SettingsReader. read_partial_settings reads an
 * already parsed update argument the same way but with exact-length arrays, and Settings::merge
 * applies the resulting PartialSettings in place. load_settings adds the bounded file read, a
 * UTF-8 check and a reset of a setup finished under another version. save_settings writes the
 * pretty form atomically.
 */
#include "app/settings.h"

#include <system_error>
#include <type_traits>

#include "common/files.h"
#include "common/log.h"
#include "common/log_targets.h"
#include "common/utf8.h"

namespace ravlin::app {
namespace {

namespace fs = std::filesystem;

// An empty optional becomes JSON null, which is how an unset mic_device_id, campaign_id or
// setup_app_version appears in the file.
template <typename T>
json::Value optional_value(const std::optional<T>& value) {
    if (!value) return nullptr;
    return json::Value(*value);
}

// The keys of each section, in their fixed order (also the positions of the array form).
constexpr const char* kAudioKeys[] = {
    "mic_device_id", "noise_suppression_enabled", "suppression_level",        "mic_volume",
    "system_volume", "voice_isolation_enabled",   "music_suppression_enabled"};
constexpr const char* kUploadKeys[] = {"auto_upload", "chunk_duration_secs", "keep_local_backup",
                                       "backup_retention_hours"};
constexpr const char* kAccountKeys[] = {"campaign_id", "session_name_template", "setup_completed",
                                        "setup_app_version"};
// The change form has no setup_app_version, because merge stamps it itself; so an exact account
// array in a change has three values, not four.
constexpr const char* kPartialAccountKeys[] = {"campaign_id", "session_name_template",
                                               "setup_completed"};
// These are also the top-level positions, so a whole document may be an array of up to three
// sections in this order.
constexpr const char* kSectionKeys[] = {"audio", "upload", "account"};

// A section given as an object, or as an array of values by position, turned into an object.
// `exact`: the array must have one value per key; otherwise missing trailing values are absent.
template <std::size_t N>
std::expected<json::Value, json::Error> as_object(const json::Value& value,
                                                  const char* const (&keys)[N],
                                                  std::string_view what, bool exact) {
    if (value.is_object()) return value;
    if (!value.is_array()) {
        return std::unexpected(
            json::Error{"invalid type for `" + std::string(what) + "`, expected an object"});
    }
    // A longer array always fails; with exact set, a shorter one fails too. E.g. upload [true,
    // 300, true, 24, 1] has 5 > 4 values and is refused, while read_settings accepts [false, 300]
    // and leaves the last two upload keys absent, so they keep their defaults.
    if (value.size() > N || (exact && value.size() != N)) {
        return std::unexpected(json::Error{"invalid length " + std::to_string(value.size()) +
                                           " for `" + std::string(what) + "`, expected " +
                                           std::to_string(N)});
    }
    json::Value object = json::Value::object();
    // Element i is stored under keys[i], so a null element becomes a present key holding null,
    // handled later by the reader's own null rules.
    for (std::size_t i = 0; i < value.size(); ++i) {
        object[keys[i]] = value[i];
    }
    return object;
}

// The shared reader with the settings file's own rules; the partial form's plain fields use
// `optional` (missing or null changes nothing).
struct SettingsReader : json::FieldReader {
    using FieldReader::FieldReader;

    // Missing key keeps the default; null is a type error unless T is an optional text. A finite
    // number beyond the 32-bit float range keeps that key's default: rounded it would be infinite,
    // which is written back as null, and the next start would then lose every setting.
    template <typename T>
    void value(const char* key, T& out) {
        // Once an earlier key has failed, later calls do nothing, so a section can read every key
        // and check error() once; the first failure is the one reported.
        if (error() || !object().contains(key)) return;
        auto got = json::as<T>(object().at(key), key);
        // Only for float targets: a value that is still a JSON number but does not convert is
        // skipped with no error. So 1e39 or -3.5e38 leave the default, while a string such as "1"
        // still fails.
        if (std::is_same_v<T, float> && !got && object().at(key).is_number()) return;
        take(std::move(got), out);
    }
    void text_or_null(const char* key, std::optional<std::string>& out) {
        // optional() is reached only for a present key, so a missing key leaves the field at its
        // default.
        if (object().contains(key)) optional(key, out);
    }
    // Partial, for the two clearable texts: missing changes nothing, null clears.
    void clearable(const char* key, std::optional<std::optional<std::string>>& out) {
        // patch_field tells a missing key (present false) from a present one, whose value is
        // nullopt for null. So {"campaign_id": null} gives an engaged outer optional holding
        // nullopt, and merge then clears the value.
        json::Patch<std::string> patch;
        take(json::patch_field<std::string>(object(), key), patch);
        if (patch.present) out = std::move(patch.value);
    }
};

}  // namespace

void Settings::merge(const PartialSettings& change) {
    if (const auto& a = change.audio) {
        // Only engaged fields overwrite. For mic_device_id and campaign_id the engaged value may
        // itself be nullopt, and assigning it clears the setting.
        if (a->mic_device_id) audio.mic_device_id = *a->mic_device_id;
        if (a->noise_suppression_enabled) {
            audio.noise_suppression_enabled = *a->noise_suppression_enabled;
        }
        if (a->suppression_level) audio.suppression_level = *a->suppression_level;
        if (a->mic_volume) audio.mic_volume = *a->mic_volume;
        if (a->system_volume) audio.system_volume = *a->system_volume;
        if (a->voice_isolation_enabled) audio.voice_isolation_enabled = *a->voice_isolation_enabled;
        if (a->music_suppression_enabled) {
            audio.music_suppression_enabled = *a->music_suppression_enabled;
        }
    }
    if (const auto& u = change.upload) {
        if (u->auto_upload) upload.auto_upload = *u->auto_upload;
        if (u->chunk_duration_secs) upload.chunk_duration_secs = *u->chunk_duration_secs;
        if (u->keep_local_backup) upload.keep_local_backup = *u->keep_local_backup;
        if (u->backup_retention_hours) upload.backup_retention_hours = *u->backup_retention_hours;
    }
    if (const auto& c = change.account) {
        if (c->campaign_id) account.campaign_id = *c->campaign_id;
        if (c->session_name_template) account.session_name_template = *c->session_name_template;
        if (c->setup_completed) {
            account.setup_completed = *c->setup_completed;
            // Only true stamps kAppVersion; false leaves the old stamp (0.1.0 stays).
            // load_settings resets the stamp only when setup_completed is true.
            if (*c->setup_completed) account.setup_app_version = kAppVersion;
        }
    }
}

json::Value audio_settings_to_json(const AudioSettings& audio) {
    json::Value value = json::Value::object();
    value["mic_device_id"] = optional_value(audio.mic_device_id);
    value["noise_suppression_enabled"] = audio.noise_suppression_enabled;
    // json::f32 writes the float in its short form: the default 0.7F appears as 0.7, as the tests'
    // byte-exact file expects.
    value["suppression_level"] = json::f32(audio.suppression_level);
    value["mic_volume"] = json::f32(audio.mic_volume);
    value["system_volume"] = json::f32(audio.system_volume);
    value["voice_isolation_enabled"] = audio.voice_isolation_enabled;
    value["music_suppression_enabled"] = audio.music_suppression_enabled;
    return value;
}

json::Value upload_settings_to_json(const UploadSettings& upload) {
    json::Value value = json::Value::object();
    value["auto_upload"] = upload.auto_upload;
    // A whole value keeps a fraction part: 300 is written as 300.0.
    value["chunk_duration_secs"] = json::f64(upload.chunk_duration_secs);
    value["keep_local_backup"] = upload.keep_local_backup;
    value["backup_retention_hours"] = upload.backup_retention_hours;
    return value;
}

json::Value account_settings_to_json(const AccountSettings& account) {
    json::Value value = json::Value::object();
    value["campaign_id"] = optional_value(account.campaign_id);
    value["session_name_template"] = account.session_name_template;
    value["setup_completed"] = account.setup_completed;
    value["setup_app_version"] = optional_value(account.setup_app_version);
    return value;
}

json::Value settings_to_json(const Settings& settings) {
    json::Value value = json::Value::object();
    value["audio"] = audio_settings_to_json(settings.audio);
    value["upload"] = upload_settings_to_json(settings.upload);
    value["account"] = account_settings_to_json(settings.account);
    return value;
}

std::expected<Settings, AppError> read_settings(std::string_view text) {
    auto parsed = json::parse(text);
    if (!parsed) return std::unexpected(AppError(parsed.error()));
    // The top level is not exact, so [{"mic_volume": 0.25}] fills only the audio section.
    auto top = as_object(*parsed, kSectionKeys, "settings", false);
    if (!top) return std::unexpected(AppError(top.error()));

    Settings settings;
    auto section = [&](const char* name,
                       auto& keys) -> std::expected<std::optional<json::Value>, json::Error> {
        // A missing section keeps its defaults. A null section goes on to as_object and fails as
        // neither object nor array, unlike in read_partial_settings.
        if (!top->contains(name)) return std::nullopt;
        auto object = as_object(top->at(name), keys, name, false);
        if (!object) return std::unexpected(object.error());
        return std::optional<json::Value>(std::move(*object));
    };

    auto audio = section("audio", kAudioKeys);
    if (!audio) return std::unexpected(AppError(audio.error()));
    if (*audio) {
        SettingsReader r(**audio);
        AudioSettings& a = settings.audio;
        r.text_or_null("mic_device_id", a.mic_device_id);
        r.value("noise_suppression_enabled", a.noise_suppression_enabled);
        r.value("suppression_level", a.suppression_level);
        r.value("mic_volume", a.mic_volume);
        r.value("system_volume", a.system_volume);
        r.value("voice_isolation_enabled", a.voice_isolation_enabled);
        r.value("music_suppression_enabled", a.music_suppression_enabled);
        if (r.error()) return std::unexpected(AppError(*r.error()));
    }
    auto upload = section("upload", kUploadKeys);
    if (!upload) return std::unexpected(AppError(upload.error()));
    if (*upload) {
        SettingsReader r(**upload);
        UploadSettings& u = settings.upload;
        r.value("auto_upload", u.auto_upload);
        r.value("chunk_duration_secs", u.chunk_duration_secs);
        r.value("keep_local_backup", u.keep_local_backup);
        r.value("backup_retention_hours", u.backup_retention_hours);
        if (r.error()) return std::unexpected(AppError(*r.error()));
    }
    // The file form reads all four account keys, so setup_app_version comes back from the file.
    auto account = section("account", kAccountKeys);
    if (!account) return std::unexpected(AppError(account.error()));
    if (*account) {
        SettingsReader r(**account);
        AccountSettings& c = settings.account;
        r.text_or_null("campaign_id", c.campaign_id);
        r.value("session_name_template", c.session_name_template);
        r.value("setup_completed", c.setup_completed);
        r.text_or_null("setup_app_version", c.setup_app_version);
        if (r.error()) return std::unexpected(AppError(*r.error()));
    }
    return settings;
}

std::expected<PartialSettings, json::Error> read_partial_settings(const json::Value& partial) {
    // Every level here is exact, so a whole change given as an array needs three entries, e.g.
    // [null, null, {...}].
    auto top = as_object(partial, kSectionKeys, "partial", true);
    if (!top) return std::unexpected(top.error());

    // A section that is missing or null changes nothing.
    auto section = [&](const char* name,
                       auto& keys) -> std::expected<std::optional<json::Value>, json::Error> {
        // A null section counts as missing and leaves that part of the change unset.
        if (!top->contains(name) || top->at(name).is_null()) return std::nullopt;
        auto object = as_object(top->at(name), keys, name, true);
        if (!object) return std::unexpected(object.error());
        return std::optional<json::Value>(std::move(*object));
    };

    PartialSettings change;
    auto audio = section("audio", kAudioKeys);
    if (!audio) return std::unexpected(audio.error());
    if (*audio) {
        SettingsReader r(**audio);
        PartialAudioSettings a;
        // Only the two clearable texts treat null as clear; for every other key, null and missing
        // both mean no change.
        r.clearable("mic_device_id", a.mic_device_id);
        r.optional("noise_suppression_enabled", a.noise_suppression_enabled);
        r.optional("suppression_level", a.suppression_level);
        r.optional("mic_volume", a.mic_volume);
        r.optional("system_volume", a.system_volume);
        r.optional("voice_isolation_enabled", a.voice_isolation_enabled);
        r.optional("music_suppression_enabled", a.music_suppression_enabled);
        if (r.error()) return std::unexpected(*r.error());
        // A present but empty section is still recorded, with all fields disengaged, so merge
        // changes nothing there.
        change.audio = a;
    }
    auto upload = section("upload", kUploadKeys);
    if (!upload) return std::unexpected(upload.error());
    if (*upload) {
        SettingsReader r(**upload);
        PartialUploadSettings u;
        r.optional("auto_upload", u.auto_upload);
        r.optional("chunk_duration_secs", u.chunk_duration_secs);
        r.optional("keep_local_backup", u.keep_local_backup);
        r.optional("backup_retention_hours", u.backup_retention_hours);
        if (r.error()) return std::unexpected(*r.error());
        change.upload = u;
    }
    // setup_app_version is never read from a change, even when the change is given as an object.
    auto account = section("account", kPartialAccountKeys);
    if (!account) return std::unexpected(account.error());
    if (*account) {
        SettingsReader r(**account);
        PartialAccountSettings c;
        r.clearable("campaign_id", c.campaign_id);
        r.optional("session_name_template", c.session_name_template);
        r.optional("setup_completed", c.setup_completed);
        if (r.error()) return std::unexpected(*r.error());
        change.account = c;
    }
    return change;
}

std::expected<Settings, AppError> load_settings(const fs::path& data_dir) {
    const fs::path path = data_dir / kSettingsFileName;
    // The read is bounded by kMaxStateFileBytes. Only a missing file gives the defaults; any other
    // failure, such as a directory at that path, is an Io error.
    auto text = files::read_regular_file(path, files::kMaxStateFileBytes);
    if (!text && text.error() == std::errc::no_such_file_or_directory) {
        return Settings{};  // missing: the defaults, silently
    }
    if (!text) return std::unexpected(AppError::io(text.error()));
    // Bytes that are not valid UTF-8 fail before parsing, as an Io error with
    // illegal_byte_sequence rather than as Serialization.
    if (!is_valid_utf8(*text)) {
        return std::unexpected(
            AppError::io(std::make_error_code(std::errc::illegal_byte_sequence)));
    }
    auto settings = read_settings(*text);
    if (!settings) return settings;
    AccountSettings& account = settings->account;
    // A finished setup whose stamp is missing or different is marked unfinished, its stamp is
    // dropped, and one INFO line is logged. This happens in memory only; the file is not rewritten
    // here.
    if (account.setup_completed && account.setup_app_version != kAppVersion) {
        log::logger(log::target::kSettings)
            .info("App version changed ({} → {}), resetting setup wizard",
                  account.setup_app_version.value_or("unknown"), kAppVersion);
        account.setup_completed = false;
        account.setup_app_version.reset();
    }
    return settings;
}

std::expected<void, AppError> save_settings(const fs::path& data_dir, const Settings& settings) {
    const std::string text = json::pretty(settings_to_json(settings));
    // Written with owner-only permissions; when the write fails, the earlier file is left as it
    // was.
    auto written = files::write_atomic(data_dir / kSettingsFileName, text, files::kOwnerReadWrite);
    if (!written) return std::unexpected(AppError::io(written.error()));
    return {};
}

}  // namespace ravlin::app
