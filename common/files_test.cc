/*
 * Tests the file helpers inside a fresh temporary folder for each test. write_atomic is checked
 * for exact modes, replacement of stale temporaries, injected failures at each step, and real
 * failures that must leave the old file whole with no .tmp left behind. create_private_dirs is
 * checked for 0700 under different umasks and for keeping the parents as they were.
 * read_regular_file is checked for refusing links, FIFOs, devices, folders and oversized files
 * without reading them. The fixture clears the process-wide fault injection after each test.
 */
#include "common/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <optional>
#include <sstream>

#include "tests/support/temp_dir.h"

namespace ravlin::files {
namespace {

namespace fs = std::filesystem;

class TempFolder : public ::testing::Test {
  protected:
    // The injected fault is process-wide, so one left armed by a failed test would otherwise hit
    // the next test's first write_atomic.
    void TearDown() override { inject_fault_for_tests(FaultStep::None, 0); }

    static unsigned mode_of(const fs::path& p) {
        struct stat st {};
        EXPECT_EQ(::stat(p.c_str(), &st), 0);
        // 07777 keeps the permission, setuid, setgid and sticky bits and drops the file-type bits.
        return st.st_mode & 07777;
    }
    // Every entry of the folder, to prove nothing (no .tmp) was left behind.
    [[nodiscard]] std::vector<std::string> entries() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(m_root)) {
            names.push_back(e.path().filename().string());
        }
        std::ranges::sort(names);
        return names;
    }

    test::TempDir m_dir{"ravlin-files"};
    // Binds to m_dir's path, so m_dir must stay declared first and be built before this reference.
    const fs::path& m_root = m_dir.path();
};

using WriteAtomic = TempFolder;

TEST_F(WriteAtomic, CreatesAndReplacesWithExactMode) {
    auto target = m_root / "settings.json";
    // With umask 077, a 0640 request would come out as 0600 unless the mode is set explicitly,
    // which the second write checks.
    mode_t old_umask = ::umask(077);
    ASSERT_TRUE(write_atomic(target, "{\"v\":1}"));
    EXPECT_EQ(test::read_file(target), "{\"v\":1}");
    EXPECT_EQ(mode_of(target), 0600u);
    ASSERT_TRUE(
        write_atomic(target, std::string(100000, 'x'),
                     fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read));
    ::umask(old_umask);
    EXPECT_EQ(test::read_file(target), std::string(100000, 'x'));
    // 0640 despite umask 077 shows the mode is applied exactly.
    EXPECT_EQ(mode_of(target), 0640u);
    ASSERT_TRUE(write_atomic(target, ""));
    EXPECT_EQ(test::read_file(target), "");
    // Only the target remains, so each write left no .tmp behind.
    EXPECT_EQ(entries(), std::vector<std::string>{"settings.json"});
}

TEST_F(WriteAtomic, StaleTemporaryFromACrashIsReplaced) {
    auto target = m_root / "auth.json";
    // The leftover temporary is truncated on open, then renamed over the target, so none of its
    // old bytes survive.
    test::write_file(m_root / "auth.json.tmp", "half-written garbage");
    ASSERT_TRUE(write_atomic(target, "new"));
    EXPECT_EQ(test::read_file(target), "new");
    EXPECT_EQ(entries(), std::vector<std::string>{"auth.json"});
}

TEST_F(WriteAtomic, InjectedFailuresKeepTheOldFileWhole) {
    struct Row {
        FaultStep step;
        int error;
    };
    const Row rows[] = {{FaultStep::Open, EACCES},
                        {FaultStep::Write, ENOSPC},
                        {FaultStep::Sync, EIO},
                        {FaultStep::Rename, EXDEV}};
    auto target = m_root / "notebook.json";
    const std::string old_bytes = "{\n  \"old\": true\n}";
    for (const auto& r : rows) {
        SCOPED_TRACE(static_cast<int>(r.step));
        test::write_file(target, old_bytes);
        inject_fault_for_tests(r.step, r.error);
        // 4096 bytes, so the Write fault leaves 2048 of them in the temporary file before failing.
        auto result = write_atomic(target, std::string(4096, 'n'));
        ASSERT_FALSE(result);
        // The injected errno comes back verbatim.
        EXPECT_EQ(result.error().value(), r.error);
        EXPECT_EQ(test::read_file(target), old_bytes);
        // The partial temporary file is removed on every failing step.
        EXPECT_EQ(entries(), std::vector<std::string>{"notebook.json"});
        // The fault is one-shot: the next write goes through.
        ASSERT_TRUE(write_atomic(target, "next"));
        EXPECT_EQ(test::read_file(target), "next");
    }
}

TEST_F(WriteAtomic, RealFailuresKeepTheOldFileWhole) {
    // A target that is a folder: the rename fails; the folder and its content stay.
    auto folder_target = m_root / "ledger.json";
    fs::create_directory(folder_target);
    test::write_file(folder_target / "inside", "keep");
    // Renaming a file over a folder fails; the temporary file is a regular file, so it is removed.
    auto result = write_atomic(folder_target, "bytes");
    ASSERT_FALSE(result);
    EXPECT_EQ(test::read_file(folder_target / "inside"), "keep");
    EXPECT_FALSE(fs::exists(m_root / "ledger.json.tmp"));

    // A folder where the temporary file would go: refused, and not removed.
    auto blocked = m_root / "blocked.json";
    test::write_file(blocked, "old");
    // Opening a folder for writing fails, and the cleanup's lstat sees a non-regular entry, so the
    // folder is left in place.
    fs::create_directory(m_root / "blocked.json.tmp");
    EXPECT_FALSE(write_atomic(blocked, "new"));
    EXPECT_EQ(test::read_file(blocked), "old");
    EXPECT_TRUE(fs::is_directory(m_root / "blocked.json.tmp"));

    // A symlink where the temporary file would go is not followed.
    auto linked = m_root / "linked.json";
    test::write_file(linked, "old");
    test::write_file(m_root / "elsewhere", "untouched");
    // O_NOFOLLOW makes the open fail; lstat sees a symlink rather than a regular file, so both the
    // link and its target stay.
    fs::create_symlink(m_root / "elsewhere", m_root / "linked.json.tmp");
    EXPECT_FALSE(write_atomic(linked, "new"));
    EXPECT_EQ(test::read_file(linked), "old");
    EXPECT_EQ(test::read_file(m_root / "elsewhere"), "untouched");

    // No file name.
    EXPECT_EQ(write_atomic("", "x").error(), std::errc::invalid_argument);
    // A path ending in a separator has no file name either.
    EXPECT_EQ(write_atomic(m_root / "", "x").error(), std::errc::invalid_argument);

    // A missing folder.
    EXPECT_EQ(write_atomic(m_root / "missing" / "x.json", "x").error(),
              std::errc::no_such_file_or_directory);
}

TEST_F(WriteAtomic, ReadOnlyFolderKeepsTheOldFile) {
    if (::geteuid() == 0) GTEST_SKIP() << "root ignores folder permissions";
    auto target = m_root / "settings.json";
    test::write_file(target, "old");
    // r-x lets the folder be read but not written, so creating the temporary file fails with
    // EACCES.
    fs::permissions(m_root, fs::perms::owner_read | fs::perms::owner_exec);
    auto result = write_atomic(target, "new");
    // Write access is restored before the assertions, so a failure does not leave the folder
    // unwritable.
    fs::permissions(m_root, fs::perms::owner_all);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), std::errc::permission_denied);
    EXPECT_EQ(test::read_file(target), "old");
    EXPECT_EQ(entries(), std::vector<std::string>{"settings.json"});
}

using PrivateDirs = TempFolder;

TEST_F(PrivateDirs, CreatesMissingFoldersWith0700) {
    // Umask 0 keeps mkdir's 0700 for every created parent.
    mode_t old_umask = ::umask(0);
    auto deep = m_root / "ravlin" / "quillbox" / "data";
    auto result = create_private_dirs(deep);
    ::umask(old_umask);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(mode_of(m_root / "ravlin"), 0700u);
    EXPECT_EQ(mode_of(m_root / "ravlin" / "quillbox"), 0700u);
    EXPECT_EQ(mode_of(deep), 0700u);
    // Already 0700, so nothing is created and no chmod is needed.
    EXPECT_TRUE(create_private_dirs(deep));  // present: nothing to do
    // Under umask 0277, mkdir would give 0500; the explicit chmod must bring it to 0700. The
    // trailing slash is handled as well.
    old_umask = ::umask(0277);               // a umask that would leave the folder unwritable
    EXPECT_TRUE(create_private_dirs(deep / "captures" / "s1" / "chunks/"));
    ::umask(old_umask);
    EXPECT_EQ(mode_of(deep / "captures" / "s1" / "chunks"), 0700u);
}

TEST_F(PrivateDirs, LeavesExistingFoldersAloneAndRefusesFiles) {
    fs::create_directory(m_root / "shared");
    // An existing parent keeps its looser mode; only the folder asked for is tightened.
    fs::permissions(m_root / "shared", fs::perms(0755));
    ASSERT_TRUE(create_private_dirs(m_root / "shared" / "mine"));
    EXPECT_EQ(mode_of(m_root / "shared"), 0755u);
    EXPECT_EQ(mode_of(m_root / "shared" / "mine"), 0700u);

    test::write_file(m_root / "file", "x");
    EXPECT_EQ(create_private_dirs(m_root / "file").error(), std::errc::not_a_directory);
    // stat of a path beneath a file fails with ENOTDIR rather than ENOENT, and that error is
    // returned as it is.
    EXPECT_EQ(create_private_dirs(m_root / "file" / "below").error(), std::errc::not_a_directory);
    // An empty path is refused with invalid_argument.
    EXPECT_FALSE(create_private_dirs(""));
}

TEST_F(PrivateDirs, TightensTheFolderAskedForWhenItIsLooser) {
    // 01777 checks that the sticky bit is cleared too; 0700 needs no change.
    for (const unsigned mode : {0755u, 0711u, 0770u, 01777u, 0700u}) {
        const auto folder = m_root / "existing";
        fs::create_directory(folder);
        fs::permissions(folder, fs::perms(mode));
        ASSERT_TRUE(create_private_dirs(folder)) << std::oct << mode;
        EXPECT_EQ(mode_of(folder), 0700u) << std::oct << mode;
        // The parent is not the folder asked for, so it is not changed.
        EXPECT_EQ(mode_of(m_root), 0700u);  // its parent is not the folder asked for
        // Removed so each mode starts from a newly created folder.
        fs::remove(folder);
    }
}

using RegularFile = TempFolder;

// Planted or damaged state files are refused at once, never followed, waited on or read whole.
TEST_F(RegularFile, OnlyARegularFileUpToTheCapIsRead) {
    constexpr std::size_t kCap = 64;
    test::write_file(m_root / "small", "{}");
    test::write_file(m_root / "at-cap", std::string(kCap, ' '));
    test::write_file(m_root / "over-cap", std::string(kCap + 1, ' '));
    {
        // ofstream creates an empty file, and resize_file then makes it 1 GiB of holes, which the
        // size check refuses before any read.
        std::ofstream sparse(m_root / "sparse");  // 1 GiB of holes, made at once
    }
    fs::resize_file(m_root / "sparse", std::uintmax_t{1} << 30);
    fs::create_symlink(m_root / "small", m_root / "link-to-file");
    // If followed, this link would yield endless zeros.
    fs::create_symlink("/dev/zero", m_root / "link-to-zero");
    fs::create_symlink(m_root / "missing", m_root / "dangling");
    // With no writer, a blocking open would wait forever; O_NONBLOCK lets the open return, and
    // fstat then shows a non-regular file, giving EINVAL.
    ASSERT_EQ(::mkfifo((m_root / "fifo").c_str(), 0600), 0);
    fs::create_directory(m_root / "folder");

    struct Case {
        const char* name;
        fs::path path;
        std::optional<std::string> text;  // nullopt: refused with `error`
        // Only used when text is nullopt.
        std::errc error{};
    } cases[] = {
        {"small file", m_root / "small", "{}"},
        {"exactly the cap", m_root / "at-cap", std::string(kCap, ' ')},
        {"one byte over the cap", m_root / "over-cap", std::nullopt, std::errc::file_too_large},
        {"1 GiB", m_root / "sparse", std::nullopt, std::errc::file_too_large},
        {"symlink to a good file", m_root / "link-to-file", std::nullopt,
         std::errc::too_many_symbolic_link_levels},
        {"symlink to /dev/zero", m_root / "link-to-zero", std::nullopt,
         std::errc::too_many_symbolic_link_levels},
        {"dangling symlink", m_root / "dangling", std::nullopt,
         std::errc::too_many_symbolic_link_levels},
        {"FIFO with no writer", m_root / "fifo", std::nullopt, std::errc::invalid_argument},
        {"character device", "/dev/zero", std::nullopt, std::errc::invalid_argument},
        {"folder", m_root / "folder", std::nullopt, std::errc::is_a_directory},
        {"missing", m_root / "missing", std::nullopt, std::errc::no_such_file_or_directory},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // With a cap of 64, at-cap's 64 bytes read in full, and the 65-byte file is refused by its
        // fstat size before reading.
        auto read = read_regular_file(c.path, kCap);
        if (c.text) {
            ASSERT_TRUE(read) << read.error().message();
            EXPECT_EQ(*read, *c.text);
        } else {
            ASSERT_FALSE(read);
            EXPECT_EQ(read.error(), c.error) << read.error().message();
        }
    }
    // Refused files are left as they were.
    EXPECT_EQ(fs::file_size(m_root / "sparse"), std::uintmax_t{1} << 30);
    EXPECT_TRUE(fs::is_symlink(m_root / "link-to-zero"));
    EXPECT_TRUE(fs::is_fifo(m_root / "fifo"));
}

}  // namespace
}  // namespace ravlin::files
