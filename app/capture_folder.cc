#include "app/capture_folder.h"

#include <fmt/format.h>

#include "app/upload/concat.h"

namespace ravlin::app {

namespace fs = std::filesystem;

CaptureFolder::CaptureFolder(const fs::path& data_dir, std::string id)
    : m_id(std::move(id)), m_path(data_dir / "captures" / m_id) {}

fs::path CaptureFolder::chunks() const { return m_path / "chunks"; }

fs::path CaptureFolder::session_file() const {
    return m_path / fmt::format("session_{}.mp3", m_id);
}

bool CaptureFolder::holds_chunk_files() const {
    std::error_code error;
    for (fs::directory_iterator it(chunks(), error), end; !error && it != end;
         it.increment(error)) {
        if (chunk_index_of(it->path().filename().string())) return true;
    }
    return false;
}

bool CaptureFolder::holds_audio() const {
    std::error_code ignored;
    return holds_chunk_files() || fs::is_regular_file(session_file(), ignored);
}

}  // namespace ravlin::app
