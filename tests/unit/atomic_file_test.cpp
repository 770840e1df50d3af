#include "common/platform.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <stdexcept>
#include <string>

#include <sys/stat.h>

namespace bootclock {
namespace {

using testing::directory_entries;
using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;

ino_t inode_of(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        throw std::runtime_error("cannot stat " + path);
    }
    return st.st_ino;
}

TEST(AtomicFile, UncommittedLeavesTargetAndRemovesTemporaryFile) {
    TempDir dir;
    const std::string target = dir.file("config.txt");
    write_bytes(target, "old\n");
    const ino_t inode = inode_of(target);
    std::string temporary;
    {
        AtomicFile file(target);
        temporary = file.temporary_path();
        file.write("new content\n");
        // Hidden, beside the target, in the same directory.
        EXPECT_EQ(std::filesystem::path(temporary).parent_path(), dir.path());
        EXPECT_TRUE(std::filesystem::path(temporary).filename().string().starts_with(".config.txt"))
            << temporary;
        EXPECT_EQ(read_bytes(temporary), "new content\n");
        EXPECT_EQ(read_bytes(target), "old\n");
    }
    EXPECT_FALSE(std::filesystem::exists(temporary));
    EXPECT_EQ(read_bytes(target), "old\n");
    EXPECT_EQ(inode_of(target), inode);
    EXPECT_EQ(directory_entries(dir.path()), std::set<std::string>{"config.txt"});
}

TEST(AtomicFile, CommitReplacesTheTarget) {
    TempDir dir;
    const std::string target = dir.file("config.txt");
    write_bytes(target, "old\n");
    const ino_t inode = inode_of(target);
    {
        AtomicFile file(target);
        file.write("new ");
        file.write(std::string("content\0\n", 9));
        file.commit();
    }
    EXPECT_EQ(read_bytes(target), std::string("new content\0\n", 13));
    EXPECT_NE(inode_of(target), inode);
    EXPECT_EQ(directory_entries(dir.path()), std::set<std::string>{"config.txt"});
}

TEST(AtomicFile, TemporaryFilesAreDistinct) {
    TempDir dir;
    const std::string target = dir.file("config.txt");
    write_bytes(target, "x");
    AtomicFile first(target);
    AtomicFile second(target);
    EXPECT_NE(first.temporary_path(), second.temporary_path());
}

TEST(AtomicFile, ResolvesChainsOfSymbolicLinks) {
    TempDir dir;
    std::filesystem::create_directory(dir.file("real"));
    write_bytes(dir.file("real/config.txt"), "old\n");
    std::filesystem::create_symlink("real/config.txt", dir.file("middle"));
    std::filesystem::create_symlink("middle", dir.file("config.txt"));

    replace_file(dir.file("config.txt"), "new\n");

    EXPECT_EQ(std::filesystem::read_symlink(dir.file("config.txt")), "middle");
    EXPECT_EQ(std::filesystem::read_symlink(dir.file("middle")), "real/config.txt");
    EXPECT_EQ(read_bytes(dir.file("real/config.txt")), "new\n");
    EXPECT_EQ(directory_entries(dir.file("real")), std::set<std::string>{"config.txt"});
}

TEST(AtomicFile, MissingTargetThrowsNamingIt) {
    TempDir dir;
    const std::string target = dir.file("absent/config.txt");
    try {
        replace_file(target, "x");
        FAIL() << "no exception";
    } catch (const std::exception& e) {
        EXPECT_NE(std::string(e.what()).find(target), std::string::npos) << e.what();
    }
    EXPECT_TRUE(directory_entries(dir.path()).empty());
}

TEST(ReadFile, ReadsWholeFilesAndReportsMissingOnes) {
    TempDir dir;
    const std::string path = dir.file("f");
    const std::string content = std::string("a\0b\r\n\xFF", 6) + std::string(200000, 'z');
    write_bytes(path, content);
    EXPECT_EQ(read_file(path), content);
    EXPECT_EQ(read_file_if_exists(path), content);
    EXPECT_EQ(read_file_if_exists(dir.file("missing")), std::nullopt);
    EXPECT_EQ(read_file_if_exists(path + "/below-a-file"), std::nullopt);

    try {
        read_file(dir.file("missing"));
        FAIL() << "no exception for a missing file";
    } catch (const std::exception& e) {
        EXPECT_NE(std::string(e.what()).find(dir.file("missing")), std::string::npos) << e.what();
    }
    // A directory opens but cannot be read.
    try {
        read_file_if_exists(dir.path());
        FAIL() << "no exception for a directory";
    } catch (const std::exception& e) {
        EXPECT_NE(std::string(e.what()).find(dir.path()), std::string::npos) << e.what();
    }
}

TEST(PathExists, FollowsLinks) {
    TempDir dir;
    write_bytes(dir.file("f"), "x");
    std::filesystem::create_symlink("f", dir.file("link"));
    std::filesystem::create_symlink("gone", dir.file("dangling"));
    EXPECT_TRUE(path_exists(dir.file("f")));
    EXPECT_TRUE(path_exists(dir.file("link")));
    EXPECT_TRUE(path_exists(dir.path()));
    EXPECT_FALSE(path_exists(dir.file("dangling")));
    EXPECT_FALSE(path_exists(dir.file("missing")));
    EXPECT_FALSE(path_exists(dir.file("f/below-a-file")));
}

} // namespace
} // namespace bootclock
