// Set or unset environment variables for one scope, restoring the old values after.
// Not thread-safe (the environment is process-wide); use from the test body only.
#pragma once

#include <cstdlib>
#include <optional>
#include <ranges>
#include <string>
#include <utility>
#include <vector>

namespace ravlin::test {

class ScopedEnv {
  public:
    ScopedEnv() = default;
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;
    ~ScopedEnv() {
        for (auto& it : std::ranges::reverse_view(m_saved)) {
            if (it.second) {
                ::setenv(it.first.c_str(), it.second->c_str(), 1);
            } else {
                ::unsetenv(it.first.c_str());
            }
        }
    }

    // nullopt unsets the variable.
    ScopedEnv& set(const std::string& name, std::optional<std::string> value) {
        const char* old = std::getenv(name.c_str());
        m_saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        if (value) {
            ::setenv(name.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(name.c_str());
        }
        return *this;
    }

  private:
    std::vector<std::pair<std::string, std::optional<std::string>>> m_saved;
};

}  // namespace ravlin::test
