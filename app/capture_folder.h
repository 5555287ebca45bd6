// The capture folder of one recording, captures/<id>/ in the data folder: the one place that names
// what it holds. chunks/ gets the encoding thread's chunk files, session_<id>.mp3 is their join,
// and notebook.json and ledger.json are the capture records (app/records) that their save and load
// write and read in path().
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "app/app_error.h"

namespace ravlin::app {

class CaptureFolder {
  public:
    // `id` is a canonical UUID (AppState::capture_folder checks one from outside).
    CaptureFolder(const std::filesystem::path& data_dir, std::string id);

    // captures/ of the data folder, which holds every capture folder.
    static std::filesystem::path root(const std::filesystem::path& data_dir);

    [[nodiscard]] const std::string& id() const { return m_id; }
    [[nodiscard]] const std::filesystem::path& path() const { return m_path; }
    [[nodiscard]] std::filesystem::path chunks() const;
    [[nodiscard]] std::filesystem::path session_file() const;

    // The answers below tell three cases apart: true, false (told for sure: a folder or file
    // that is not there counts as holding nothing), or an Io error naming the path when it could
    // not be told (a listing or status that failed otherwise). Only `false` may lead a caller to
    // drop the session; on an error it is kept for a later try. Blocking (disk).

    // Whether chunks/ holds a file the join takes up (a folder listing).
    [[nodiscard]] std::expected<bool, AppError> holds_chunk_files() const;
    // Whether the session file is there (a regular file).
    [[nodiscard]] std::expected<bool, AppError> holds_session_file() const;
    // Whether there is audio to join or upload: a chunk file or the session file.
    [[nodiscard]] std::expected<bool, AppError> holds_audio() const;

  private:
    std::string m_id;
    std::filesystem::path m_path;
};

}  // namespace ravlin::app
