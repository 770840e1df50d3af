#include "common/platform.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

namespace bootclock {
namespace {

using testing::directory_entries;
using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;

TEST(TemporaryFileName, MatchesOnlyTheExactPatternForTheTarget) {
    struct Case {
        const char* name;
        bool matches;
    };
    const Case cases[] = {
        {".config.txt.bootclock-AbC129", true},
        {".config.txt.bootclock-zzzzzz", true},
        {".config.txt.bootclock-AbC12", false},   // five characters
        {".config.txt.bootclock-AbC1234", false}, // seven
        {".config.txt.bootclock-AbC_12", false},  // not from mkstemp's alphabet
        {".config.txt.bootclock-AbC\xC3\xA9", false},
        {".config.txt.bootclock-", false},
        {"config.txt.bootclock-AbC129", false},   // not hidden
        {".cmdline.txt.bootclock-AbC129", false}, // another file's temporary
        {".config.txt", false},
        {"config.txt", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(is_temporary_file_name(c.name, "config.txt"), c.matches) << c.name;
    }
}

// A run killed before its rename leaves its temporary file; the next write
// removes it, and nothing that merely looks similar.
TEST(TemporaryFileName, CommitRemovesStaleTemporaryFilesAndNothingElse) {
    TempDir dir;
    write_bytes(dir.file("config.txt"), "old\n");
    write_bytes(dir.file(".config.txt.bootclock-Ab3xYz"), "half a new con");
    write_bytes(dir.file(".config.txt.bootclock-000000"), "");
    const std::set<std::string> kept = {
        "config.txt",
        ".config.txt.bootclock-Ab3xY",   // wrong length
        ".config.txt.bootclock-Ab3xYz~", // wrong length
        ".cmdline.txt.bootclock-Ab3xYz", // another target's
        ".config.txt.bootclock-dir123",  // a directory
        ".config.txt.bootclock-lnk123",  // a symbolic link
        "cmdline.txt",
    };
    write_bytes(dir.file(".config.txt.bootclock-Ab3xY"), "x");
    write_bytes(dir.file(".config.txt.bootclock-Ab3xYz~"), "x");
    write_bytes(dir.file(".cmdline.txt.bootclock-Ab3xYz"), "x");
    write_bytes(dir.file("cmdline.txt"), "console=tty1\n");
    std::filesystem::create_directory(dir.file(".config.txt.bootclock-dir123"));
    std::filesystem::create_symlink("cmdline.txt", dir.file(".config.txt.bootclock-lnk123"));

    replace_file(dir.file("config.txt"), "new\n");

    EXPECT_EQ(read_bytes(dir.file("config.txt")), "new\n");
    EXPECT_EQ(directory_entries(dir.path()), kept);
    EXPECT_EQ(read_bytes(dir.file("cmdline.txt")), "console=tty1\n");
}

// Until the new content is in place nothing is removed: a write that never
// commits leaves the directory as it found it.
TEST(TemporaryFileName, UncommittedWriteRemovesNothing) {
    TempDir dir;
    write_bytes(dir.file("config.txt"), "old\n");
    write_bytes(dir.file(".config.txt.bootclock-Ab3xYz"), "stale");
    {
        AtomicFile file(dir.file("config.txt"));
        file.write("new\n");
    }
    EXPECT_EQ(directory_entries(dir.path()),
              (std::set<std::string>{"config.txt", ".config.txt.bootclock-Ab3xYz"}));
}

} // namespace
} // namespace bootclock
