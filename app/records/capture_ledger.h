// The capture ledger: how the joined session file lines up with real time (recorded, paused and
// lost stretches, each declared or uncertain, and a verdict on the clock), built once at the stop
// of a bound recording and kept as ledger.json in the capture folder.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "app/app_error.h"
#include "app/records/capture_notebook.h"
#include "app/records/included_chunk.h"
#include "audio-capture/types.h"
#include "common/json.h"

namespace ravlin::app {

enum class Quality : std::uint8_t { Declared = 0, Uncertain = 1 };
enum class LedgerClock : std::uint8_t { Declared = 0, Uncertain = 1, Unknown = 2 };

std::string_view to_string(Quality quality);
std::string_view to_string(LedgerClock clock);

struct RecordedSegment {
    std::string started_at;
    std::string ended_at;
    std::uint64_t audio_start_ms = 0;
    std::uint64_t audio_end_ms = 0;
    Quality quality = Quality::Declared;
    bool operator==(const RecordedSegment&) const = default;
};
struct PausedSegment {
    std::string started_at;
    std::string ended_at;
    Quality quality = Quality::Declared;
    bool operator==(const PausedSegment&) const = default;
};
struct LostSegment {
    std::string started_at;
    std::string ended_at;
    Quality quality = Quality::Declared;
    capture::ChunkLostReason reason = capture::ChunkLostReason::ChunkDropped;
    bool operator==(const LostSegment&) const = default;
};
using LedgerSegment = std::variant<RecordedSegment, PausedSegment, LostSegment>;

inline constexpr const char* kLedgerFileName = "ledger.json";

struct RecorderLedger {
    std::uint8_t version = 1;
    std::string capture_id;
    std::string campaign_id;
    std::string actor_user_id;
    std::optional<std::string> started_at;
    std::optional<std::string> ended_at;
    LedgerClock clock = LedgerClock::Unknown;
    std::vector<LedgerSegment> segments;  // time order, at most 400
    std::optional<std::uint64_t> audio_duration_ms;
    std::uint32_t position_tolerance_ms = 300;

    bool operator==(const RecorderLedger&) const = default;

    // Never fails: a notebook without a consistent timeline gives the fallback ledger (clock
    // unknown, no segments); `included` as the join reports it (ConcatResult). Pure; linear in
    // marks, chunks and included pairs (up to a log factor).
    static RecorderLedger build(const CaptureNotebook& notebook,
                                std::span<const IncludedChunk> included);

    // Writes ledger.json into `capture_dir` (created with parents) via ledger.json.tmp and a
    // rename; the error is an Io one.
    static std::expected<void, AppError> save(const std::filesystem::path& capture_dir,
                                              const RecorderLedger& ledger);
    // Reads ledger.json of `capture_dir`, a regular file of at most kMaxRecordFileBytes (as
    // CaptureNotebook::load); the error is an Io or a Serialization one.
    static std::expected<RecorderLedger, AppError> load(const std::filesystem::path& capture_dir);
    static std::expected<RecorderLedger, AppError> from_json_text(std::string_view text);

    // The file's JSON (keys in field order), pretty-printed.
    [[nodiscard]] std::string to_json_text() const;
    // The value sent with an upload: the same keys, objects in ascending byte order of their keys.
    [[nodiscard]] json::Value to_json_value() const;
};

// Milliseconds since 1970 as "%Y-%m-%dT%H:%M:%S%.3fZ" (UTC); none outside the years 1 to 9999.
std::optional<std::string> format_epoch_ms(std::int64_t epoch_ms);

}  // namespace ravlin::app
