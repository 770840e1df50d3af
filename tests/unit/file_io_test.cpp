/*
 * Tests reading whole files and checking whether a path exists, on real files, directories and
 * links. The two readers differ in one point: for a missing file one throws and the other returns
 * nothing, while other failures throw from both.
 */
#include "common/file_io.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

namespace bootclock {
namespace {

using testing::TempDir;
using testing::write_bytes;

TEST(ReadFile, ReadsWholeFilesAndReportsMissingOnes) {
    TempDir dir;
    const std::string path = dir.file("f");
    // Six bytes that text handling could alter or stop at, among them a NUL, a CR LF pair and
    // 0xFF, then enough data that one small read would not take it all.
    const std::string content = std::string("a\0b\r\n\xFF", 6) + std::string(200000, 'z');
    write_bytes(path, content);
    EXPECT_EQ(read_file(path), content);
    EXPECT_EQ(read_file_if_exists(path), content);
    EXPECT_EQ(read_file_if_exists(dir.file("missing")), std::nullopt);
    // Here the system reports ENOTDIR instead of ENOENT, and that counts as missing too.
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
    // The link itself exists but its target does not, so a check that does not follow links would
    // answer true.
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
