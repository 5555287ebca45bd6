// The capture notebook: the timeline marks and chunk records of one bound capture, kept by the
// "capture-notebook" thread between the capture engine and the event bridge, and its file
// notebook.json in the capture folder (read back only to finish a recording that an earlier run
// left unstopped).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/app_error.h"
#include "audio-capture/types.h"

namespace ravlin::app {

struct NotebookChunk {
    std::uint32_t index = 0;
    std::uint64_t frames = 0;
    std::optional<capture::ChunkLostReason> lost;  // absent: written to its file
    bool operator==(const NotebookChunk&) const = default;
};

inline constexpr const char* kNotebookFileName = "notebook.json";

// The most notebook.json or ledger.json may hold when read back: far above any real one (a
// four-hour session of 5-s chunks with a pause every minute writes well under 1 MiB).
inline constexpr std::size_t kMaxRecordFileBytes = std::size_t{64} << 20;

class CaptureNotebook {
  public:
    CaptureNotebook(std::string capture_id, std::string campaign_id, std::string actor_user_id);

    // Records one event; true only when the notebook changed. Marks must start with started,
    // follow started (paused resumed)* [paused] [stopped], with source_lost and source_back
    // anywhere a pause may come, and never go back in mono_ms or frames;
    // each chunk index is recorded once (a lost chunk turns written when encoded with its frames).
    bool apply(const capture::CaptureEvent& event);

    // Writes notebook.json into `capture_dir` (created with parents) through notebook.json.tmp and
    // a rename. The error is an Io one.
    [[nodiscard]] std::expected<void, AppError> save(
        const std::filesystem::path& capture_dir) const;
    [[nodiscard]] std::string to_json_text() const;
    // Reads notebook.json of `capture_dir`, a regular file of at most kMaxRecordFileBytes
    // (files::read_regular_file: a link, FIFO or device is refused without blocking, the file is
    // left as it is). Every mark and chunk goes through `apply`, so what is read keeps the rules
    // above (records that break them are left out, as at recording time). The error is an Io
    // (ENOENT when there is none) or a Serialization one.
    static std::expected<CaptureNotebook, AppError> load(const std::filesystem::path& capture_dir);
    static std::expected<CaptureNotebook, AppError> from_json_text(std::string_view text);

    [[nodiscard]] static std::uint8_t version() { return 1; }
    [[nodiscard]] const std::string& capture_id() const { return m_capture_id; }
    [[nodiscard]] const std::string& campaign_id() const { return m_campaign_id; }
    [[nodiscard]] const std::string& actor_user_id() const { return m_actor_user_id; }
    [[nodiscard]] const std::vector<capture::TimelineMark>& marks() const { return m_marks; }
    // Ascending index.
    [[nodiscard]] const std::vector<NotebookChunk>& chunks() const { return m_chunks; }

    bool operator==(const CaptureNotebook&) const = default;

  private:
    bool apply_mark(const capture::TimelineMark& mark);
    bool add_chunk(NotebookChunk chunk);

    std::string m_capture_id;
    std::string m_campaign_id;
    std::string m_actor_user_id;
    std::vector<capture::TimelineMark> m_marks;
    std::vector<NotebookChunk> m_chunks;
};

// Body of the "capture-notebook" thread: receives until every input sender is gone, applies each
// event, saves after each change (a failure is a WARN, target quillbox_lib::capture_ledger), then
// forwards the event unchanged. Drops the receiver, then the forward sender, and returns the
// notebook. Never throws.
CaptureNotebook run_notebook_writer(CaptureNotebook notebook, Receiver<capture::CaptureEvent> input,
                                    capture::EventSender forward,
                                    const std::filesystem::path& capture_dir);

// The running "capture-notebook" thread and its result. Move-only. Destroying a handle that was
// neither joined nor detached lets the thread go (it ends by itself once its input closes).
class NotebookWriterThread {
  public:
    // Starts the thread; the error is a Recording one with the system's text.
    static std::expected<NotebookWriterThread, AppError> spawn(
        CaptureNotebook notebook, Receiver<capture::CaptureEvent> input,
        capture::EventSender forward, std::filesystem::path capture_dir);
    NotebookWriterThread(NotebookWriterThread&&) noexcept = default;
    NotebookWriterThread& operator=(NotebookWriterThread&& other) noexcept;
    NotebookWriterThread(const NotebookWriterThread&) = delete;
    NotebookWriterThread& operator=(const NotebookWriterThread&) = delete;
    ~NotebookWriterThread();

    // Blocks until the thread ends; the final notebook, or none when its body failed.
    std::optional<CaptureNotebook> join();

  private:
    struct Result;
    NotebookWriterThread(std::thread thread, std::shared_ptr<Result> result);

    std::thread m_thread;
    std::shared_ptr<Result> m_result;
};

}  // namespace ravlin::app
