/*
 * Serves the updater commands on one worker thread: handle checks arguments on the caller's
 * thread, refuses at once what it can, and posts the rest as jobs, which post queues under m_mutex
 * and run_worker runs in order. check fetches and accepts a signed manifest and records it under a
 * new resource id. download streams that update's payload into a private file, verifies it and
 * records the file under a second id. install needs both ids and replaces the executable. The
 * tables and the id counter are shared across threads, so each access takes m_mutex, while network
 * and file work run outside it; m_cancel lets the destructor end a transfer.
 */
#include "shell/plugins/updater/updater.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdlib>

#include "common/files.h"
#include "common/log.h"
#include "common/log_targets.h"
#include "shell/plugins/config.h"
#include "shell/plugins/updater/fetch.h"
#include "shell/plugins/updater/install.h"
#include "shell/plugins/updater/payload.h"

namespace ravlin::fw::plugins {
namespace {

namespace fs = std::filesystem;

spdlog::logger& updater_log() { return log::logger(log::target::kUpdater); }

// Progress messages are sent per MiB, not per network block.
constexpr std::uint64_t kProgressStep = 1 << 20;

// Yields the integer only when args is an object holding key and json::as converts it; any other
// shape counts as missing, which handle answers with invalid_args.
std::optional<std::int64_t> rid_argument(const json::Value& args, const char* key) {
    if (!args.is_object() || !args.contains(key)) {
        return std::nullopt;
    }
    auto rid = json::as<std::int64_t>(args[key], key);
    return rid ? std::optional(*rid) : std::nullopt;
}

std::string invalid_args(std::string_view key, std::string_view command) {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command,
                       "missing or not an integer resource id");
}

}  // namespace

UpdaterPlugin::UpdaterPlugin(Options options) : m_options(std::move(options)) {
    // An unusable key is only logged: the plugin still runs, and check refuses every request while
    // m_key is empty.
    if (auto key = minisign::parse_public_key(m_options.pubkey)) {
        m_key = *key;
    } else {
        updater_log().error("Updater public key unusable: {}", key.error().message);
    }
    // A version Semver cannot parse leaves m_current empty, which check also answers as not
    // configured.
    m_current = Semver::parse(m_options.current_version);
    // Downloads are this process's resources: what an earlier run left (a restart is an exec, a
    // kill skips the destructor) goes first, before any download of ours can start.
    post([this] { remove_stale_downloads(); });
    // The cleanup job is queued before the worker starts, and jobs run first in, first out, so
    // stale files are gone before any download job can create one.
    m_worker = std::thread([this] {
        ::pthread_setname_np(::pthread_self(), "updater");
        run_worker();
    });
}

UpdaterPlugin::~UpdaterPlugin() {
    {
        std::lock_guard lock(m_mutex);
        // Set under the lock so the worker's wait predicate cannot miss it between its check and
        // its sleep.
        m_stopping = true;
    }
    // m_cancel reaches a running fetch through FetchOptions::cancel, and makes guarded jobs still
    // queued refuse instead of starting.
    m_cancel = true;
    m_wake.notify_all();
    // After the join no job can still be adding to m_downloads, so the table is read without the
    // lock; removal errors are ignored through error.
    m_worker.join();
    std::error_code error;
    for (const auto& [rid, downloaded] : m_downloads) {
        fs::remove(downloaded.path, error);
    }
}

void UpdaterPlugin::post(std::function<void()> job) {
    {
        std::lock_guard lock(m_mutex);
        m_jobs.push_back(std::move(job));
    }
    m_wake.notify_one();
}

void UpdaterPlugin::run_worker() {
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lock(m_mutex);
            // Sleeps until there is a job or a stop; a spurious wake with neither waits again.
            m_wake.wait(lock, [this] { return m_stopping || !m_jobs.empty(); });
            if (m_stopping) {
                // Jobs not started are answered so that no invoke stays unanswered.
                while (!m_jobs.empty()) {
                    job = std::move(m_jobs.front());
                    m_jobs.pop_front();
                    // The lock is released while a drained job runs because check, download and
                    // install take m_mutex themselves.
                    lock.unlock();
                    job();
                    lock.lock();
                }
                return;
            }
            job = std::move(m_jobs.front());
            m_jobs.pop_front();
        }
        // Catching here keeps one throwing job from ending the thread and stranding later jobs;
        // jobs from handle already catch std::exception and answer it, so this mostly covers
        // directly posted jobs such as the cleanup.
        try {
            job();
        } catch (const std::exception& error) {
            updater_log().error("Updater job failed: {}", error.what());
        } catch (...) {
            updater_log().error("Updater job failed with an unknown exception");
        }
    }
}

void UpdaterPlugin::handle(std::string_view command, const json::Value& args,
                           PluginResponder responder) {
    // Wraps work so its reply always comes from the worker: a refusal when m_cancel is set, work's
    // reply otherwise, or a refusal carrying the message of a std::exception it throws.
    auto guarded = [this](PluginResponder reply, auto work) {
        post([this, reply = std::move(reply), work = std::move(work)]() mutable {
            if (m_cancel) {
                reply(refuse("the updater is shutting down"));
                return;
            }
            try {
                reply(work());
            } catch (const std::exception& error) {
                reply(refuse(fmt::format("the updater failed: {}", error.what())));
            }
        });
    };
    // Sampled once, so a request to install while recording is refused before it is queued;
    // install checks again on the worker because recording can start while the job waits.
    const bool recording = m_options.is_recording && m_options.is_recording();

    if (command == "check") {
        guarded(std::move(responder), [this] { return check(); });
        return;
    }
    if (command == "download" || command == "download_and_install") {
        // The rid is checked before recording, so a missing rid is reported even while a recording
        // runs.
        auto rid = rid_argument(args, "rid");
        if (!rid) {
            responder(refuse(invalid_args("rid", command)));
            return;
        }
        if (command == "download_and_install" && recording) {
            responder(refuse(std::string(kInstallWhileRecording)));
            return;
        }
        std::shared_ptr<PluginChannel> channel;
        // The channel is resolved on this thread and held by shared_ptr inside the job, so it
        // lives until the job ends; without onEvent or a resolver, download sends no events.
        if (args.contains("onEvent") && args["onEvent"].is_string() && m_options.channels) {
            channel = m_options.channels(args["onEvent"].get<std::string>());
        }
        const bool and_install = command == "download_and_install";
        guarded(std::move(responder), [this, rid = *rid, channel, and_install]() -> PluginReply {
            PluginReply downloaded = download(rid, channel.get());
            // end runs once download returns, success or not, and before any install, so the
            // page's event stream closes even if install then fails.
            if (channel) {
                channel->end();
            }
            if (!downloaded || !and_install) {
                return downloaded;
            }
            // A successful download answers its bytes id, which goes straight to install with the
            // update's rid.
            return install(rid, downloaded->get<std::int64_t>());
        });
        return;
    }
    if (command == "install") {
        auto update_rid = rid_argument(args, "updateRid");
        auto bytes_rid = rid_argument(args, "bytesRid");
        // A missing updateRid is an argument error, while a missing bytesRid is answered as an
        // install before download.
        if (!update_rid) {
            responder(refuse(invalid_args("updateRid", command)));
            return;
        }
        if (!bytes_rid) {
            responder(refuse(std::string(kInstallBeforeDownload)));
            return;
        }
        if (recording) {
            responder(refuse(std::string(kInstallWhileRecording)));
            return;
        }
        guarded(std::move(responder), [this, update_rid = *update_rid, bytes_rid = *bytes_rid] {
            return install(update_rid, bytes_rid);
        });
        return;
    }
    responder(refuse(fmt::format("Command plugin:updater|{} not found", command)));
}

PluginReply UpdaterPlugin::check() {
    // Only check creates updates, so download and install, which reach only rids made here, can
    // dereference m_key.
    if (!m_key || !m_current) {
        return refuse("the updater is not configured");
    }
    FetchOptions fetch;
    fetch.allow_loopback_http = m_options.allow_loopback_http;
    fetch.connect_timeout = m_options.connect_timeout;
    fetch.total_timeout = m_options.manifest_timeout;
    // Pointing at m_cancel lets the destructor end this fetch early.
    fetch.cancel = &m_cancel;
    auto text = fetch_text(m_options.endpoint, fetch);
    if (!text) {
        return refuse(text.error());
    }
    // accepted holds an error, an empty optional when nothing newer than m_current is offered, or
    // the manifest.
    auto accepted = accept_manifest(*text, *m_key, *m_current, m_options.allow_loopback_http);
    if (!accepted) {
        return refuse(accepted.error());
    }
    if (!*accepted) {
        updater_log().info("No update newer than {} is offered", m_current->to_string());
        // Nothing newer answers null rather than a refusal, and records nothing.
        return json::Value(nullptr);
    }
    std::optional<Manifest>& manifest = *accepted;
    json::Value answer = json::Value::object();
    std::int64_t rid = 0;
    {
        std::lock_guard lock(m_mutex);
        // One counter serves updates and downloads, so ids never collide across the two tables: a
        // first check answers 1, its download 2, a second check 3.
        rid = m_next_rid++;
    }
    answer["rid"] = rid;
    answer["currentVersion"] = m_options.current_version;
    answer["version"] = manifest->version_text;
    answer["date"] = manifest->pub_date ? json::Value(*manifest->pub_date) : json::Value(nullptr);
    answer["body"] = manifest->notes ? json::Value(*manifest->notes) : json::Value(nullptr);
    answer["rawJson"] = manifest->raw;
    updater_log().info("Update {} offered", manifest->version_text);
    // The lock is taken again only to record the update; the manifest is moved in after answer
    // copied its fields.
    std::lock_guard lock(m_mutex);
    m_updates.emplace(rid, Update{std::move(*manifest)});
    return answer;
}

std::optional<fs::path> UpdaterPlugin::download_folder_path() const {
    // An explicit folder wins; otherwise XDG_CACHE_HOME if absolute, then HOME/.cache if absolute.
    // With XDG_CACHE_HOME unset and HOME=/home/u the folder is /home/u/.cache/kIdentifier/updates;
    // relative or missing values give no folder and download refuses.
    if (!m_options.download_folder.empty()) {
        return m_options.download_folder;
    }
    const char* cache = std::getenv("XDG_CACHE_HOME");
    const char* home = std::getenv("HOME");
    fs::path folder;
    if (cache != nullptr && fs::path(cache).is_absolute()) {
        folder = fs::path(cache);
    } else if (home != nullptr && fs::path(home).is_absolute()) {
        folder = fs::path(home) / ".cache";
    } else {
        return std::nullopt;
    }
    return folder / std::string(kIdentifier) / "updates";
}

void UpdaterPlugin::remove_stale_downloads() {
    const auto folder = download_folder_path();
    std::error_code error;
    // symlink_status keeps a folder that is a symbolic link from being entered; a missing folder
    // or any error skips the cleanup.
    if (!folder || !fs::is_directory(fs::symlink_status(*folder, error))) {
        return;
    }
    int removed = 0;
    for (const auto& entry : fs::directory_iterator(*folder, error)) {
        const std::string name = entry.path().filename().string();
        std::error_code entry_error;
        // Only regular files with download's mkostemp prefix are removed, never links or other
        // names, and a file is counted only if its removal succeeded.
        if (name.starts_with("update-") &&
            entry.symlink_status(entry_error).type() == fs::file_type::regular &&
            fs::remove(entry.path(), entry_error)) {
            ++removed;
        }
    }
    if (removed > 0) {
        updater_log().info("Removed {} update download(s) left by an earlier run", removed);
    }
}

std::expected<fs::path, std::string> UpdaterPlugin::download_folder() {
    const auto folder = download_folder_path();
    if (!folder) {
        return std::unexpected(std::string("no folder for the download"));
    }
    if (auto created = files::create_private_dirs(*folder); !created) {
        return std::unexpected(
            fmt::format("cannot create the download folder: {}", created.error().message()));
    }
    return *folder;
}

PluginReply UpdaterPlugin::download(std::int64_t rid, PluginChannel* channel) {
    Manifest manifest;
    {
        std::lock_guard lock(m_mutex);
        auto found = m_updates.find(rid);
        if (found == m_updates.end()) {
            return refuse(fmt::format("no update with resource id {}", rid));
        }
        manifest = found->second.manifest;
    }
    auto folder = download_folder();
    if (!folder) {
        return refuse(folder.error());
    }
    // mkostemp replaces the six X with a unique suffix and creates the file owner-only; O_CLOEXEC
    // keeps the descriptor out of any program started by exec.
    std::string path = (*folder / "update-XXXXXX").string();
    const int fd = ::mkostemp(path.data(), O_CLOEXEC);
    if (fd < 0) {
        return refuse("cannot create the download file");
    }
    std::uint64_t unreported = 0;
    FetchProgress progress;
    // Started carries the content length when the server gives one, null otherwise.
    progress.started = [&](std::optional<std::uint64_t> length) {
        if (channel != nullptr) {
            json::Value data = json::Value::object();
            data["contentLength"] = length ? json::Value(*length) : json::Value(nullptr);
            channel->send(json::Value{{"event", "Started"}, {"data", std::move(data)}});
        }
    };
    // Chunks are summed and sent as one Progress per kProgressStep: 64 chunks of 16 KiB send one
    // event of 1048576 and reset the count.
    progress.chunk = [&](std::uint64_t bytes) {
        unreported += bytes;
        if (channel != nullptr && unreported >= kProgressStep) {
            channel->send(json::Value{{"event", "Progress"},
                                      {"data", json::Value{{"chunkLength", unreported}}}});
            unreported = 0;
        }
    };
    FetchOptions fetch;
    fetch.allow_loopback_http = m_options.allow_loopback_http;
    fetch.connect_timeout = m_options.connect_timeout;
    fetch.total_timeout = m_options.payload_timeout;
    fetch.max_bytes = m_options.max_payload_bytes;
    fetch.cancel = &m_cancel;
    auto fetched = fetch_to_file(manifest.url, fd, fetch, progress);
    // fsync runs only after a complete transfer; the descriptor is closed on every path, before
    // verification reads the file by path.
    const bool synced = fetched && ::fsync(fd) == 0;
    ::close(fd);
    // Every failure after the file exists goes through discard, so no partial or rejected file
    // stays behind.
    auto discard = [&](std::string message) {
        ::unlink(path.c_str());
        updater_log().warn("Update download failed: {}", message);
        return refuse(std::move(message));
    };
    if (!fetched) {
        return discard(fetched.error());
    }
    if (!synced) {
        return discard("cannot write the download file");
    }
    // The remainder below one step is sent only on success, so the chunkLength values add up to
    // the bytes written.
    if (channel != nullptr && unreported > 0) {
        channel->send(
            json::Value{{"event", "Progress"}, {"data", json::Value{{"chunkLength", unreported}}}});
    }
    // Only a payload matching the manifest's signature gets Finished and a bytes id.
    if (auto verified = verify_payload(*m_key, manifest, path); !verified) {
        return discard(verified.error());
    }
    if (channel != nullptr) {
        channel->send(json::Value{{"event", "Finished"}});
    }
    std::lock_guard lock(m_mutex);
    const std::int64_t bytes_rid = m_next_rid++;
    // The record keeps the update's rid so install can match the pair.
    m_downloads.emplace(bytes_rid, Downloaded{rid, path});
    updater_log().info("Update {} downloaded and verified ({} bytes)", manifest.version_text,
                       *fetched);
    return json::Value(bytes_rid);
}

PluginReply UpdaterPlugin::install(std::int64_t update_rid, std::int64_t bytes_rid) {
    Manifest manifest;
    fs::path payload;
    {
        std::lock_guard lock(m_mutex);
        auto update = m_updates.find(update_rid);
        auto bytes = m_downloads.find(bytes_rid);
        // Both ids are looked up in one locked step; a bytes id that is unknown or belongs to
        // another update is refused like no download, e.g. bytes id 2 from update 1 given with
        // updateRid 3.
        if (bytes == m_downloads.end() || bytes->second.update_rid != update_rid ||
            update == m_updates.end()) {
            return refuse(std::string(kInstallBeforeDownload));
        }
        manifest = update->second.manifest;
        payload = bytes->second.path;
    }
    // Checked again on the worker because a recording may have started after handle looked.
    if (m_options.is_recording && m_options.is_recording()) {
        return refuse(std::string(kInstallWhileRecording));
    }
    if (m_options.executable.empty()) {
        return refuse("the executable path is unknown");
    }
    InstallHooks hooks;
    if (m_options.before_install_step) {
        // Passes each InstallStep to the test hook as an int.
        hooks.before = [this](InstallStep step) {
            m_options.before_install_step(static_cast<int>(step));
        };
    }
    // The bytes written beside the executable are verified again, so a file changed after download
    // is rejected; manifest is captured by reference, which holds since replace_executable runs
    // within this call.
    hooks.verify = [&](const fs::path& written) {
        return verify_payload(*m_key, manifest, written);
    };
    if (auto replaced = replace_executable(payload, m_options.executable, hooks); !replaced) {
        updater_log().error("Update install failed: {}", replaced.error());
        return refuse(replaced.error());
    }
    updater_log().info("Update {} installed", manifest.version_text);
    // The download stays recorded, so its file is removed only by the destructor or the next
    // start's cleanup.
    return json::Value(nullptr);
}

}  // namespace ravlin::fw::plugins
