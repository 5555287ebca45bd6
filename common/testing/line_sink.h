// A log sink for tests: keeps every formatted line in memory.
#pragma once

#include <spdlog/sinks/base_sink.h>

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace ravlin::testing {

class LineSink final : public spdlog::sinks::base_sink<std::mutex> {
  public:
    std::vector<std::string> lines() {
        std::lock_guard lock(mutex_);
        return m_lines;
    }
    bool contains(std::string_view text) { return count(text) > 0; }
    int count(std::string_view text) {
        int n = 0;
        for (const auto& line : lines()) {
            n += line.find(text) != std::string::npos ? 1 : 0;
        }
        return n;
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

}  // namespace ravlin::testing
