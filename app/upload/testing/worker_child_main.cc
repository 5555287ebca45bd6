// Crash-test helper: runs one draining upload worker on a data folder, as the application does
// after a start (interrupted jobs back to pending first), and kills itself with SIGKILL when the
// worker reaches the named step.
// Usage: upload_worker_child <data dir> <service base URL> <access token> <kill step|none>
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>

#include "app/upload/worker.h"

int main(int argc, char** argv) {
    using namespace ravlin;
    using namespace ravlin::app;
    if (argc != 5) {
        std::fprintf(stderr, "usage: upload_worker_child DATA_DIR BASE_URL TOKEN STEP\n");
        return 2;
    }
    const std::string base = argv[2];
    const std::string kill_step = argv[4];
    auto queue = UploadQueue::open(argv[1]);
    if (!queue) {
        std::fprintf(stderr, "store: %s\n", queue.error().error.display().c_str());
        return 3;
    }
    if (!(*queue)->reset_interrupted_uploads()) {
        return 4;
    }
    UploadWorkerHooks hooks;
    hooks.make_client = [&] { return UploadClient(base); };
    hooks.pause = [](UploadSignalReceiver&, std::chrono::seconds) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    };
    hooks.on_step = [&](std::string_view step) {
        if (step == kill_step) {
            std::raise(SIGKILL);
        }
    };
    auto [events, drop] = ravlin::unbounded_channel<UploadEvent>();
    auto [signal, receiver] = watch_channel(true);
    run_upload_worker(*queue, std::string(argv[3]), events, std::move(receiver), hooks);
    return 0;
}
