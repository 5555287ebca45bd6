// The WAV chunk format: a RIFF WAVE file of 16-bit integer PCM.
//
// Written by hand: the header must be the plain 16-byte "fmt " chunk for 1 or 2 channels and the
// 40-byte extensible one for more, which the packaged writers do not offer in this form.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>

#include "audio-capture/capture_error.h"

namespace ravlin::capture {

// Writes (creating or replacing) the file. Samples are converted like the MP3 chunks (NaN -> 0,
// clamp, x 32,767, toward zero). For 3 or more channels the header is WAVE_FORMAT_EXTENSIBLE with
// the lowest min(n, 18) bits of the channel mask set.
// Errors (Encoding): "WAV create failed: {}", "WAV write failed: {}", "WAV finalize failed: {}";
// a file that could not be completed is removed. Blocks on the disk.
std::expected<void, CaptureError> write_wav_chunk(const std::filesystem::path& path,
                                                  std::span<const float> samples,
                                                  std::uint32_t sample_rate,
                                                  std::uint16_t channels);

}  // namespace ravlin::capture
