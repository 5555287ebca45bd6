/*
 * Turns a capture notebook's timeline marks and chunks into a recorder ledger of recorded, paused
 * and lost segments, and converts that ledger to and from JSON stored in a capture directory.
 * RecorderLedger::build anchors every mark to wall-clock time, splits the timeline into intervals,
 * and lays the chunks out on the notebook frame axis and in the session audio. It then cuts each
 * interval into pieces, joins neighbouring recorded pieces and formats them as segments. Any
 * failed consistency check returns the fallback ledger, which has Unknown clock and no segments.
 * from_json_text accepts either a keyed object or a ten-element array in kLedgerKeys order, and
 * load feeds it the text of the ledger file that save writes.
 */
#include "app/records/capture_ledger.h"

#include <fmt/format.h>

#include "common/files.h"

namespace ravlin::app {

namespace fs = std::filesystem;
using capture::ChunkLostReason;

// Every value other than Uncertain, Declared included, is written as "declared".
std::string_view to_string(Quality quality) {
    return quality == Quality::Uncertain ? "uncertain" : "declared";
}

std::string_view to_string(LedgerClock clock) {
    switch (clock) {
        case LedgerClock::Declared:
            return "declared";
        case LedgerClock::Uncertain:
            return "uncertain";
        case LedgerClock::Unknown:
            return "unknown";
    }
    // Reached only for a value outside the three enumerators.
    return "unknown";
}

namespace {

// Days since 1970-01-01 to the proleptic Gregorian date (H. Hinnant's civil_from_days).
void civil_from_days(std::int64_t days, std::int64_t& year, unsigned& month, unsigned& day) {
    // The shift moves the epoch to 0000-03-01, so a leap day falls at the end of a computed year.
    // For days=0 this gives era=4, doe=135080, yoe=369, doy=306, mp=10, so day=1, month=1 and
    // year=1970.
    days += 719468;
    // An era is a 400-year block of 146097 days; subtracting 146096 first makes the division floor
    // for negative counts.
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const auto doe = static_cast<unsigned>(days - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    day = doy - (153 * mp + 2) / 5 + 1;
    month = mp < 10 ? mp + 3 : mp - 9;
    year = static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0);
}

// C++ division truncates toward zero, so the quotient is lowered by one when there is a remainder
// and the signs differ; floor_div(-1, 1000) is -1, not 0. b must not be zero.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

}  // namespace

// Negative times round down to the previous second and day. For -1 ms, seconds=-1, millis=999,
// days=-1 and of_day=86399, giving 1969-12-31T23:59:59.999Z.
std::optional<std::string> format_epoch_ms(std::int64_t epoch_ms) {
    const std::int64_t seconds = floor_div(epoch_ms, 1000);
    std::int64_t millis = epoch_ms % 1000;
    if (millis < 0) millis += 1000;
    const std::int64_t days = floor_div(seconds, 86400);
    const std::int64_t of_day = seconds - days * 86400;
    std::int64_t year = 0;
    unsigned month = 0;
    unsigned day = 0;
    civil_from_days(days, year, month, day);
    // Years outside 1..9999 give no text, which keeps the output to a four-digit year.
    if (year < 1 || year > 9999) return std::nullopt;
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", year, month, day,
                       of_day / 3600, (of_day / 60) % 60, of_day % 60, millis);
}

// ---- JSON forms ----

namespace {

template <typename T>
json::Value optional_value(const std::optional<T>& value) {
    // An absent optional becomes a JSON null, not an omitted key.
    if (!value) return nullptr;
    return json::Value(*value);
}

// The keys match those segment_from_json reads; the last branch handles the remaining variant
// alternative, written as "lost" with its reason.
json::Value segment_to_json(const LedgerSegment& segment) {
    json::Value value = json::Value::object();
    std::visit(
        [&](const auto& s) {
            using S = std::decay_t<decltype(s)>;
            if constexpr (std::is_same_v<S, RecordedSegment>) {
                value["kind"] = "recorded";
                value["startedAt"] = s.started_at;
                value["endedAt"] = s.ended_at;
                value["audioStartMs"] = s.audio_start_ms;
                value["audioEndMs"] = s.audio_end_ms;
                value["quality"] = std::string(to_string(s.quality));
            } else if constexpr (std::is_same_v<S, PausedSegment>) {
                value["kind"] = "paused";
                value["startedAt"] = s.started_at;
                value["endedAt"] = s.ended_at;
                value["quality"] = std::string(to_string(s.quality));
            } else {
                value["kind"] = "lost";
                value["startedAt"] = s.started_at;
                value["endedAt"] = s.ended_at;
                value["quality"] = std::string(to_string(s.quality));
                value["reason"] = std::string(capture::to_string(s.reason));
            }
        },
        segment);
    return value;
}

// Every one of the ten kLedgerKeys is written, with absent optionals written as null.
json::Value ledger_to_json(const RecorderLedger& ledger) {
    json::Value segments = json::Value::array();
    for (const LedgerSegment& segment : ledger.segments) {
        segments.push_back(segment_to_json(segment));
    }
    json::Value value = json::Value::object();
    value["version"] = ledger.version;
    value["captureId"] = ledger.capture_id;
    value["campaignId"] = ledger.campaign_id;
    value["actorUserId"] = ledger.actor_user_id;
    value["startedAt"] = optional_value(ledger.started_at);
    value["endedAt"] = optional_value(ledger.ended_at);
    value["clock"] = std::string(to_string(ledger.clock));
    value["segments"] = std::move(segments);
    value["audioDurationMs"] = optional_value(ledger.audio_duration_ms);
    value["positionToleranceMs"] = ledger.position_tolerance_ms;
    return value;
}

// An enumeration value: its text, or an object whose single key is the text and whose value is
// null.
std::expected<std::string, json::Error> enum_text(const json::Value& value, std::string_view what) {
    if (value.is_string()) return value.get<std::string>();
    if (value.is_object() && value.size() == 1 && value.begin().value().is_null()) {
        return value.begin().key();
    }
    return std::unexpected(json::Error{fmt::format("invalid type for `{}`", what)});
}

template <typename Enum, std::size_t N>
std::expected<Enum, json::Error> enum_field(const json::Value& object, const char* key,
                                            const std::pair<const char*, Enum> (&names)[N]) {
    // Names are matched exactly against the table, so any other spelling or case is an "unknown
    // variant" error.
    if (!object.contains(key)) {
        return std::unexpected(json::Error{fmt::format("missing field `{}`", key)});
    }
    auto text = enum_text(object.at(key), key);
    if (!text) return std::unexpected(text.error());
    for (const auto& [name, value] : names) {
        if (*text == name) return value;
    }
    return std::unexpected(json::Error{fmt::format("unknown variant of `{}`", key)});
}

constexpr std::pair<const char*, Quality> kQualities[] = {{"declared", Quality::Declared},
                                                          {"uncertain", Quality::Uncertain}};
constexpr std::pair<const char*, LedgerClock> kClocks[] = {{"declared", LedgerClock::Declared},
                                                           {"uncertain", LedgerClock::Uncertain},
                                                           {"unknown", LedgerClock::Unknown}};
constexpr std::pair<const char*, ChunkLostReason> kReasons[] = {
    {"chunk_dropped", ChunkLostReason::ChunkDropped},
    {"encode_failed", ChunkLostReason::EncodeFailed}};
// The integers stand for the segment kinds and are tested as 0 and 1 in segment_from_json; any
// other entry goes to the lost branch.
constexpr std::pair<const char*, int> kKinds[] = {{"recorded", 0}, {"paused", 1}, {"lost", 2}};

// This order is the positional order of the array form in from_json_text, and its length must stay
// equal to the 10 written in that error message.
constexpr const char* kLedgerKeys[] = {
    "version", "captureId", "campaignId", "actorUserId",     "startedAt",
    "endedAt", "clock",     "segments",   "audioDurationMs", "positionToleranceMs"};

// Declares var from expr and, when it holds an error, returns that error from the enclosing
// function. It is undefined after from_json_text so it does not reach the rest of the file.
#define RAVLIN_TRY(var, expr)                                                             \
    auto var = (expr); /* NOLINT(bugprone-macro-parentheses): var is the name declared */ \
    if (!(var)) return std::unexpected(std::move((var).error()))

// The shared fields are read before the kind is acted on, so a paused segment missing startedAt
// still fails. Keys not read for a kind are not checked.
std::expected<LedgerSegment, json::Error> segment_from_json(const json::Value& value) {
    if (!value.is_object()) return std::unexpected(json::Error{"a segment is not an object"});
    RAVLIN_TRY(kind, enum_field(value, "kind", kKinds));
    RAVLIN_TRY(started_at, json::field<std::string>(value, "startedAt"));
    RAVLIN_TRY(ended_at, json::field<std::string>(value, "endedAt"));
    RAVLIN_TRY(quality, enum_field(value, "quality", kQualities));
    if (*kind == 0) {
        RAVLIN_TRY(audio_start, json::field<std::uint64_t>(value, "audioStartMs"));
        RAVLIN_TRY(audio_end, json::field<std::uint64_t>(value, "audioEndMs"));
        return RecordedSegment{*started_at, *ended_at, *audio_start, *audio_end, *quality};
    }
    if (*kind == 1) return PausedSegment{*started_at, *ended_at, *quality};
    // Only the lost kind reads a reason.
    RAVLIN_TRY(reason, enum_field(value, "reason", kReasons));
    return LostSegment{*started_at, *ended_at, *quality, *reason};
}

}  // namespace

std::string RecorderLedger::to_json_text() const { return json::pretty(ledger_to_json(*this)); }

json::Value RecorderLedger::to_json_value() const { return json::sorted(ledger_to_json(*this)); }

// Fields are read in a fixed order and the first failure is returned; a single bad segment rejects
// the whole ledger.
std::expected<RecorderLedger, AppError> RecorderLedger::from_json_text(std::string_view text) {
    auto parsed = json::parse(text);
    if (!parsed) return std::unexpected(parsed.error());
    json::Value object = json::Value::object();
    // For an array, entry i becomes the value of kLedgerKeys[i], and then it is validated exactly
    // like the object form.
    if (parsed->is_array()) {
        if (parsed->size() != std::size(kLedgerKeys)) {
            return std::unexpected(
                json::Error{fmt::format("invalid length {}, expected 10", parsed->size())});
        }
        for (std::size_t i = 0; i < std::size(kLedgerKeys); ++i) {
            object[kLedgerKeys[i]] = (*parsed)[i];
        }
    } else if (parsed->is_object()) {
        object = std::move(*parsed);
    } else {
        return std::unexpected(json::Error{"the ledger is not an object"});
    }
    // Segments are pushed into this ledger during the loop, but any later error returns before the
    // ledger leaves the function.
    RecorderLedger ledger;
    RAVLIN_TRY(version, json::field<std::uint8_t>(object, "version"));
    RAVLIN_TRY(capture_id, json::field<std::string>(object, "captureId"));
    RAVLIN_TRY(campaign_id, json::field<std::string>(object, "campaignId"));
    RAVLIN_TRY(actor_user_id, json::field<std::string>(object, "actorUserId"));
    RAVLIN_TRY(started_at, json::optional_field<std::string>(object, "startedAt"));
    RAVLIN_TRY(ended_at, json::optional_field<std::string>(object, "endedAt"));
    RAVLIN_TRY(clock, enum_field(object, "clock", kClocks));
    if (!object.contains("segments")) {
        return std::unexpected(json::Error{"missing field `segments`"});
    }
    const json::Value& segments = object.at("segments");
    if (!segments.is_array()) return std::unexpected(json::Error{"invalid type for `segments`"});
    for (const json::Value& item : segments) {
        RAVLIN_TRY(segment, segment_from_json(item));
        ledger.segments.push_back(std::move(*segment));
    }
    RAVLIN_TRY(duration, json::optional_field<std::uint64_t>(object, "audioDurationMs"));
    RAVLIN_TRY(tolerance, json::field<std::uint32_t>(object, "positionToleranceMs"));
    ledger.version = *version;
    ledger.capture_id = std::move(*capture_id);
    ledger.campaign_id = std::move(*campaign_id);
    ledger.actor_user_id = std::move(*actor_user_id);
    ledger.started_at = std::move(*started_at);
    ledger.ended_at = std::move(*ended_at);
    ledger.clock = *clock;
    ledger.audio_duration_ms = *duration;
    ledger.position_tolerance_ms = *tolerance;
    return ledger;
}

#undef RAVLIN_TRY

std::expected<void, AppError> RecorderLedger::save(const fs::path& capture_dir,
                                                   const RecorderLedger& ledger) {
    // The directory is created first, so the write below has a parent; either failure is returned
    // unchanged.
    if (auto made = files::create_private_dirs(capture_dir); !made) {
        return std::unexpected(made.error());
    }
    if (auto written = files::write_atomic(capture_dir / kLedgerFileName, ledger.to_json_text());
        !written) {
        return std::unexpected(written.error());
    }
    return {};
}

std::expected<RecorderLedger, AppError> RecorderLedger::load(const fs::path& capture_dir) {
    // The read is capped at kMaxRecordFileBytes before any parsing.
    auto text = files::read_regular_file(capture_dir / kLedgerFileName, kMaxRecordFileBytes);
    if (!text) return std::unexpected(text.error());
    return from_json_text(*text);
}

// ---- builder ----

namespace {

// Frame counts become milliseconds by integer division by 48, so partial milliseconds are
// truncated.
constexpr std::uint64_t kFramesPerMs = 48;
// A mark whose wall clock differs from its derived time by more than this makes its interval
// uncertain.
constexpr std::int64_t kDriftLimitMs = 1000;
// Floor for the allowed gap between audio length and wall-clock span; longer intervals allow 1% of
// their span instead.
constexpr std::int64_t kMinMismatchMs = 500;
// Largest gap between joined audio length and joined time that still lets two recorded pieces
// merge.
constexpr std::int64_t kJoinToleranceMs = 250;
constexpr std::size_t kSegmentCap = 400;
// One day: a longer timeline, or one running backwards, falls back.
constexpr std::int64_t kSpanLimitMs = 86'400'000;

// The stretch between consecutive marks, with times in epoch ms, frames on the notebook axis, and
// drift as wall clock minus derived time. A synthesized end was extrapolated rather than read from
// a closing mark.
struct Interval {
    std::int64_t start_time = 0;
    std::uint64_t start_frames = 0;
    std::int64_t start_drift = 0;
    std::int64_t end_time = 0;
    std::uint64_t end_frames = 0;
    std::int64_t end_drift = 0;
    bool recording = true;
    bool synthesized = false;
};

// The notebook range is half-open and contiguous with its neighbours; audio_start and audio_frames
// mean something only when in_audio is set.
struct ChunkSpan {
    bool in_audio = false;
    std::uint64_t audio_start = 0;
    std::uint64_t notebook_start = 0;
    std::uint64_t notebook_end = 0;
    std::uint64_t audio_frames = 0;
    ChunkLostReason reason = ChunkLostReason::ChunkDropped;  // when not in the audio
};

enum class PieceKind { Recorded, Paused, Lost };

// audio_start and audio_end are ms into the session audio and are used only by recorded pieces; t0
// and t1 are epoch ms, and interval is the index of the interval the piece came from.
struct Piece {
    PieceKind kind = PieceKind::Recorded;
    std::int64_t audio_start = 0;  // ms
    std::int64_t audio_end = 0;
    std::size_t interval = 0;
    std::int64_t t0 = 0;
    std::int64_t t1 = 0;
    bool uncertain = false;
    ChunkLostReason reason = ChunkLostReason::ChunkDropped;
};

std::int64_t abs64(std::int64_t v) { return v < 0 ? -v : v; }

// Keeps only the ids and the audio duration, which is set only when some chunk was included; it
// has no segments and no start or end time.
RecorderLedger fallback(const CaptureNotebook& notebook, std::span<const IncludedChunk> included,
                        std::uint64_t included_frames) {
    RecorderLedger ledger;
    ledger.capture_id = notebook.capture_id();
    ledger.campaign_id = notebook.campaign_id();
    ledger.actor_user_id = notebook.actor_user_id();
    ledger.clock = LedgerClock::Unknown;
    if (!included.empty()) ledger.audio_duration_ms = included_frames / kFramesPerMs;
    return ledger;
}

}  // namespace

RecorderLedger RecorderLedger::build(const CaptureNotebook& notebook,
                                     std::span<const IncludedChunk> included) {
    const auto& marks = notebook.marks();
    const auto& chunks = notebook.chunks();

    // 1. Totals.
    std::uint64_t notebook_frames = 0;
    for (const NotebookChunk& chunk : chunks) notebook_frames += chunk.frames;
    std::uint64_t included_frames = 0;
    for (const auto& [index, frames] : included) included_frames += frames;
    // Every check below can bail out with the same fallback through this lambda.
    auto give_up = [&] { return fallback(notebook, included, included_frames); };

    // 2-3. Timeline: later marks advance from the first mark's wall clock by the monotonic clock.
    if (marks.empty() || marks.front().kind != capture::TimelineKind::Started) return give_up();
    const capture::TimelineMark& first = marks.front();
    // For a first mark at wall 1,000,000 and mono 500, a mark at mono 2,500 is placed at
    // 1,002,000; the first mark's own drift is always 0.
    auto time_of = [&](const capture::TimelineMark& m) {
        return static_cast<std::int64_t>(m.mono_ms - first.mono_ms) + first.wall_epoch_ms;
    };
    auto drift_of = [&](const capture::TimelineMark& m) { return m.wall_epoch_ms - time_of(m); };

    // 4. Intervals.
    std::vector<Interval> intervals;
    std::optional<Interval> open;
    // Each mark closes the open interval at its own time and frames, then opens a new one unless
    // it is Stopped. A Paused mark opens a non-recording interval, and any other kind opens a
    // recording one.
    for (const capture::TimelineMark& mark : marks) {
        if (open) {
            open->end_time = time_of(mark);
            open->end_frames = mark.frames;
            open->end_drift = drift_of(mark);
            intervals.push_back(*open);
            open.reset();
        }
        if (mark.kind != capture::TimelineKind::Stopped) {
            Interval next;
            next.start_time = time_of(mark);
            next.start_frames = mark.frames;
            next.start_drift = drift_of(mark);
            next.recording = mark.kind != capture::TimelineKind::Paused;
            open = next;
        }
    }
    // This runs only when the last mark is not Stopped. A recording interval is extended to the
    // notebook's frame total, so from a last mark at 48,000 frames with 96,000 in the notebook it
    // gains 1000 ms. A trailing pause is dropped.
    if (open && open->recording) {
        const capture::TimelineMark& last = marks.back();
        open->end_frames = std::max(notebook_frames, last.frames);
        open->end_time = time_of(last) +
                         static_cast<std::int64_t>((open->end_frames - last.frames) / kFramesPerMs);
        open->end_drift = drift_of(last);
        // Synthesized intervals always yield uncertain pieces.
        open->synthesized = true;
        intervals.push_back(*open);
    }

    // 5. Chunk indexes are 0..n-1; every included index is one of them.
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        // Each chunk must sit at the position equal to its index; any gap or reordering falls
        // back.
        if (chunks[i].index != i) return give_up();
    }
    // The first pair of each index counts; the list is ascending, so a lookup table suffices.
    std::vector<std::optional<std::uint64_t>> included_by_index(chunks.size());
    for (const auto& [index, frames] : included) {
        if (index >= chunks.size()) return give_up();
        if (!included_by_index[index]) included_by_index[index] = frames;
    }

    // 6. Chunk spans on the marks' frame axis and in the session audio.
    std::vector<ChunkSpan> spans(chunks.size());
    std::uint64_t notebook_at = 0;
    std::uint64_t audio_at = 0;
    // Notebook ranges use the notebook frame counts, while audio positions use the included frame
    // counts, which can differ. A chunk that is not lost but was not included is given
    // EncodeFailed.
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        ChunkSpan& span = spans[i];
        span.notebook_start = notebook_at;
        span.notebook_end = notebook_at + chunks[i].frames;
        notebook_at = span.notebook_end;
        if (!chunks[i].lost && included_by_index[i]) {
            span.in_audio = true;
            span.audio_frames = *included_by_index[i];
            span.audio_start = audio_at;
            audio_at += span.audio_frames;
        } else {
            span.reason = chunks[i].lost ? *chunks[i].lost : ChunkLostReason::EncodeFailed;
        }
    }

    // 7. With a stopped mark, the recording intervals must hold exactly the notebook's frames.
    if (marks.back().kind == capture::TimelineKind::Stopped) {
        std::uint64_t recorded = 0;
        for (const Interval& interval : intervals) {
            if (interval.recording) recorded += interval.end_frames - interval.start_frames;
        }
        if (recorded != notebook_frames) return give_up();
    }

    // 8. Span of the whole timeline.
    const std::int64_t span_ms = intervals.back().end_time - intervals.front().start_time;
    if (span_ms < 0 || span_ms > kSpanLimitMs) return give_up();

    // 9. Pieces.
    std::vector<Piece> pieces;
    for (std::size_t n = 0; n < intervals.size(); ++n) {
        const Interval& iv = intervals[n];
        const bool drift =
            abs64(iv.start_drift) > kDriftLimitMs || abs64(iv.end_drift) > kDriftLimitMs;
        if (!iv.recording) {
            // A pause of zero or negative length produces no piece.
            if (iv.end_time > iv.start_time) {
                pieces.push_back({PieceKind::Paused, 0, 0, n, iv.start_time, iv.end_time, drift});
            }
            continue;
        }
        // A recording interval whose frames did not advance is skipped, which also keeps frames
        // above zero for time_at.
        if (iv.end_frames <= iv.start_frames) continue;
        const std::uint64_t frames = iv.end_frames - iv.start_frames;
        const auto audio_length = static_cast<std::int64_t>(frames / kFramesPerMs);
        const std::int64_t interval_span = iv.end_time - iv.start_time;
        // A 120,000 ms span allows 1,200 ms, so 118,000 ms of audio is within it while 117,000 ms
        // would make the interval uncertain.
        const std::int64_t mismatch_limit = std::max(kMinMismatchMs, interval_span / 100);
        const bool uncertain =
            drift || abs64(audio_length - interval_span) > mismatch_limit || iv.synthesized;
        // Maps a frame linearly onto the interval's time span, using 128-bit math so that frames
        // times span cannot overflow. Over frames 0..96,000 and a 2,000 ms span, frame 48,000
        // falls at start plus 1,000.
        auto time_at = [&](std::uint64_t at) {
            const __int128 product = static_cast<__int128>(at - iv.start_frames) * interval_span;
            return iv.start_time +
                   static_cast<std::int64_t>(product / static_cast<__int128>(frames));
        };
        // The first chunk that ends after the interval starts; spans are contiguous and ascending.
        auto it = std::ranges::upper_bound(spans, iv.start_frames, {}, &ChunkSpan::notebook_end);
        // The loop stops at the first chunk starting at or after the interval's end.
        for (; it != spans.end() && it->notebook_start < iv.end_frames; ++it) {
            const ChunkSpan& chunk = *it;
            const std::uint64_t overlap_start = std::max(iv.start_frames, chunk.notebook_start);
            const std::uint64_t overlap_end = std::min(iv.end_frames, chunk.notebook_end);
            if (overlap_end <= overlap_start) continue;
            const std::int64_t t0 = time_at(overlap_start);
            const std::int64_t t1 = time_at(overlap_end);
            // A short time span can round a non-empty frame overlap to zero ms, and such an
            // overlap is skipped.
            if (t1 <= t0) continue;
            if (chunk.in_audio) {
                // Audio positions are clamped to the chunk's included length. For a chunk at
                // notebook 1000..2000 with audio_start 960 and 480 included frames, the overlap
                // 1500..2000 gives a0=a1=30, so the piece is dropped.
                const std::uint64_t audio_limit = chunk.audio_start + chunk.audio_frames;
                const auto a0 = static_cast<std::int64_t>(
                    std::min(chunk.audio_start + overlap_start - chunk.notebook_start,
                             audio_limit) /
                    kFramesPerMs);
                const auto a1 = static_cast<std::int64_t>(
                    std::min(chunk.audio_start + overlap_end - chunk.notebook_start, audio_limit) /
                    kFramesPerMs);
                if (a1 <= a0) continue;
                pieces.push_back({PieceKind::Recorded, a0, a1, n, t0, t1, uncertain});
            } else {
                // A lost piece carries only times and the chunk's reason.
                pieces.push_back({PieceKind::Lost, 0, 0, n, t0, t1, uncertain, chunk.reason});
            }
        }
    }

    // 10. Joining adjacent recorded pieces whose audio keeps pace with time.
    std::vector<Piece> entries;
    for (const Piece& piece : pieces) {
        if (!entries.empty()) {
            Piece& entry = entries.back();
            // Pieces merge only when both are recorded, come from the same interval, share
            // certainty and touch in time. Audio 0..1000 over 0..1000 and audio 1000..2100 over
            // 1000..2000 join, because 2100 against 2000 differs by 100.
            if (entry.kind == PieceKind::Recorded && piece.kind == PieceKind::Recorded &&
                entry.interval == piece.interval && entry.uncertain == piece.uncertain &&
                entry.t1 == piece.t0 &&
                abs64((piece.audio_end - entry.audio_start) - (piece.t1 - entry.t0)) <=
                    kJoinToleranceMs) {
                entry.t1 = piece.t1;
                entry.audio_end = piece.audio_end;
                continue;
            }
        }
        entries.push_back(piece);
        // 11. Checked as the list grows (it never shrinks), so a runaway list stops early.
        if (entries.size() > kSegmentCap) return give_up();
    }

    // 12-13. Segments and the ledger.
    RecorderLedger ledger;
    ledger.capture_id = notebook.capture_id();
    ledger.campaign_id = notebook.campaign_id();
    ledger.actor_user_id = notebook.actor_user_id();
    bool any_uncertain = false;
    for (const Piece& entry : entries) {
        // A time outside years 1..9999 falls back instead of writing a partial ledger.
        auto started = format_epoch_ms(entry.t0);
        auto ended = format_epoch_ms(entry.t1);
        if (!started || !ended) return give_up();
        const Quality quality = entry.uncertain ? Quality::Uncertain : Quality::Declared;
        // A single uncertain segment makes the whole ledger's clock Uncertain.
        any_uncertain = any_uncertain || entry.uncertain;
        switch (entry.kind) {
            case PieceKind::Paused:
                ledger.segments.emplace_back(
                    PausedSegment{std::move(*started), std::move(*ended), quality});
                break;
            case PieceKind::Recorded:
                ledger.segments.emplace_back(
                    RecordedSegment{std::move(*started), std::move(*ended),
                                    static_cast<std::uint64_t>(entry.audio_start),
                                    static_cast<std::uint64_t>(entry.audio_end), quality});
                break;
            case PieceKind::Lost:
                ledger.segments.emplace_back(
                    LostSegment{std::move(*started), std::move(*ended), quality, entry.reason});
                break;
        }
    }
    // The ledger's start and end come from the whole timeline, not from its first and last
    // segments.
    ledger.started_at = format_epoch_ms(intervals.front().start_time);
    ledger.ended_at = format_epoch_ms(intervals.back().end_time);
    if (!ledger.started_at || !ledger.ended_at) return give_up();
    ledger.clock = any_uncertain ? LedgerClock::Uncertain : LedgerClock::Declared;
    // Unlike the fallback, a built ledger always sets the duration, so it is 0 when nothing was
    // included.
    ledger.audio_duration_ms = included_frames / kFramesPerMs;
    return ledger;
}

}  // namespace ravlin::app
