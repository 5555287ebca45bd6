// The encoding thread "audio-encode": writes every chunk of a capture, piece by piece as its audio
// comes, into one numbered file in the chunks folder (chunk_0000.mp3, ..., chunk_10000.mp3; .wav
// for the WAV format) and reports it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "audio-capture/types.h"
#include "common/channel.h"

namespace ravlin::capture {

// The body of the encoding thread; call it on a thread of its own (it names the thread
// "audio-encode"). Receives chunk pieces (blocking) until every sender of `pieces` is gone, then
// logs "Encoding thread finished" and returns. The folder is created again when it is missing.
// MP3: a chunk's file is made at its first piece and gets each piece's whole frames at once,
// synced to the disk (fdatasync) within about a second, so a crash loses about a second. All
// chunks go through one encoder while their rate and channels stay the same (mp3_stream.h): the
// files join into one seamless stream and each also decodes alone. A file's last frames (about
// 50 ms) come with the next chunk's first piece or when the queue closes; ChunkEncoded is sent
// then, with the file's final size. A file whose last frames cannot be appended keeps the frames
// it has and is reported so. WAV: a chunk's file is written whole at its cut.
// A chunk whose writing fails is lost: its file is removed, and at its cut ChunkLost{EncodeFailed}
// is sent followed by Error{"Failed to encode chunk: {}"}; the next chunk goes on. A chunk whose
// last piece never comes (dropped by the capture, which reports it) has its file removed. A lost
// chunk leaves the stream whole: the audio of the chunks that were written follows on.
// Never throws; failed event sends are ignored; takes no lock shared with other threads.
void run_encoder_thread(const EventSender& events, ravlin::Receiver<ChunkPiece> pieces,
                        const std::filesystem::path& folder, std::uint32_t bitrate_kbps,
                        ChunkFormat format);

// "chunk_{:04}.mp3" / "chunk_{:04}.wav" for the chunk index.
std::string chunk_file_name(std::uint32_t index, ChunkFormat format);

}  // namespace ravlin::capture
