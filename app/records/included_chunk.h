// One chunk file as the join appended it to the session file: what the capture ledger lines up
// with real time (upload/concat.h reports it).
#pragma once

#include <cstdint>
#include <utility>

namespace ravlin::app {

// (chunk index, frames of its complete MP3 frames counted by the MP3 probe, i.e. decoded samples
// per channel).
using IncludedChunk = std::pair<std::uint32_t, std::uint64_t>;

}  // namespace ravlin::app
