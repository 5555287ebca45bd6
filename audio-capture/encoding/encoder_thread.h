// The encoding thread "audio-encode": writes every chunk of a capture, piece by piece as its audio
// comes, into numbered files in the chunks folder (chunk_0000.mp3, ..., chunk_10000.mp3; .wav for
// the WAV format) and reports each file and each stretch it could not write.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "audio-capture/types.h"
#include "common/channel.h"

namespace ravlin::capture {

// The encoding thread's name (it fits the kernel's 15 characters).
inline constexpr const char* kEncoderThreadName = "audio-encode";

// The body of the encoding thread; call it on a thread of its own (it names the thread
// "audio-encode"). Receives chunk pieces (blocking) until every sender of `pieces` is gone, then
// logs "Encoding thread finished" and returns. The folder is created again when it is missing.
//
// The thread numbers the records of the capture: 0, 1, ..., n - 1 without a gap, each a written
// file chunk_NNNN.* (reported by ChunkEncoded with the frames in it) or a lost stretch with no file
// (reported by ChunkLost), laid end to end on the capture's frame axis: every frame handed on or
// dropped is in exactly one record. Without a failure a record is a capture chunk and takes its
// index; the records are reported in index order.
//
// MP3: a file is made at the first piece that has audio and gets each piece's whole frames at
// once. An append is synced to the disk (fdatasync) when no other piece waits in the queue; while
// pieces wait, the syncs are put off until it drains, and each file is synced at its cut and when
// it is complete. All files go through one encoder while their rate and channels stay the same
// (mp3_stream.h): they join into one seamless stream and each also decodes alone. A file's last
// frames (about 50 ms) come with the next file's first piece or when the queue closes;
// ChunkEncoded is sent then, with the file's final size. A file whose last frames cannot be
// appended keeps the frames it has; one that holds no MP3 frame at all is removed and reported
// lost.
//
// A piece that cannot be written (the file cannot be made, an append fails, short writes
// included, its sync fails, or the encoder fails) is lost, and only it: a failed append is cut
// back to the file's last whole frame, a failed sync to what the last good one confirmed (the
// frames it takes back are lost too); the file ends early with the frames it has and is reported
// (one that got no frame is removed and takes no index); the next piece that can be written begins
// a new file under the next index. The refused pieces in between are one lost stretch: its first
// refused piece sends Error{"Failed to encode chunk: {}"} at once, and ChunkLost{EncodeFailed},
// with all of its frames, comes when writing goes on, at the capture's cut or at the end. Frames
// the capture dropped from its full queue (ChunkPiece::dropped_frames; the capture sent their
// Error) end the file being filled where its frames end and are reported as
// ChunkLost{ChunkDropped}; the piece begins a new file. A chunk whose last piece never comes ends
// with what it has.
// WAV: a file is written whole at its cut (or when it ends early); a failure loses its chunk.
// Never throws; failed event sends are ignored; takes no lock shared with other threads.
void run_encoder_thread(const EventSender& events, ravlin::Receiver<ChunkPiece> pieces,
                        const std::filesystem::path& folder, std::uint32_t bitrate_kbps,
                        ChunkFormat format);

// "chunk_{:04}.mp3" / "chunk_{:04}.wav" for the chunk index.
std::string chunk_file_name(std::uint32_t index, ChunkFormat format);

}  // namespace ravlin::capture
