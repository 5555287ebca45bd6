// Tests: a minisign key pair of the test's own, made and used with Debian's minisign program.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace ravlin::fw::plugins::testing {

// Runs a program (no shell) with its output discarded; its exit status, -1 when it cannot run.
int run_program(const std::vector<std::string>& argv);

struct TestKeys {
    std::filesystem::path public_file;
    std::filesystem::path secret_file;
    std::string pubkey_base64;  // the configuration's form
};

// `minisign -G -W` in `folder`. Aborts the test program when minisign is missing.
TestKeys make_keys(const std::filesystem::path& folder, const std::string& name = "test");

// `minisign -S` of `file`: the signature file's text. `legacy`: the "Ed" form (-l).
std::string sign_file(const TestKeys& keys, const std::filesystem::path& file,
                      const std::string& trusted_comment, bool legacy = false);

std::string base64(const std::string& bytes);

// The header of an x86-64 position-independent executable followed by `body`: a payload the
// updater takes for an executable of this computer (it reads the header only; not runnable).
std::string x86_64_executable(std::string_view body);

}  // namespace ravlin::fw::plugins::testing
