// The updater plugin: "check" reads the manifest at the configured endpoint and offers a version
// strictly newer than ours; "download" streams the payload into a private file with progress on
// the page's channel and verifies its minisign signature; "install" verifies it again and
// atomically replaces our executable (install.h). The page then restarts through the process
// plugin. Install (and download_and_install) is refused while a recording runs.
//
// Resources: `check` answers an update id (`rid`), `download` a bytes id; `install` takes both
// (`updateRid`, `bytesRid`). Downloaded files are removed when the plugin goes, and those an
// earlier run left behind when it starts.
//
// Thread: `handle` on the main thread answers refusals at once and queues the work on the
// plugin's one worker thread ("updater"), which answers through the PluginResponder. The destructor
// cancels a running transfer and joins the worker.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "common/json.h"
#include "shell/plugins/plugin.h"
#include "shell/plugins/updater/manifest.h"
#include "shell/plugins/updater/minisign.h"
#include "shell/plugins/updater/semver.h"

namespace ravlin::fw::plugins {

inline constexpr std::uint64_t kMaxUpdateBytes = 256ull << 20;
inline constexpr std::string_view kInstallBeforeDownload =
    "Update.install called before Update.download";
inline constexpr std::string_view kInstallWhileRecording =
    "Cannot install an update while a recording is running";

class UpdaterPlugin {
  public:
    struct Options {
        std::string endpoint{};                // the configuration's manifest URL
        std::string pubkey{};                  // the configuration's key (base64 of the key file)
        std::string current_version{};         // ours: kAppVersion (project())
        std::filesystem::path executable{};    // what install replaces (saved at start-up)
        std::function<bool()> is_recording{};  // unset: never
        PluginChannelResolver channels{};
        // Where downloads go; empty: $XDG_CACHE_HOME (or ~/.cache)/app.ravlin.recorder/updates.
        // Created 0700; files 0600.
        std::filesystem::path download_folder{};
        std::uint64_t max_payload_bytes = kMaxUpdateBytes;
        // Test seam: also fetch http from loopback hosts. Production leaves it false.
        bool allow_loopback_http = false;
        std::chrono::milliseconds connect_timeout{15'000};
        std::chrono::milliseconds manifest_timeout{30'000};
        std::chrono::milliseconds payload_timeout{30 * 60'000};
        // Test seam: called before each install step.
        std::function<void(int step)> before_install_step{};
    };

    explicit UpdaterPlugin(Options options);
    UpdaterPlugin(const UpdaterPlugin&) = delete;
    UpdaterPlugin& operator=(const UpdaterPlugin&) = delete;
    ~UpdaterPlugin();

    // "check" {}, "download" {rid, onEvent}, "install" {updateRid, bytesRid},
    // "download_and_install" {rid, onEvent}.
    void handle(std::string_view command, const json::Value& args, PluginResponder responder);

  private:
    struct Update {
        Manifest manifest;
    };
    struct Downloaded {
        std::int64_t update_rid = 0;
        std::filesystem::path path{};
    };

    void post(std::function<void()> job);
    void run_worker();

    PluginReply check();
    PluginReply download(std::int64_t rid, PluginChannel* channel);
    PluginReply install(std::int64_t update_rid, std::int64_t bytes_rid);
    [[nodiscard]] std::optional<std::filesystem::path> download_folder_path() const;
    void remove_stale_downloads();
    std::expected<std::filesystem::path, std::string> download_folder();

    const Options m_options;
    std::optional<minisign::PublicKey> m_key;
    std::optional<Semver> m_current;
    std::atomic<bool> m_cancel{false};

    std::mutex m_mutex;  // guards the queue, the stop flag and the resource tables
    std::condition_variable m_wake;
    std::deque<std::function<void()>> m_jobs;
    bool m_stopping = false;
    std::int64_t m_next_rid = 1;
    std::map<std::int64_t, Update> m_updates;
    std::map<std::int64_t, Downloaded> m_downloads;
    std::thread m_worker;
};

}  // namespace ravlin::fw::plugins
