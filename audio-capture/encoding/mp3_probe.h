// Frame-header walk over an MPEG audio Layer III byte buffer.
//
// Reads frame headers only: no audio is decoded, no CRC checked and no tag interpreted. The chunk
// joining runs it on every chunk file and appends the file up to its last whole frame.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace ravlin::capture {

struct Mp3Probe {
    std::uint64_t frames = 0;   // complete frames counted
    std::uint64_t samples = 0;  // decoded samples per channel of those frames (1152 or 576 each)
    std::uint32_t sample_rate = 0;
    std::uint64_t end = 0;  // offset just past the last counted frame; 0 when none is counted

    friend bool operator==(const Mp3Probe&, const Mp3Probe&) = default;
};

// nullopt when no Layer III header is found, or when the counted frames (or a header after them)
// disagree on the sample rate. A first header whose frame is cut off gives frames 0 and that
// header's rate.
//
// Pure: no allocation, no I/O, one forward pass (each byte tested at most once as a header
// start); callable from any thread.
std::optional<Mp3Probe> probe_mp3(std::span<const std::uint8_t> data);

}  // namespace ravlin::capture
