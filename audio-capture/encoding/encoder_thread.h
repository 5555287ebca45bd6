// The encoding thread "audio-encode": turns every chunk of a capture into one numbered file in the
// chunks folder (chunk_0000.mp3, ..., chunk_10000.mp3; .wav for the WAV format) and reports it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "audio-capture/types.h"
#include "common/channel.h"

namespace ravlin::capture {

// The body of the encoding thread; call it on a thread of its own (it names the thread
// "audio-encode"). Receives chunks (blocking) until every sender of `chunks` is gone, then logs
// "Encoding thread finished" and returns. Per chunk it sends ChunkEncoded, or on any failure
// ChunkLost{EncodeFailed} followed by Error{"Failed to encode chunk: {}"}, and goes on with the
// next chunk. The folder is created again when it is missing.
// MP3 chunks go through one encoder while their rate and channels stay the same (mp3_stream.h):
// the files join into one seamless stream and each also decodes alone. A file's last frames
// (about 50 ms) are appended to it when the next chunk is encoded or the queue closes, so it
// grows after its ChunkEncoded, whose size_bytes is the size first written. A chunk that is lost
// leaves the stream whole: the audio of the chunks that were written follows on.
// Never throws; failed event sends are ignored; takes no lock shared with other threads.
void run_encoder_thread(const EventSender& events, ravlin::Receiver<AudioChunk> chunks,
                        const std::filesystem::path& folder, std::uint32_t bitrate_kbps,
                        ChunkFormat format);

// "chunk_{:04}.mp3" / "chunk_{:04}.wav" for the chunk index.
std::string chunk_file_name(std::uint32_t index, ChunkFormat format);

}  // namespace ravlin::capture
