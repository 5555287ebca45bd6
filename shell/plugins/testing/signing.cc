/*
 * Helpers for updater tests: minisign key pairs and signatures made by running the minisign
 * program, base64 in the configuration's form, and a bare x86-64 ELF header. Keys from make_keys
 * feed sign_file, and both abort the whole test program when minisign fails.
 */
#include "shell/plugins/testing/signing.h"

#include <elf.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/files.h"
#include "tests/support/child.h"

namespace ravlin::fw::plugins::testing {

int run_program(const std::vector<std::string>& argv) {
    test::Child child(argv, {.pipe_output = false, .quiet = true});
    if (!child.started()) {
        return -1;
    }
    const int status = child.wait();
    // A child ended by a signal also gives -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TestKeys make_keys(const std::filesystem::path& folder, const std::string& name) {
    TestKeys keys;
    keys.public_file = folder / (name + ".pub");
    keys.secret_file = folder / (name + ".key");
    // Earlier files of the same name are removed first, so the files read back are the ones this
    // call made.
    std::filesystem::remove(keys.public_file);
    std::filesystem::remove(keys.secret_file);
    if (run_program({"minisign", "-G", "-W", "-p", keys.public_file.string(), "-s",
                     keys.secret_file.string()}) != 0) {
        std::fprintf(stderr, "minisign -G failed (is minisign installed?)\n");
        std::abort();
    }
    // The whole text of the public key file is encoded, not just one line of it.
    keys.pubkey_base64 = base64(files::read_text_file(keys.public_file).value());
    return keys;
}

std::string sign_file(const TestKeys& keys, const std::filesystem::path& file,
                      const std::string& trusted_comment, bool legacy) {
    // The signature goes next to the file, e.g. update.bin gives update.bin.minisig.
    const std::filesystem::path signature = file.string() + ".minisig";
    std::filesystem::remove(signature);
    std::vector<std::string> argv = {"minisign", "-S",           "-s", keys.secret_file.string(),
                                     "-m",       file.string(),  "-x", signature.string(),
                                     "-t",       trusted_comment};
    if (legacy) {
        argv.emplace_back("-l");
    }
    if (run_program(argv) != 0) {
        std::fprintf(stderr, "minisign -S failed\n");
        std::abort();
    }
    return files::read_text_file(signature).value();
}

std::string base64(const std::string& bytes) {
    // The encoded length counts the terminating NUL: 3 bytes give 4 characters plus 1, so text
    // holds 5 before pop_back.
    std::string text(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(text.data(), text.size(),
                      reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    text.pop_back();  // the terminating NUL
    return text;
}

std::string x86_64_executable(std::string_view body) {
    // Zero-initialised, so every field not set below, such as the section header table's offset
    // and count, is 0.
    Elf64_Ehdr header{};
    std::memcpy(header.e_ident, ELFMAG, SELFMAG);
    header.e_ident[EI_CLASS] = ELFCLASS64;
    header.e_ident[EI_DATA] = ELFDATA2LSB;
    header.e_ident[EI_VERSION] = EV_CURRENT;
    header.e_ident[EI_OSABI] = ELFOSABI_SYSV;
    header.e_type = ET_DYN;
    header.e_machine = EM_X86_64;
    header.e_version = EV_CURRENT;
    header.e_entry = 0x1040;
    // The program header table is said to start right after the header, where the body's bytes
    // begin.
    header.e_phoff = sizeof(Elf64_Ehdr);
    header.e_ehsize = sizeof(Elf64_Ehdr);
    header.e_phentsize = sizeof(Elf64_Phdr);
    header.e_phnum = 1;
    header.e_shentsize = sizeof(Elf64_Shdr);
    std::string bytes(reinterpret_cast<const char*>(&header), sizeof header);
    bytes.append(body);
    return bytes;
}

}  // namespace ravlin::fw::plugins::testing
