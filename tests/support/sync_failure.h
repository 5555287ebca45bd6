// Makes fdatasync fail with EIO for one scope, on the files whose path ends with a name: a disk
// that takes a write and then cannot get it down. The program's own fdatasync is replaced (the
// object file of this class defines it, so only a test program that uses the class has it); every
// other call goes to the C library's.
#pragma once

#include <string>

namespace ravlin::test {

class ScopedSyncFailure {
  public:
    // From the `first`-th fdatasync of such a file (1: the next one), `count` calls fail.
    explicit ScopedSyncFailure(std::string name, int first = 1, int count = 1);
    ~ScopedSyncFailure();
    ScopedSyncFailure(const ScopedSyncFailure&) = delete;
    ScopedSyncFailure& operator=(const ScopedSyncFailure&) = delete;

    // The calls on such files so far (once one returns, its file's appends before it are done),
    // and those of them that failed.
    [[nodiscard]] int calls() const;
    [[nodiscard]] int failed() const;
};

}  // namespace ravlin::test
