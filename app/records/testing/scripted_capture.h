// A scripted capture for the notebook, ledger and recording tests: the events of a recording of
// 13 s with a pause and a dropped chunk, and the files they must give.
#pragma once

#include <vector>

#include "app/records/capture_ledger.h"
#include "audio-capture/types.h"

namespace ravlin::app::testing {

// The ids shared by fresh(), the recording tests and the expected texts below. They must stay
// equal to the ids written literally in kScriptedNotebookJson and kScriptedLedgerJson.
inline constexpr const char* kCaptureId = "6f1c3f0e-5a52-4d0b-9a63-2f7c9d3b8e21";
inline constexpr const char* kCampaignId = "0b6c2b58-3b7d-4f0e-8c44-7d2c1e9a5f10";
inline constexpr const char* kUserId = "9e2d6a41-1c3b-4c8e-b5f7-3a0d2e6c4b89";
inline constexpr std::int64_t kWall = 1'765'000'000'000;  // 2025-12-06T05:46:40.000Z

// 2-second chunks (96,000 frames); chunk 1 is dropped; paused from 4 s to 10 s; chunk 3 is the
// final 1-second chunk; chunks 3 and 2 arrive out of order.
inline std::vector<capture::CaptureEvent> scripted_events() {
    using namespace capture;
    // Both clocks are derived from at_ms: wall is kWall + at_ms and mono_ms is 100 + at_ms. For
    // example, Stopped at 13000 gives mono 13100, as in the notebook text.
    auto mark = [](TimelineKind kind, std::int64_t at_ms, std::uint64_t frames) {
        return CaptureEvent{
            TimelineMark{kind, kWall + at_ms, static_cast<std::uint64_t>(100 + at_ms), frames}};
    };
    // Frames add up: 192000 at the pause is 4 s at 96,000 frames per 2 s. The 3 s after resuming
    // bring the total to 336000 at Stopped. This equals chunks 0, 1 and 2 at 96000 each plus chunk
    // 3 at 48000. Chunks 3 and 2 are encoded after the Stopped mark and must still be recorded.
    return {
        StateChanged{CaptureState::Recording},
        mark(TimelineKind::Started, 0, 0),
        AudioLevel{0.25F, 0.5F},
        ChunkReady{0, 2.0F},
        ChunkEncoded{"chunks/chunk_0000.mp3", 32000, 96000, 0},
        ChunkReady{1, 2.0F},
        ChunkLost{96000, 1, ChunkLostReason::ChunkDropped},
        Error{"Encoding queue full, chunk dropped"},
        mark(TimelineKind::Paused, 4000, 192000),
        StateChanged{CaptureState::Paused},
        mark(TimelineKind::Paused, 5000, 192000),  // a second pause: not recorded
        mark(TimelineKind::Resumed, 10000, 192000),
        StateChanged{CaptureState::Recording},
        ChunkReady{2, 2.0F},
        mark(TimelineKind::Stopped, 13000, 336000),
        ChunkReady{3, 1.0F},
        ChunkEncoded{"chunks/chunk_0003.mp3", 16000, 48000, 3},
        ChunkEncoded{"chunks/chunk_0002.mp3", 32000, 96000, 2},
        StateChanged{CaptureState::Idle},
    };
}

// The lost chunk 1 is absent: 96000 + 96000 + 48000 = 240000 frames, 5000 ms, which is the
// ledger's audioDurationMs.
inline std::vector<IncludedChunk> scripted_included() {
    return {{0, 96000}, {2, 96000}, {3, 48000}};
}

// Only four marks: the second Paused is refused. Chunks are listed by ascending index although 3
// was encoded before 2, and "lost" is null for each chunk that was written.
inline constexpr const char* kScriptedNotebookJson = R"({
  "version": 1,
  "capture_id": "6f1c3f0e-5a52-4d0b-9a63-2f7c9d3b8e21",
  "campaign_id": "0b6c2b58-3b7d-4f0e-8c44-7d2c1e9a5f10",
  "actor_user_id": "9e2d6a41-1c3b-4c8e-b5f7-3a0d2e6c4b89",
  "marks": [
    {
      "kind": "started",
      "wall_epoch_ms": 1765000000000,
      "mono_ms": 100,
      "frames": 0
    },
    {
      "kind": "paused",
      "wall_epoch_ms": 1765000004000,
      "mono_ms": 4100,
      "frames": 192000
    },
    {
      "kind": "resumed",
      "wall_epoch_ms": 1765000010000,
      "mono_ms": 10100,
      "frames": 192000
    },
    {
      "kind": "stopped",
      "wall_epoch_ms": 1765000013000,
      "mono_ms": 13100,
      "frames": 336000
    }
  ],
  "chunks": [
    {
      "index": 0,
      "frames": 96000,
      "lost": null
    },
    {
      "index": 1,
      "frames": 96000,
      "lost": "chunk_dropped"
    },
    {
      "index": 2,
      "frames": 96000,
      "lost": null
    },
    {
      "index": 3,
      "frames": 48000,
      "lost": null
    }
  ]
})";

// Four segments follow one another in wall time: recorded 0 to 2 s (audio 0 to 2000), lost 2 to 4
// s for dropped chunk 1, and paused 4 to 10 s. The last is recorded 10 to 13 s, with audio 2000 to
// 5000 continuing where the first recorded segment ended. endedAt is 13 s after startedAt, the
// Stopped mark.
inline constexpr const char* kScriptedLedgerJson = R"({
  "version": 1,
  "captureId": "6f1c3f0e-5a52-4d0b-9a63-2f7c9d3b8e21",
  "campaignId": "0b6c2b58-3b7d-4f0e-8c44-7d2c1e9a5f10",
  "actorUserId": "9e2d6a41-1c3b-4c8e-b5f7-3a0d2e6c4b89",
  "startedAt": "2025-12-06T05:46:40.000Z",
  "endedAt": "2025-12-06T05:46:53.000Z",
  "clock": "declared",
  "segments": [
    {
      "kind": "recorded",
      "startedAt": "2025-12-06T05:46:40.000Z",
      "endedAt": "2025-12-06T05:46:42.000Z",
      "audioStartMs": 0,
      "audioEndMs": 2000,
      "quality": "declared"
    },
    {
      "kind": "lost",
      "startedAt": "2025-12-06T05:46:42.000Z",
      "endedAt": "2025-12-06T05:46:44.000Z",
      "quality": "declared",
      "reason": "chunk_dropped"
    },
    {
      "kind": "paused",
      "startedAt": "2025-12-06T05:46:44.000Z",
      "endedAt": "2025-12-06T05:46:50.000Z",
      "quality": "declared"
    },
    {
      "kind": "recorded",
      "startedAt": "2025-12-06T05:46:50.000Z",
      "endedAt": "2025-12-06T05:46:53.000Z",
      "audioStartMs": 2000,
      "audioEndMs": 5000,
      "quality": "declared"
    }
  ],
  "audioDurationMs": 5000,
  "positionToleranceMs": 300
})";

}  // namespace ravlin::app::testing
