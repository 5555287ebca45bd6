// The fake web service as a program, for end-to-end tests of the application: binds 127.0.0.1 on
// a free port, prints "port <n>" on standard output, and serves until SIGTERM/SIGINT arrives (or,
// with --exit-on-stdin-close, until standard input closes). Control endpoints under /_fake/ script
// faults, seed sign-ins and read back the recorded requests and uploads: "/_fake/uploads" gives
// each upload's "stored_size" and "stored_sha256", "/_fake/stored/<upload_id>" its stored bytes.
// Tests run it through ServiceProcess (fake_service_process.h).
//
// Options: --rotate-refresh-tokens, --machine-session ID:EMAIL, --bridge-code CODE:REFRESH,
//          --user-id SUB, --token-lifetime SECS (of every access token it hands out),
//          --exit-on-stdin-close
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/fake_service/fake_service.h"

int main(int argc, char** argv) {
    using namespace ravlin::fake_service;
    Options options;
    options.control_endpoints = true;
    options.keep_object_bytes = true;
    std::vector<std::pair<std::string, std::string>> sessions;
    std::vector<std::pair<std::string, std::string>> codes;
    bool watch_stdin = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        auto split = [](const std::string& text) {
            const auto at = text.find(':');
            return at == std::string::npos ? std::pair{text, std::string()}
                                           : std::pair{text.substr(0, at), text.substr(at + 1)};
        };
        if (arg == "--rotate-refresh-tokens") {
            options.rotate_refresh_tokens = true;
        } else if (arg == "--machine-session") {
            sessions.push_back(split(value()));
        } else if (arg == "--bridge-code") {
            codes.push_back(split(value()));
        } else if (arg == "--exit-on-stdin-close") {
            watch_stdin = true;
        } else if (arg == "--user-id") {
            options.user_id = value();
        } else if (arg == "--token-lifetime") {
            options.token_lifetime = std::chrono::seconds(std::atoll(value().c_str()));
        } else {
            std::fprintf(stderr, "fake_service: unknown option %s\n", arg.c_str());
            return 2;
        }
    }

    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);  // before any thread starts
    signal(SIGPIPE, SIG_IGN);

    auto service = FakeService::start(options);
    if (!service) {
        std::fprintf(stderr, "fake_service: cannot bind 127.0.0.1\n");
        return 1;
    }
    for (const auto& [id, email] : sessions) {
        service->add_machine_session(id, MachineSession{"", 0, email});
    }
    for (const auto& [code, refresh] : codes) {
        service->add_bridge_code(
            code,
            FakeService::make_access_token(options.user_id,
                                           time(nullptr) + options.token_lifetime.count()),
            refresh);
    }
    std::printf("port %d\n", service->port());
    std::fflush(stdout);

    // Wait for a stop signal, or for standard input to close (the parent went away).
    for (;;) {
        timespec tick{0, 200'000'000};
        if (sigtimedwait(&stop_signals, nullptr, &tick) > 0) {
            break;
        }
        pollfd in{STDIN_FILENO, POLLIN, 0};
        if (watch_stdin && poll(&in, 1, 0) > 0) {
            char buffer[256];
            if (read(STDIN_FILENO, buffer, sizeof buffer) <= 0) {
                break;
            }
        }
    }
    service->stop();
    return 0;
}
