// ravlin-recorder-headless: the back end without a window. Runs the real AppState, the sound
// server libpulse finds, the store and the upload workers, and speaks the command bridge over
// standard input and output, one JSON text per line:
//
//   in:  {"id":<any JSON>,"cmd":"<command>","args":{...}}
//   out: {"id":<id>,"ok":true,"value":<result>}  /  {"id":<id>,"ok":false,"error":<error value>}
//        {"channel":<callback id>,"index":<n>,"message":<RecorderEvent>}
//        {"channel":<callback id>,"index":<n>,"end":true}
//
// Values and errors are byte for byte what the page receives. A line that is not such an object is
// answered {"id":null,"ok":false,"error":"<reason>"}. Log lines go to standard error, laid out by
// the application's own logger: the protocol writes to a private copy of standard output, and
// descriptor 1 is pointed at standard error before anything can print, so no library's stray
// output reaches the protocol either. At the end of standard input the driver waits for the
// outstanding answers, then exits 0.
//
// Flags: --data-dir DIR (default: the application's data folder), --service-origin URL (an http
// origin on a loopback address; default: the built-in service).
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>

#include "app/commands/bridge.h"
#include "app/commands/driver/service_origin.h"
#include "app/state.h"
#include "app/upload/api.h"
#include "app/uploads.h"
#include "common/json.h"
#include "common/log.h"

namespace {

using namespace ravlin;

// Writes each line whole to the protocol stream: one lock around the write and its flush.
class LineWriter {
  public:
    explicit LineWriter(std::FILE* out) : m_out(out) {}
    void write(const std::string& line) {
        std::lock_guard lock(m_mutex);
        std::fwrite(line.data(), 1, line.size(), m_out);
        std::fputc('\n', m_out);
        std::fflush(m_out);
    }

  private:
    std::mutex m_mutex;
    std::FILE* m_out;
};

// The protocol stream: a copy of standard output; descriptor 1 then refers to standard error.
std::FILE* take_stdout() {
    const int protocol = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (protocol < 0 || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) return nullptr;
    return ::fdopen(protocol, "w");
}

class StdoutChannels final : public commands::ChannelSink {
  public:
    explicit StdoutChannels(LineWriter& out) : m_out(out) {}
    // The packet {"index":…} becomes {"channel":<id>,"index":…}.
    bool deliver(std::uint32_t callback_id, std::string payload_json) override {
        if (payload_json.size() < 2 || payload_json.front() != '{') return false;
        m_out.write(fmt::format(R"({{"channel":{},{})", callback_id, payload_json.substr(1)));
        return true;
    }

  private:
    LineWriter& m_out;
};

// Counts invokes whose answer is still due.
class Outstanding {
  public:
    void add() {
        std::lock_guard lock(m_mutex);
        ++m_count;
    }
    void done() {
        {
            std::lock_guard lock(m_mutex);
            --m_count;
        }
        m_changed.notify_all();
    }
    void wait_all() {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [&] { return m_count == 0; });
    }

  private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_count = 0;
};

int usage(const char* why) {
    std::fprintf(stderr,
                 "ravlin-recorder-headless: %s\nusage: ravlin-recorder-headless [--data-dir DIR] "
                 "[--service-origin http://127.0.0.1:PORT]\n",
                 why);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::FILE* protocol = take_stdout();
    if (protocol == nullptr) {
        std::perror("ravlin-recorder-headless: standard output");
        return 1;
    }
    // The application's logger; its lines reach descriptor 1, now standard error.
    log::install_or_die(log::Filter::from_environment(), log::colour_from_environment());

    app::AppStateOptions options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if ((arg == "--data-dir" || arg == "--service-origin") && i + 1 >= argc)
            return usage(("missing value for " + arg).c_str());
        if (arg == "--data-dir") {
            options.data_dir = std::filesystem::path(argv[++i]);
        } else if (arg == "--service-origin") {
            auto origin = commands::loopback_service_origin(argv[++i]);
            if (!origin) return usage(origin.error().c_str());
            app::AuthEndpoints endpoints;
            endpoints.workers_url = *origin;
            endpoints.auth_url = *origin;
            options.auth_endpoints = endpoints;
            // The same origin serves the uploads.
            options.upload_hooks.make_client = [url = *origin] { return app::UploadClient(url); };
        } else {
            return usage(("unknown argument " + arg).c_str());
        }
    }

    const app::UploadWorkerHooks upload_hooks = options.upload_hooks;
    auto created = app::AppState::create(std::move(options));
    if (!created) {
        const bool held = created.error().kind == app::StartupError::Kind::StoreHeld;
        std::fprintf(stderr, "ravlin-recorder-headless: %s%s\n",
                     held ? "the store is held by another running instance: " : "",
                     created.error().error.display().c_str());
        return 1;
    }
    std::shared_ptr<app::AppState> state = *created;
    state->finish_incomplete_sessions();
    if (auto resumed = app::resume_unfinished_uploads(state, upload_hooks); !resumed)
        log::logger("quillbox_lib::commands")
            .warn("Upload resume not started: {}", resumed.error().display());

    LineWriter out(protocol);
    auto channels = std::make_shared<StdoutChannels>(out);
    commands::CommandRuntime runtime;
    Outstanding outstanding;

    for (std::string line; std::getline(std::cin, line);) {
        if (line.empty()) continue;
        auto message = json::parse(line);
        std::string refusal;
        if (!message) {
            refusal = message.error().message;
        } else if (!message->is_object() || !message->contains("cmd") ||
                   !(*message)["cmd"].is_string()) {
            refusal = "expected {\"id\":…,\"cmd\":\"<command>\",\"args\":{…}}";
        } else if (message->contains("args") && !(*message)["args"].is_object()) {
            refusal = "args must be an object";
        }
        if (!refusal.empty()) {
            out.write(fmt::format(R"({{"id":null,"ok":false,"error":{}}})",
                                  json::compact(json::Value(refusal))));
            continue;
        }
        const std::string id =
            message->contains("id") ? json::compact((*message)["id"]) : std::string("null");
        const std::string name = (*message)["cmd"].get<std::string>();
        const std::string args =
            message->contains("args") ? json::compact((*message)["args"]) : std::string("{}");

        outstanding.add();
        commands::Responder responder(name, [&out, &outstanding, id](commands::Reply reply) {
            const std::string envelope = commands::reply_envelope(reply);
            out.write(fmt::format(R"({{"id":{},{})", id, envelope.substr(1)));
            outstanding.done();
        });
        commands::dispatch_command(state,
                                   commands::Invoke{name, args, {"headless driver", channels}},
                                   std::move(responder), runtime);
    }

    outstanding.wait_all();
    runtime.shutdown();
    state.reset();
    return 0;
}
