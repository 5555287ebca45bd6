// The command bridge: how a transport (the GTK window's script-message handler, the headless
// driver's stdin, a test) hands an invoke to the back end and gets exactly one answer back, and how
// a command sends ordered messages to a page channel.
//
// A transport does three things:
//   1. implements ChannelSink for each page (delivers a channel packet to a page callback);
//   2. for each invoke message, builds an Invoke and a Responder (whose reply function writes the
//      answer back to the page) and calls dispatch_command;
//   3. keeps one CommandRuntime alive for as long as it dispatches.
//
// Wire texts (docs/page-transport.md): a Reply is {"ok":true,"value":<json>} or
// {"ok":false,"error":<json>} (reply_envelope); a channel packet is {"index":n,"message":<json>},
// then once {"index":n,"end":true} with n the number of messages sent.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/app_error.h"

namespace ravlin::app {
class AppState;
}

namespace ravlin::commands {

using app::CommandError;

// Delivers channel packets to one page. Implemented by the transport.
//
// Thread contract: deliver() is called from any thread (command tasks, event bridges), possibly
// from several at once for different channels; for one channel the calls never overlap and come
// in packet order. It must not block for long (queue the packet and return) and must not call
// back into the bridge. It returns false when the packet cannot reach the page (page gone); the
// caller drops the failure.
class ChannelSink {
  public:
    virtual ~ChannelSink() = default;
    // `payload_json` is the packet text; `callback_id` the page's callback number.
    virtual bool deliver(std::uint32_t callback_id, std::string payload_json) = 0;
};

// Where an invoke came from. Channels named in its arguments are bound to this page.
struct Origin {
    std::string label;                      // for log lines only, e.g. "main window"
    std::shared_ptr<ChannelSink> channels;  // null: the page has no channels (a channel argument
                                            // then gets a sink that drops every packet)
};

// One invoke message, as the transport received it.
struct Invoke {
    std::string name;       // the command name exactly as sent (matched byte for byte)
    std::string args_json;  // the argument object's JSON text ("{}" when none); read strictly
                            // (common/json.h) inside the command's task, never by the dispatcher
    Origin origin;
};

// One answer: `json` is the command's value (ok) or the raw error value (not ok): a CommandError
// object {"code":…,"message":…} or a JSON string for a refusal.
struct Reply {
    bool ok = false;
    std::string json;
};

// {"ok":true,"value":<json>} / {"ok":false,"error":<json>}: the envelope the page receives.
std::string reply_envelope(const Reply& reply);

// The means to answer one invoke. Move-only; copies share nothing.
//
// Exactly once: the first of ok/error/refuse wins and calls the reply function; later calls are
// ignored (and logged at ERROR with the command name). A responder that is destroyed without an
// answer (a task that threw, a runtime shut down before it ran the task) answers the refusal
// "command `<name>` ended without an answer" and logs that at ERROR.
//
// Thread contract: any method may be called from any thread; the reply function runs on the
// calling thread, at most once, and must not block for long (the GTK transport hands it to its
// main loop). The reply function must not throw.
class Responder {
  public:
    using ReplyFn = std::function<void(Reply)>;

    Responder(std::string command_name, ReplyFn reply);
    Responder(Responder&&) noexcept;
    Responder& operator=(Responder&&) noexcept;
    Responder(const Responder&) = delete;
    Responder& operator=(const Responder&) = delete;
    ~Responder();

    // A success: `json_text` is the command's result as compact JSON ("null" when none).
    void ok(std::string json_text);
    // A failing command: written {"code":…,"message":…}.
    void error(const CommandError& error);
    // A refusal (unknown command, unreadable argument): written as a JSON string.
    void refuse(std::string_view text);
    // True once an answer went out.
    [[nodiscard]] bool answered() const;

  private:
    struct State;
    void answer(Reply reply);
    std::unique_ptr<State> m_state;
};

// {"code":…,"message":…}: the wire form of a CommandError (keys in that order).
std::string command_error_json(const CommandError& error);

// A page channel resolved from "__CHANNEL__:<id>". Owned by exactly one user at a time (the
// command, then the event bridge). Not thread-safe: one thread sends at a time.
//
// send() numbers the texts from 0; the destructor sends the end notice {"index":n,"end":true}
// exactly once. A failed delivery is dropped; the numbering goes on.
class PageChannel {
  public:
    PageChannel(std::shared_ptr<ChannelSink> sink, std::uint32_t callback_id);
    PageChannel(const PageChannel&) = delete;
    PageChannel& operator=(const PageChannel&) = delete;
    ~PageChannel();

    // `json_text` must be one JSON value written by our writer. False when delivery failed.
    bool send(std::string_view json_text);
    [[nodiscard]] std::uint32_t callback_id() const { return m_callback_id; }
    [[nodiscard]] std::uint64_t sent() const { return m_next_index; }

  private:
    std::shared_ptr<ChannelSink> m_sink;
    std::uint32_t m_callback_id;
    std::uint64_t m_next_index = 0;
};

// Seams of the command layer; production leaves them empty.
struct CommandHooks {
    // The probe's two seconds of listening; empty: sleep.
    std::function<void(std::chrono::milliseconds)> probe_pause;
    // The platform's screen-capture permission request (blocks); empty: granted (Linux has no
    // such permission).
    std::function<bool()> request_screen_capture;
};

// The task runtime: a pool of workers for command tasks and a pool for blocking work (network
// waits, event bridges, probes), each a standalone-Asio io_context run by named threads.
//
// Thread contract: post_* may be called from any thread and never block. shutdown() (also run by
// the destructor) stops taking tasks, ends the event bridges within ~100 ms and joins every thread;
// tasks not yet run are dropped, so their responders answer the "ended without an answer"
// refusal. Call it from a thread that is not one of the pool's.
class CommandRuntime {
  public:
    struct Options {
        unsigned workers = 4;    // command tasks ("cmd-worker-N")
        unsigned blocking = 16;  // blocking work ("cmd-block-N")
        CommandHooks hooks;
    };
    CommandRuntime();
    explicit CommandRuntime(Options options);
    CommandRuntime(const CommandRuntime&) = delete;
    CommandRuntime& operator=(const CommandRuntime&) = delete;
    ~CommandRuntime();

    using Task = std::move_only_function<void()>;

    void post_task(Task task);
    void post_blocking(Task task);
    void shutdown();
    // True once shutdown() began; long-running blocking tasks poll it.
    [[nodiscard]] bool stopping() const;
    [[nodiscard]] const CommandHooks& hooks() const;

  private:
    struct Pools;
    std::unique_ptr<Pools> m_pools;
};

// Starts the invoke as a task of its command and returns at once: true when `invoke.name` is one of
// the 22 commands. An unknown name is refused at once on the calling thread with the JSON string
// "Command <name> not found" and gives false.
//
// Thread contract: call from any thread (the GTK transport calls it on the main loop). It takes no
// lock, does no input or output and never waits: argument reading, the command's work and the
// answer all happen in the task, on the runtime's threads. `state` and `runtime` must outlive the
// task (the task keeps `state` alive itself; `runtime` must not be destroyed before shutdown()).
bool dispatch_command(std::shared_ptr<app::AppState> state, Invoke invoke, Responder responder,
                      CommandRuntime& runtime);

}  // namespace ravlin::commands
