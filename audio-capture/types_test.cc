/*
 * Pins the texts the engine's enums map to, the numeric value of CaptureState::Stopping, the
 * positions of several CaptureEvent alternatives and the variant's size. A renamed text, a
 * renumbered state, or a reordered or newly added event alternative makes this test fail, so
 * changes to types.h that alter any of these must be matched here.
 */
#include "audio-capture/types.h"

#include <gtest/gtest.h>

namespace ravlin::capture {
namespace {

// The texts are read by the command layer and written into notebook and ledger files.
TEST(CaptureTypes, TextsAndVariantOrder) {
    EXPECT_EQ(to_string(CaptureState::Idle), "idle");
    EXPECT_EQ(to_string(CaptureState::Recording), "recording");
    EXPECT_EQ(to_string(CaptureState::Paused), "paused");
    EXPECT_EQ(to_string(CaptureState::Stopping), "stopping");
    // The underlying value is checked as well as the text, since the enum is uint8_t with explicit
    // numbers.
    EXPECT_EQ(static_cast<int>(CaptureState::Stopping), 3);

    EXPECT_EQ(to_string(TimelineKind::Started), "started");
    EXPECT_EQ(to_string(TimelineKind::Paused), "paused");
    EXPECT_EQ(to_string(TimelineKind::Resumed), "resumed");
    EXPECT_EQ(to_string(TimelineKind::Stopped), "stopped");
    EXPECT_EQ(to_string(TimelineKind::SourceLost), "source_lost");
    EXPECT_EQ(to_string(TimelineKind::SourceBack), "source_back");
    EXPECT_EQ(to_string(CaptureSource::Microphone), "microphone");
    EXPECT_EQ(to_string(CaptureSource::SystemAudio), "system_audio");

    EXPECT_EQ(to_string(ChunkLostReason::ChunkDropped), "chunk_dropped");
    EXPECT_EQ(to_string(ChunkLostReason::EncodeFailed), "encode_failed");
    EXPECT_EQ(debug_name(ChunkLostReason::ChunkDropped), "ChunkDropped");
    EXPECT_EQ(debug_name(ChunkLostReason::EncodeFailed), "EncodeFailed");

    EXPECT_EQ(CaptureEvent(AudioLevel{}).index(), 0u);
    EXPECT_EQ(CaptureEvent(TimelineMark{}).index(), 4u);
    EXPECT_EQ(CaptureEvent(Error{}).index(), 8u);
    EXPECT_EQ(CaptureEvent(SourceLost{}).index(), 9u);
    EXPECT_EQ(CaptureEvent(SourceBack{}).index(), 10u);
    // Counting the alternatives catches an added event that the index checks above would miss.
    EXPECT_EQ(std::variant_size_v<CaptureEvent>, 11u);
}

}  // namespace
}  // namespace ravlin::capture
