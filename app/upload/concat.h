// Joining a stopped recording's MP3 chunk files into its one session file.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "app/app_error.h"
#include "app/records/included_chunk.h"

namespace ravlin::app {

// A chunk file that the MP3 probe refused, left out of the session file: (chunk index, its size in
// bytes).
using LeftOutChunk = std::pair<std::uint32_t, std::uint64_t>;

struct ConcatResult {
    std::filesystem::path session_file;
    std::vector<IncludedChunk> included;  // in the order appended (index ascending)
    std::vector<LeftOutChunk> left_out;   // index ascending
};

// The index of a chunk file name "chunk_<decimal>.mp3" (leading zeros and one leading '+'
// allowed, must fit 32 bits, exact case), else nullopt.
std::optional<std::uint32_t> chunk_index_of(std::string_view file_name);

// Appends every chunk file of `chunks_dir` that passes the MP3 probe, in index order and byte for
// byte up to the end of its last whole frame, to `session_file` (created or truncated), leaving
// out the others with a WARN line (and a WARN for bytes cut after the last whole frame). The
// session file is fsynced before the call returns, so a queue entry written afterwards never
// names a file that a crash could leave short.
// Errors: Recording "No audio was recorded: no MP3 chunk to concatenate" (no chunk file, nothing
// created; or none of them with a whole MP3 frame, and no session file is left: not even an old
// one); Io for a listing, read, write or sync failure (the session file is removed: no partial
// file remains).
// Blocking (disk I/O); holds one chunk in memory at a time. Call only after the recording's
// capture and encoding threads have ended.
std::expected<ConcatResult, AppError> concat_chunk_files(const std::filesystem::path& chunks_dir,
                                                         const std::filesystem::path& session_file);

// Whether `error` is the join's "No audio was recorded" answer: the chunk files, listed without
// error, hold no MP3 frame.
bool is_no_audio(const AppError& error);

}  // namespace ravlin::app
