/*
 * Decides whether a downloaded update may replace the executable. verify_payload first checks the
 * minisign signature over the file, then that the signed trusted comment names the offered
 * version. Last, through check_executable_image, it checks that the file's ELF header describes a
 * program for this machine. Each step returns an error string at its first failure, and a later
 * step runs only after the earlier ones pass.
 */
#include "shell/plugins/updater/payload.h"

#include <elf.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace ravlin::fw::plugins {
namespace {

#if defined(__x86_64__)
constexpr Elf64_Half kRunningMachine = EM_X86_64;
#else
constexpr Elf64_Half kRunningMachine = EM_NONE;  // no update is published for this machine
#endif

std::expected<void, std::string> not_executable(std::string_view why) {
    return std::unexpected(
        fmt::format("the update is not an executable for this computer: {}", why));
}

}  // namespace

std::expected<void, std::string> check_executable_image(const std::filesystem::path& file) {
    // Only the header is read; nothing after the first sizeof(Elf64_Ehdr) bytes is examined.
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return std::unexpected(std::string("the update file cannot be read"));
    }
    Elf64_Ehdr header{};
    std::size_t got = 0;
    auto* bytes = reinterpret_cast<unsigned char*>(&header);
    // Reads until the whole header is in and retries reads interrupted by a signal. A short file
    // ends the loop with got below the header size, and the check below refuses it.
    while (got < sizeof header) {
        const ssize_t n = ::read(fd, bytes + got, sizeof header - got);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (got < sizeof header || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0) {
        return not_executable("not an ELF file");
    }
    if (header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_ident[EI_DATA] != ELFDATA2LSB ||
        header.e_ident[EI_VERSION] != EV_CURRENT || header.e_version != EV_CURRENT) {
        return not_executable("not a 64-bit little-endian ELF file");
    }
    // On a build whose machine is EM_NONE every file is refused, even one whose header also says
    // EM_NONE.
    if (kRunningMachine == EM_NONE || header.e_machine != kRunningMachine) {
        return not_executable("built for another machine");
    }
    // ET_DYN covers position-independent executables. A zero entry point or an empty program
    // header table marks a file that cannot be run as a program.
    if ((header.e_type != ET_EXEC && header.e_type != ET_DYN) || header.e_entry == 0 ||
        header.e_phoff == 0 || header.e_phnum == 0) {
        return not_executable("not a program");
    }
    return {};
}

std::expected<void, std::string> verify_payload(const minisign::PublicKey& key,
                                                const Manifest& manifest,
                                                const std::filesystem::path& file) {
    // The signature is checked first because it also authenticates the trusted comment that the
    // version check reads; before this point the comment is unverified text.
    if (auto verified = minisign::verify_file(key, manifest.signature, file); !verified) {
        return std::unexpected(
            fmt::format("the update's signature does not verify: {}", verified.error().message));
    }
    if (!signed_for_manifest_version(manifest)) {
        return std::unexpected(std::string("the update is not signed for the version offered"));
    }
    return check_executable_image(file);
}

}  // namespace ravlin::fw::plugins
