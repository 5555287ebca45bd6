// The task runtime: two io_contexts of standalone Asio, each run by its own named threads. Command
// tasks go to the workers; whatever may block for long (network, a probe, an event bridge for the
// whole recording) goes to the blocking pool, so a slow call never holds up get_settings.
#include <pthread.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/commands/bridge.h"
#include "common/log.h"
#include "common/log_targets.h"

namespace ravlin::commands {
namespace {

spdlog::logger& runtime_log() { return log::logger(log::target::kCommands); }

using WorkGuard = asio::executor_work_guard<asio::io_context::executor_type>;

struct Pool {
    asio::io_context io;
    std::optional<WorkGuard> guard{asio::make_work_guard(io)};
    std::vector<std::thread> threads;

    // Also reached when the runtime's constructor threw after starting some threads: those are
    // stopped and joined, not destroyed joinable.
    ~Pool() { stop(); }

    void start(unsigned count, const char* prefix) {
        if (count == 0) count = 1;
        for (unsigned i = 0; i < count; ++i) {
            const std::string name = std::string(prefix) + std::to_string(i);
            threads.emplace_back([this, name] {
                ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
                for (;;) {
                    try {
                        io.run();
                        return;
                    } catch (const std::exception& e) {
                        runtime_log().error("Task on {} threw: {}", name, e.what());
                    } catch (...) {
                        runtime_log().error("Task on {} threw", name);
                    }
                }
            });
        }
    }

    void stop() {
        guard.reset();
        io.stop();
        for (auto& thread : threads) {
            if (thread.joinable()) thread.join();
        }
        threads.clear();
    }
};

}  // namespace

struct CommandRuntime::Pools {
    CommandHooks hooks;
    Pool workers;
    Pool blocking;
    std::atomic<bool> stopping{false};
};

CommandRuntime::CommandRuntime() : CommandRuntime(Options{}) {}

CommandRuntime::CommandRuntime(Options options) : m_pools(std::make_unique<Pools>()) {
    m_pools->hooks = std::move(options.hooks);
    m_pools->workers.start(options.workers, "cmd-worker-");
    m_pools->blocking.start(options.blocking, "cmd-block-");
}

CommandRuntime::~CommandRuntime() { shutdown(); }

void CommandRuntime::post_task(Task task) {
    if (m_pools->stopping.load()) return;  // dropped: its responder answers on destruction
    asio::post(m_pools->workers.io, std::move(task));
}

void CommandRuntime::post_blocking(Task task) {
    if (m_pools->stopping.load()) return;
    asio::post(m_pools->blocking.io, std::move(task));
}

void CommandRuntime::shutdown() {
    if (m_pools->stopping.exchange(true)) return;
    m_pools->workers.stop();
    m_pools->blocking.stop();
}

bool CommandRuntime::stopping() const { return m_pools->stopping.load(); }

const CommandHooks& CommandRuntime::hooks() const { return m_pools->hooks; }

}  // namespace ravlin::commands
