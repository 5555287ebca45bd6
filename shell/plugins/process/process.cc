/*
 * Restarts the program in place. The command line saved at start-up loses its deep links,
 * descriptors above standard error are marked close-on-exec, and exec replaces the image. The
 * plugin handler and the direct call share restart, which checks the recording callback and the
 * saved path before any exec.
 */
#include "shell/plugins/process/process.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/log.h"
#include "common/log_targets.h"
#include "shell/plugins/deep_link/deep_link.h"

namespace ravlin::fw::plugins {
namespace {

spdlog::logger& process_log() { return log::logger(log::target::kProcess); }

void mark_all_close_on_exec() {
    // close_range from 3 to the highest number with the cloexec flag sets the flag without closing
    // anything; 0, 1 and 2 stay inheritable for the new image.
    if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) == 0) {
        return;
    }
    // Kernels before 5.11: walk the descriptor table.
    const long limit = ::sysconf(_SC_OPEN_MAX);
    // Without a usable limit, 4096 bounds the walk; fcntl fails on unopened numbers and those are
    // skipped.
    for (int fd = 3; fd < (limit > 0 ? limit : 4096); ++fd) {
        int flags = ::fcntl(fd, F_GETFD);
        if (flags >= 0 && (flags & FD_CLOEXEC) == 0) {
            ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
        }
    }
}

}  // namespace

StartupImage StartupImage::capture(int argc, const char* const* argv) {
    StartupImage image;
    std::error_code error;
    // On failure the path stays empty, and restart later refuses with "the executable path is
    // unknown".
    image.executable = std::filesystem::read_symlink("/proc/self/exe", error);
    for (int i = 0; i < argc; ++i) {
        image.arguments.emplace_back(argv[i]);
    }
    return image;
}

std::string exec_image(const std::filesystem::path& executable,
                       const std::vector<std::string>& arguments) {
    std::vector<char*> argv;
    argv.reserve(arguments.size());
    for (const std::string& argument : arguments) {
        // The pointers borrow from arguments, which outlives execv; the array ends with the null
        // execv needs.
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    mark_all_close_on_exec();
    ::execv(executable.c_str(), argv.data());
    // Reached only when execv failed, which leaves its cause in errno.
    return fmt::format("cannot start {}: {}", executable.string(), std::strerror(errno));
}

ProcessPlugin::ProcessPlugin(Options options) : m_options(std::move(options)) {
    if (!m_options.exec) {
        m_options.exec = exec_image;
    }
}

void ProcessPlugin::handle(std::string_view command, const json::Value& /*args*/,
                           const PluginResponder& responder) {
    if (command != "restart") {
        responder(refuse(fmt::format("Command plugin:process|{} not found", command)));
        return;
    }
    if (auto restarted = restart(); !restarted) {
        responder(refuse(restarted.error()));
    }
}

std::expected<void, std::string> ProcessPlugin::restart() {
    if (m_options.is_recording && m_options.is_recording()) {
        process_log().warn("Restart refused: a recording is running");
        return std::unexpected(std::string(kRefusedWhileRecording));
    }
    if (m_options.image.executable.empty()) {
        return std::unexpected(std::string("the executable path is unknown"));
    }
    std::vector<std::string> arguments;
    for (std::size_t i = 0; i < m_options.image.arguments.size(); ++i) {
        if (i == 0 || !is_our_link(m_options.image.arguments[i])) {
            arguments.push_back(m_options.image.arguments[i]);
        }
    }
    if (arguments.empty()) {
        arguments.push_back(m_options.image.executable.string());
    }
    process_log().info("Restarting");
    // Flushed before exec, which discards any log output still buffered in the process.
    process_log().flush();
    // exec returns only on failure, so its text is always the error.
    return std::unexpected(m_options.exec(m_options.image.executable, arguments));
}

}  // namespace ravlin::fw::plugins
