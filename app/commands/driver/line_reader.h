// The headless driver's input: one line at a time from a descriptor, each line capped while it is
// read (a longer one is skipped up to its line end, never held whole), and a wake-up that ends
// the reading from another thread (a signal's orderly exit).
//
// Thread contract: next() on one thread; wake() from any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <expected>
#include <string>

namespace ravlin::commands {

class LineReader {
  public:
    enum class Kind {
        Line,     // `text` holds the line, without its line end
        TooLong,  // a line longer than the cap was skipped
        End,      // end of input, a read error, or wake() was called
    };
    struct Next {
        Kind kind;
        std::string text;
    };

    // Reads `fd` (not owned); lines above `max_line` bytes are skipped.
    static std::expected<LineReader, std::string> open(int fd, std::size_t max_line);
    LineReader(LineReader&& other) noexcept;
    LineReader& operator=(LineReader&&) = delete;
    ~LineReader();

    // Blocks until a line, a skipped line or the end. A last line without a line end is a line.
    Next next();
    // Ends the reading: the current and every later next() answer End.
    void wake();

  private:
    LineReader(int fd, std::size_t max_line, int wake_read, int wake_write);

    int m_fd;
    std::size_t m_max_line;
    int m_wake_read;
    int m_wake_write;
    std::string m_buffer;
    std::size_t m_scanned = 0;  // bytes of m_buffer known to hold no line end
    bool m_skipping = false;    // inside a line that went over the cap
    bool m_eof = false;
    std::atomic<bool> m_woken{false};
};

}  // namespace ravlin::commands
