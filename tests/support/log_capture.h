// Log capture for tests: every formatted line in memory, and a check that no secret leaked.
#pragma once

#include <spdlog/sinks/base_sink.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace ravlin::test {

// A sink that keeps every formatted line. Safe from any thread.
class LineSink final : public spdlog::sinks::base_sink<std::mutex> {
  public:
    std::vector<std::string> lines() {
        std::lock_guard lock(mutex_);
        return m_lines;
    }
    // Lines that contain `text`.
    int count(std::string_view text) {
        int n = 0;
        for (const auto& line : lines()) {
            n += line.find(text) != std::string::npos ? 1 : 0;
        }
        return n;
    }
    bool contains(std::string_view text) { return count(text) > 0; }
    std::string text() {
        std::string all;
        for (const auto& line : lines()) {
            all += line;
        }
        return all;
    }

  protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t buf;
        formatter_->format(msg, buf);
        m_lines.emplace_back(buf.data(), buf.size());
    }
    void flush_() override {}

  private:
    std::vector<std::string> m_lines;
};

// While it lives, the program's log goes to one LineSink with the given filter (default: every
// level of every target); afterwards it goes nowhere, so objects that outlive the capture still
// log safely. One capture at a time per process.
class LogCapture {
  public:
    explicit LogCapture(std::string_view filter = "trace");
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> lines() { return m_sink->lines(); }
    int count(std::string_view text) { return m_sink->count(text); }
    bool contains(std::string_view text) { return m_sink->contains(text); }
    std::string text() { return m_sink->text(); }
    [[nodiscard]] const std::shared_ptr<LineSink>& sink() const { return m_sink; }

  private:
    std::shared_ptr<LineSink> m_sink = std::make_shared<LineSink>();
};

// Fails the test once for every secret (of at least 4 characters) found in one of the texts.
void expect_no_secrets(const std::vector<std::string>& texts,
                       const std::vector<std::string>& secrets);

}  // namespace ravlin::test
