/*
 * Runs writes against real files in temporary directories to check that the target ends up with
 * either its old content or the complete new content, and that no working file of the write stays
 * behind. Most tests set up a directory, write through AtomicFile or one of the two replace
 * functions, then compare bytes, modes and the full set of names left. Writes meant to be
 * abandoned sit in an inner scope that ends without commit(), so the AtomicFile is destroyed
 * before the checks look. The TemporaryFileName tests cover the name patterns, and which leftovers
 * a commit removes.
 */
#include "common/atomic_file.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>

#include <sys/stat.h>

namespace bootclock {
namespace {

using testing::directory_entries;
using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;

// Follows symbolic links, since it uses stat. It throws on failure, so a missing file cannot pass
// as an inode number and make a comparison succeed by accident.
ino_t inode_of(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        throw std::runtime_error("cannot stat " + path);
    }
    return st.st_ino;
}

// A config.txt holding "old\n" in a fresh directory, and its inode before
// any write.
struct OldConfig {
    // The body runs after the member initialisers, so the directory and the path already exist
    // here. The inode has to be read after the write that creates the file.
    OldConfig() {
        write_bytes(target, "old\n");
        inode = inode_of(target);
    }
    // Must stay declared before target, whose initialiser calls dir.file(); members are
    // initialised in declaration order.
    TempDir dir;
    const std::string target = dir.file("config.txt");
    ino_t inode = 0;
};

TEST(AtomicFile, UncommittedLeavesTargetAndRemovesTemporaryFile) {
    const OldConfig old;
    std::string temporary;
    {
        AtomicFile file(old.target);
        // Copied out because the path is checked again after the AtomicFile is gone.
        temporary = file.temporary_path();
        file.write("new content\n");
        // Hidden, beside the target, in the same directory.
        EXPECT_EQ(std::filesystem::path(temporary).parent_path(), old.dir.path());
        EXPECT_TRUE(std::filesystem::path(temporary).filename().string().starts_with(".config.txt"))
            << temporary;
        // Read through its path while the write is still open: the bytes have already reached the
        // file, and the target does not show them yet.
        EXPECT_EQ(read_bytes(temporary), "new content\n");
        EXPECT_EQ(read_bytes(old.target), "old\n");
    }
    EXPECT_FALSE(std::filesystem::exists(temporary));
    EXPECT_EQ(read_bytes(old.target), "old\n");
    // Equal bytes alone would also pass if the target had been replaced by a copy; the unchanged
    // inode rules that out.
    EXPECT_EQ(inode_of(old.target), old.inode);
    EXPECT_EQ(directory_entries(old.dir.path()), std::set<std::string>{"config.txt"});
}

TEST(AtomicFile, CommitReplacesTheTarget) {
    const OldConfig old;
    {
        AtomicFile file(old.target);
        file.write("new ");
        // The length is given because a string built from the bare literal would stop at the zero
        // byte. "content" is 7 bytes, the zero byte and line feed make 9, and with the 4 of "new "
        // the file holds 13.
        file.write(std::string("content\0\n", 9));
        file.commit();
    }
    EXPECT_EQ(read_bytes(old.target), std::string("new content\0\n", 13));
    // A different inode shows that another file took the target's place, rather than the old one
    // being rewritten where it stood.
    EXPECT_NE(inode_of(old.target), old.inode);
    EXPECT_EQ(directory_entries(old.dir.path()), std::set<std::string>{"config.txt"});
}

TEST(AtomicFile, TemporaryFilesAreDistinct) {
    TempDir dir;
    const std::string target = dir.file("config.txt");
    write_bytes(target, "x");
    // Both objects are alive at once, so the second cannot simply reuse a name that the first has
    // given up.
    AtomicFile first(target);
    AtomicFile second(target);
    EXPECT_NE(first.temporary_path(), second.temporary_path());
}

TEST(AtomicFile, ResolvesChainsOfSymbolicLinks) {
    TempDir dir;
    std::filesystem::create_directory(dir.file("real"));
    write_bytes(dir.file("real/config.txt"), "old\n");
    // Link texts are relative to the directory holding the link, so config.txt leads to middle and
    // that to real/config.txt.
    std::filesystem::create_symlink("real/config.txt", dir.file("middle"));
    std::filesystem::create_symlink("middle", dir.file("config.txt"));

    replace_file(dir.file("config.txt"), "new\n");

    // read_symlink returns the text stored in the link. Both links must survive, as a rename onto
    // config.txt itself would put a plain file where the first link was.
    EXPECT_EQ(std::filesystem::read_symlink(dir.file("config.txt")), "middle");
    EXPECT_EQ(std::filesystem::read_symlink(dir.file("middle")), "real/config.txt");
    EXPECT_EQ(read_bytes(dir.file("real/config.txt")), "new\n");
    EXPECT_EQ(directory_entries(dir.file("real")), std::set<std::string>{"config.txt"});
}

TEST(AtomicFile, MissingTargetThrowsNamingIt) {
    TempDir dir;
    // The parent directory is missing as well, so there is nowhere to put a temporary file.
    const std::string target = dir.file("absent/config.txt");
    try {
        replace_file(target, "x");
        FAIL() << "no exception";
    } catch (const std::exception& e) {
        // The whole path must appear in the message, so that the user can tell which file failed.
        EXPECT_NE(std::string(e.what()).find(target), std::string::npos) << e.what();
    }
    EXPECT_TRUE(directory_entries(dir.path()).empty());
}

// A file beside config.txt that does not exist yet (tryboot.txt) is created
// by the rename, with config.txt's mode; anything standing at its path is
// replaced or refused as for an existing target.
TEST(AtomicFile, CreatesAMissingTargetWithTheModeOfTheFileItIsLike) {
    TempDir dir;
    const std::string like = dir.file("config.txt");
    write_bytes(like, "old\n");
    // 0640 differs from the 0600 that mkstemp gives and from the 0644 usual under a umask of 022,
    // so finding it on the new file points to config.txt as its source.
    ASSERT_EQ(::chmod(like.c_str(), 0640), 0);
    const std::string target = dir.file("tryboot.txt");

    replace_or_create_file(target, "new\n", like);

    EXPECT_EQ(read_bytes(target), "new\n");
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    // The mask drops the file type bits and keeps the permission, set-id and sticky bits.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(read_bytes(like), "old\n");
    EXPECT_EQ(directory_entries(dir.path()), (std::set<std::string>{"config.txt", "tryboot.txt"}));
}

TEST(AtomicFile, WithAFileItIsLikeAnExistingTargetKeepsItsOwnMode) {
    TempDir dir;
    const std::string like = dir.file("config.txt");
    write_bytes(like, "x");
    // The two files get different modes, 0600 here and 0644 on the target, so the result tells
    // whose mode was kept.
    ASSERT_EQ(::chmod(like.c_str(), 0600), 0);
    const std::string target = dir.file("tryboot.txt");
    write_bytes(target, "old\n");
    ASSERT_EQ(::chmod(target.c_str(), 0644), 0);

    replace_or_create_file(target, "new\n", like);

    EXPECT_EQ(read_bytes(target), "new\n");
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST(AtomicFile, UncommittedCreationLeavesNothing) {
    TempDir dir;
    write_bytes(dir.file("config.txt"), "x");
    {
        // The target does not exist at any point here; the second path names the existing file it
        // is to be like.
        AtomicFile file(dir.file("tryboot.txt"), dir.file("config.txt"));
        file.write("new\n");
    }
    EXPECT_EQ(directory_entries(dir.path()), std::set<std::string>{"config.txt"});
}

TEST(AtomicFile, ADanglingLinkIsNotCreatedThrough) {
    TempDir dir;
    write_bytes(dir.file("config.txt"), "x");
    std::filesystem::create_symlink("nowhere", dir.file("tryboot.txt"));
    const auto message = testing::thrown_message<std::system_error>(
        [&] { replace_or_create_file(dir.file("tryboot.txt"), "new\n", dir.file("config.txt")); });
    ASSERT_TRUE(message);
    EXPECT_NE(message->find("cannot resolve " + dir.file("tryboot.txt")), std::string::npos)
        << *message;
    // exists() follows links, so it is asked about the link's destination; the link itself is
    // looked for in the directory listing below.
    EXPECT_FALSE(std::filesystem::exists(dir.file("nowhere")));
    EXPECT_EQ(directory_entries(dir.path()), (std::set<std::string>{"config.txt", "tryboot.txt"}));
}

TEST(TemporaryFileName, AnyTargetsPatternIsRecognised) {
    struct Case {
        const char* name;
        bool matches;
    };
    // A match needs a dot, a target name of at least one character, ".bootclock-" and exactly six
    // ASCII letters or digits. In ".bootclock-123456" the only leading dot belongs to the marker,
    // which leaves neither a hiding dot nor a name.
    const Case cases[] = {
        {".config.txt.bootclock-AbC129", true},
        {".tryboot.txt.bootclock-zz0zzz", true},
        {".x.bootclock-123456", true},
        {"..bootclock-123456", false}, // no target name
        {"x.bootclock-123456", false}, // not hidden
        {".tryboot.txt.bootclock-12345", false},
        {".tryboot.txt.bootclock-12345_", false},
        {".tryboot.txt.bootclock-1234567", false},
        {"tryboot.txt", false},
        {".bootclock-123456", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(is_any_temporary_file_name(c.name), c.matches) << c.name;
    }
}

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
    // An empty leftover, as from a run killed before it wrote anything, is removed like a
    // half-written one.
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
    // "dir123" and "lnk123" are valid six-character endings, so these two entries are kept for
    // what they are, not for their names.
    std::filesystem::create_directory(dir.file(".config.txt.bootclock-dir123"));
    std::filesystem::create_symlink("cmdline.txt", dir.file(".config.txt.bootclock-lnk123"));

    replace_file(dir.file("config.txt"), "new\n");

    EXPECT_EQ(read_bytes(dir.file("config.txt")), "new\n");
    // Comparing the complete set checks both directions: the two stale files are gone, and each
    // near miss is still there.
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
    // The abandoned write's own temporary file is gone, while the older stale one stays because no
    // commit took place.
    EXPECT_EQ(directory_entries(dir.path()),
              (std::set<std::string>{"config.txt", ".config.txt.bootclock-Ab3xYz"}));
}

} // namespace
} // namespace bootclock
