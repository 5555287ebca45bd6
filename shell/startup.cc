/*
 * Assembles a Framework from StartParts and runs it. Plugins, set-up hook and command handler are
 * handed over first. The Context is then built on a separate thread with an 8 MiB stack, which is
 * joined before anything goes on. After that the framework is built and run() returns the
 * program's exit code. Any failure before run() writes one line on standard error and returns
 * kFatalExitCode. on_loop_ready creates the main window before the set-up hook runs and turns a
 * hook error into an exit request with kFatalExitCode.
 */
#include <pthread.h>

#include <cstddef>
#include <cstdio>
#include <exception>
#include <optional>

#include "shell/framework.h"

namespace ravlin::fw {
namespace {

// 8 * 1024 * 1024 bytes, that is 8 MiB, for the context thread's stack.
constexpr std::size_t kContextStack = std::size_t{8} * 1024 * 1024;

struct ContextJob {
    std::function<Context()> build;
    // Stays empty when build throws, which is how start_app sees the failure.
    std::optional<Context> context;
};

void* context_thread(void* data) {
    auto* job = static_cast<ContextJob*>(data);
    // No exception may leave the thread function; each one becomes one line on standard error and
    // an empty context.
    try {
        job->context = job->build();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "creating the generated context failed: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "creating the generated context failed\n");
    }
    return nullptr;
}

}  // namespace

int start_app(Framework& framework, StartParts parts) {
    for (auto& plugin : parts.plugins) framework.add_plugin(std::move(plugin));
    framework.set_setup_hook(std::move(parts.setup));
    framework.set_command_handler(std::move(parts.commands));

    ContextJob job{std::move(parts.build_context), std::nullopt};
    pthread_attr_t attr;
    pthread_t thread = 0;
    // Short-circuit evaluation: after the first failing call, nothing further runs.
    if (pthread_attr_init(&attr) != 0 || pthread_attr_setstacksize(&attr, kContextStack) != 0 ||
        pthread_create(&thread, &attr, context_thread, &job) != 0) {
        std::fprintf(stderr, "unable to create thread with 8MiB stack\n");
        return kFatalExitCode;
    }
    pthread_attr_destroy(&attr);
    pthread_setname_np(thread, "build-context");
    // Joined at once, so `job`, which lives on this stack, stays valid for the whole life of the
    // thread.
    pthread_join(thread, nullptr);
    if (!job.context) return kFatalExitCode;  // the thread wrote its one line

    if (auto built = framework.build(std::move(*job.context)); !built) {
        std::fprintf(stderr, "error while running the application: %s\n", built.error().c_str());
        return kFatalExitCode;
    }
    return framework.run();
}

void on_loop_ready(Framework& framework, const SetupHook& setup) {
    framework.create_main_window();
    // Without a hook, only the window is made.
    if (!setup) return;
    if (auto result = setup(framework.app()); !result) {
        std::fprintf(stderr, "Failed to setup app: %s\n", result.error().c_str());
        framework.app().exit(kFatalExitCode);
    }
}

}  // namespace ravlin::fw
