// The driver's line reader on a pipe: lines, a line over the cap skipped without being held, a last
// line without its end, and a wake-up that ends a blocked read.
#include "app/commands/driver/line_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

namespace ravlin::commands {
namespace {

using Kind = LineReader::Kind;

class Pipe {
  public:
    Pipe() { EXPECT_EQ(::pipe2(m_fds, O_CLOEXEC), 0); }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;
    ~Pipe() {
        close_write();
        ::close(m_fds[0]);
    }
    [[nodiscard]] int read_end() const { return m_fds[0]; }
    void write(const std::string& bytes) {
        for (std::size_t at = 0; at < bytes.size();) {
            const ssize_t n = ::write(m_fds[1], bytes.data() + at, bytes.size() - at);
            ASSERT_GT(n, 0);
            at += static_cast<std::size_t>(n);
        }
    }
    void close_write() {
        if (m_fds[1] >= 0) ::close(m_fds[1]);
        m_fds[1] = -1;
    }

  private:
    int m_fds[2] = {-1, -1};
};

TEST(LineReader, SkipsALineOverTheCapAndGoesOnWithTheNext) {
    Pipe pipe;
    auto reader = LineReader::open(pipe.read_end(), 8);
    ASSERT_TRUE(reader);
    // A writer thread: the long lines are larger than a pipe holds, so they arrive in pieces.
    std::thread writer([&] {
        pipe.write("one\n12345678\n123456789\n");
        pipe.write(std::string(1 << 20, 'x') + "\n\ntwo\n");
        pipe.write(std::string(100, 'y'));
        pipe.write(std::string(100, 'y') + "\nlast");
        pipe.close_write();
    });
    struct Expected {
        Kind kind;
        const char* text;
    };
    const Expected expected[] = {
        {Kind::Line, "one"}, {Kind::Line, "12345678"}, {Kind::TooLong, ""}, {Kind::TooLong, ""},
        {Kind::Line, ""},    {Kind::Line, "two"},      {Kind::TooLong, ""}, {Kind::Line, "last"},
        {Kind::End, ""},     {Kind::End, ""},
    };
    for (const auto& e : expected) {
        const auto next = reader->next();
        EXPECT_EQ(next.kind, e.kind) << e.text;
        EXPECT_EQ(next.text, e.text);
    }
    writer.join();
}

TEST(LineReader, ALineOverTheCapAtTheEndOfInputIsSkipped) {
    Pipe pipe;
    auto reader = LineReader::open(pipe.read_end(), 4);
    ASSERT_TRUE(reader);
    pipe.write("abcdefgh");
    pipe.close_write();
    EXPECT_EQ(reader->next().kind, Kind::TooLong);
    EXPECT_EQ(reader->next().kind, Kind::End);
}

TEST(LineReader, AWakeUpEndsABlockedReadAndEveryLaterOne) {
    Pipe pipe;
    auto reader = LineReader::open(pipe.read_end(), 64);
    ASSERT_TRUE(reader);
    pipe.write("a\n");
    EXPECT_EQ(reader->next().text, "a");
    std::thread waker([&] { reader->wake(); });
    EXPECT_EQ(reader->next().kind, Kind::End);  // blocked with nothing to read, or woken before
    waker.join();
    pipe.write("b\n");
    EXPECT_EQ(reader->next().kind, Kind::End);
}

}  // namespace
}  // namespace ravlin::commands
