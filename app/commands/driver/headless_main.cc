// ravlin-recorder-headless: the back end without a window. Runs the real AppState, the sound
// server libpulse finds, the store and the upload workers, and speaks the command bridge over
// standard input and output, one JSON text per line:
//
//   in:  {"id":<any JSON>,"cmd":"<command>","args":{...}}
//   out: {"id":<id>,"ok":true,"value":<result>}  /  {"id":<id>,"ok":false,"error":<error value>}
//        {"channel":<callback id>,"index":<n>,"message":<RecorderEvent>}
//        {"channel":<callback id>,"index":<n>,"end":true}
//
// Values and errors are byte for byte what the page receives; the id is the JSON text the request
// gave. A line that is not such an object is answered {"id":null,"ok":false,"error":"<reason>"},
// and so is a line longer than 16 MiB (never held whole). Log lines go to standard error, laid out
// by the application's own logger: the protocol writes to a private copy of standard output, and
// descriptor 1 is pointed at standard error before anything can print, so no library's stray
// output reaches the protocol either. At the end of standard input, or on SIGTERM, SIGINT or
// SIGHUP, the driver waits for the outstanding answers, then exits 0; a running capture is ended
// on the way out, so its last chunk is written.
//
// Flags: --data-dir DIR (default: the application's data folder), --service-origin URL (an http
// origin on a loopback address; default: the built-in service).
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

#include "app/commands/backend.h"
#include "app/commands/driver/line_reader.h"
#include "app/commands/driver/signal_watcher.h"
#include "common/json.h"
#include "common/log.h"

namespace {

using namespace ravlin;

constexpr std::size_t kMaxLine = std::size_t{16} * 1024 * 1024;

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

// NOLINTNEXTLINE(bugprone-exception-escape): a throw is a fault; no unwinding into thread joins
int main(int argc, char** argv) {
    auto input = commands::LineReader::open(STDIN_FILENO, kMaxLine);
    if (!input) {
        std::fprintf(stderr, "ravlin-recorder-headless: %s\n", input.error().c_str());
        return 1;
    }
    // Before any other thread starts: a signal ends the input as its end would.
    commands::SignalWatcher signals([&input](int) { input->wake(); });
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
        if ((arg == "--data-dir" || arg == "--service-origin") && i + 1 >= argc) {
            return usage(("missing value for " + arg).c_str());
        }
        if (arg == "--data-dir") {
            options.data_dir = std::filesystem::path(argv[++i]);
        } else if (arg == "--service-origin") {
            if (auto used = options.use_service_origin(argv[++i]); !used) {
                return usage(used.error().c_str());
            }
        } else {
            return usage(("unknown argument " + arg).c_str());
        }
    }

    auto opened = commands::Backend::open(std::move(options));
    if (!opened) {
        const bool held = opened.error().kind == app::StartupError::Kind::StoreHeld;
        std::fprintf(stderr, "ravlin-recorder-headless: %s%s\n",
                     held ? "the store is held by another running instance: " : "",
                     opened.error().error.display().c_str());
        return 1;
    }
    std::unique_ptr<commands::Backend> backend = std::move(*opened);
    backend->resume_uploads();

    LineWriter out(protocol);
    auto channels = std::make_shared<StdoutChannels>(out);
    Outstanding outstanding;

    auto refuse = [&out](const std::string& reason) {
        out.write(fmt::format(R"({{"id":null,"ok":false,"error":{}}})",
                              json::compact(json::Value(reason))));
    };
    for (auto next = input->next(); next.kind != commands::LineReader::Kind::End;
         next = input->next()) {
        if (next.kind == commands::LineReader::Kind::TooLong) {
            refuse(fmt::format("the line is longer than {} bytes", kMaxLine));
            continue;
        }
        const std::string& line = next.text;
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
            refuse(refusal);
            continue;
        }
        const std::string id = std::string(json::member_text(line, "id").value_or("null"));
        const std::string name = (*message)["cmd"].get<std::string>();
        const std::string args =
            message->contains("args") ? json::compact((*message)["args"]) : std::string("{}");

        outstanding.add();
        commands::Responder responder(name, [&out, &outstanding, id](const commands::Reply& reply) {
            const std::string envelope = commands::reply_envelope(reply);
            out.write(fmt::format(R"({{"id":{},{})", id, envelope.substr(1)));
            outstanding.done();
        });
        backend->dispatch(commands::Invoke{name, args, {"headless driver", channels}},
                          std::move(responder));
    }

    outstanding.wait_all();
    // A running capture's last chunk is written and its events sent; then the runtime ends, before
    // the protocol stream its event bridges write to.
    backend.reset();
    return 0;
}
