// The capture folder of one recording, captures/<id>/ in the data folder: the one place that names
// what it holds. chunks/ gets the encoding thread's chunk files, session_<id>.mp3 is their join,
// and notebook.json and ledger.json are the capture records (app/records) that their save and load
// write and read in path().
#pragma once

#include <filesystem>
#include <string>

namespace ravlin::app {

class CaptureFolder {
  public:
    // `id` is a canonical UUID (AppState::capture_folder checks one from outside).
    CaptureFolder(const std::filesystem::path& data_dir, std::string id);

    [[nodiscard]] const std::string& id() const { return m_id; }
    [[nodiscard]] const std::filesystem::path& path() const { return m_path; }
    [[nodiscard]] std::filesystem::path chunks() const;
    [[nodiscard]] std::filesystem::path session_file() const;

    // Whether chunks/ holds a file the join takes up. Blocking (a folder listing).
    [[nodiscard]] bool holds_chunk_files() const;
    // Whether there is audio to join or upload: a chunk file or the session file. Blocking.
    [[nodiscard]] bool holds_audio() const;

  private:
    std::string m_id;
    std::filesystem::path m_path;
};

}  // namespace ravlin::app
