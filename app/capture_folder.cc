/*
 * Derives the paths of one capture folder under captures/ and answers whether it still holds
 * audio. Each query separates "not there" (ENOENT or ENOTDIR, a sure false) from other failures.
 * Those other failures become Io errors naming the path, so callers keep the session. holds_audio
 * asks about chunk files first and looks at the session file only when none is found.
 */
#include "app/capture_folder.h"

#include <fmt/format.h>

#include "app/upload/concat.h"

namespace ravlin::app {

namespace fs = std::filesystem;

CaptureFolder::CaptureFolder(const fs::path& data_dir, std::string id)
    : m_id(std::move(id)), m_path(root(data_dir) / m_id) {}

fs::path CaptureFolder::root(const fs::path& data_dir) { return data_dir / "captures"; }

fs::path CaptureFolder::chunks() const { return m_path / "chunks"; }

fs::path CaptureFolder::session_file() const {
    return m_path / fmt::format("session_{}.mp3", m_id);
}

namespace {

// ENOENT or ENOTDIR: the path is not there, which tells for sure that it holds nothing.
bool is_not_there(const std::error_code& error) {
    return error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory;
}

}  // namespace

std::expected<bool, AppError> CaptureFolder::holds_chunk_files() const {
    const fs::path folder = chunks();
    std::error_code error;
    fs::directory_iterator it(folder, error);
    if (error) {
        if (is_not_there(error)) return false;
        return std::unexpected(AppError::io(error, fmt::format("listing {}", folder.string())));
    }
    for (const fs::directory_iterator end; it != end; it.increment(error)) {
        // Any file name that chunk_index_of accepts counts; other files in chunks/ are ignored.
        if (chunk_index_of(it->path().filename().string())) return true;
    }
    // An increment that fails ends the iterator and sets `error`.
    if (error) {
        return std::unexpected(AppError::io(error, fmt::format("listing {}", folder.string())));
    }
    return false;
}

std::expected<bool, AppError> CaptureFolder::holds_session_file() const {
    const fs::path file = session_file();
    std::error_code error;
    const fs::file_status status = fs::status(file, error);
    if (error && !is_not_there(error)) {
        return std::unexpected(AppError::io(error, fmt::format("looking at {}", file.string())));
    }
    // A path that is not there, or anything other than a regular file (status follows symlinks),
    // gives false.
    return status.type() == fs::file_type::regular;
}

std::expected<bool, AppError> CaptureFolder::holds_audio() const {
    auto chunk_files = holds_chunk_files();
    if (!chunk_files || *chunk_files) return chunk_files;
    return holds_session_file();
}

}  // namespace ravlin::app
