// What the headless driver's end-to-end tests check a recording with: the fake service's control
// answers, a file's digest, the driver's lines, the chunk files on disk, and the preloaded fault
// shim's environment.
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "common/json.h"
#include "tests/fake_service/fake_service_process.h"
#include "tests/support/program.h"

namespace ravlin::test {

// The campaign and user a signed-in recording is bound to (so it keeps a notebook and a ledger).
inline constexpr const char* kCampaign = "7b0e4a52-9c1d-4f3e-8a6b-2d5c9e1f0a37";
inline constexpr const char* kUser = "3f2b8c1e-5d4a-4e6f-9b7c-0a1d2e3f4a5b";

// The fake's JSON answer to a control GET (null when it did not answer 200).
inline json::Value control(const fake_service::ServiceProcess& service, const std::string& path) {
    const auto reply = service.get(path);
    if (reply.status != 200) return json::Value();
    auto value = json::parse(reply.body);
    return value ? *value : json::Value();
}

// SHA-256 of the file by sha256sum (lower-case hex; empty when it fails).
inline std::string sha256_of(const std::filesystem::path& path) {
    const auto sum = run_program({"sha256sum", path.string()}, std::chrono::seconds(30));
    return sum.exit_code == 0 ? sum.output.substr(0, 64) : std::string();
}

inline std::size_t count_lines(const std::vector<std::string>& lines, const std::string& text) {
    std::size_t count = 0;
    for (const auto& line : lines) count += line.find(text) != std::string::npos;
    return count;
}

// Chunk files in every capture folder below the data folder `data`.
inline std::size_t chunk_files(const std::filesystem::path& data) {
    std::size_t count = 0;
    std::error_code ignored;
    for (std::filesystem::recursive_directory_iterator it(data / "captures", ignored), end;
         it != end; it.increment(ignored)) {
        count += it->path().parent_path().filename() == "chunks";
    }
    return count;
}

// `environment` with the shim preloaded into a sanitized driver: the sanitizer runtime then is
// not the first library loaded.
inline std::vector<std::string> shim_environment(std::vector<std::string> environment,
                                                 const char* shim) {
    environment.push_back(std::string("LD_PRELOAD=") + shim);
    const char* asan = std::getenv("ASAN_OPTIONS");
    environment.push_back(std::string("ASAN_OPTIONS=") +
                          (asan && *asan ? std::string(asan) + ":" : "") +
                          "verify_asan_link_order=0");
    return environment;
}

}  // namespace ravlin::test
