#include "common/file_removal.h"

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
using testing::thrown_message;
using testing::write_bytes;

TEST(RemoveRegularFile, RemovesTheFileOrFindsNothing) {
    const TempDir dir;
    const std::string target = dir.file("tryboot.txt");
    write_bytes(dir.file("config.txt"), "arm_freq=500\n");
    write_bytes(target, "arm_freq=400\n");
    EXPECT_TRUE(remove_regular_file(target));
    EXPECT_EQ(directory_entries(dir.path()), std::set<std::string>{"config.txt"});
    EXPECT_FALSE(remove_regular_file(target)); // nothing to do a second time
    EXPECT_EQ(read_bytes(dir.file("config.txt")), "arm_freq=500\n");
}

// Whatever stands at the name and is not a regular file stays as it is, and
// the message names the path and what is there. A FIFO without a writer is
// never opened, so nothing blocks on it.
TEST(RemoveRegularFile, RefusesWhatIsNotARegularFile) {
    struct Case {
        const char* name;
        void (*make)(const std::string& path, const TempDir& dir);
        const char* kind;
    };
    const Case cases[] = {
        {"link to a file",
         [](const std::string& path, const TempDir& dir) {
             std::filesystem::create_symlink(dir.file("config.txt"), path);
         },
         "symbolic link"},
        {"dangling link",
         [](const std::string& path, const TempDir&) {
             std::filesystem::create_symlink("missing.txt", path);
         },
         "symbolic link"},
        {"directory",
         [](const std::string& path, const TempDir&) { std::filesystem::create_directory(path); },
         "directory"},
        {"FIFO",
         [](const std::string& path, const TempDir&) {
             ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
         },
         "FIFO"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TempDir dir;
        const std::string target = dir.file("tryboot.txt");
        write_bytes(dir.file("config.txt"), "arm_freq=500\n");
        c.make(target, dir);
        EXPECT_EQ(thrown_message<std::runtime_error>([&] { remove_regular_file(target); }),
                  "cannot remove " + target + ": it is a " + c.kind + ", not a regular file");
        EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(target)));
        EXPECT_EQ(read_bytes(dir.file("config.txt")), "arm_freq=500\n");
    }
}

// A path through a file: lstat fails, and says where.
TEST(RemoveRegularFile, AFailedCallNamesThePath) {
    const TempDir dir;
    write_bytes(dir.file("plain"), "");
    const std::string target = dir.file("plain") + "/tryboot.txt";
    EXPECT_EQ(thrown_message<std::system_error>([&] { remove_regular_file(target); }),
              "cannot remove " + target + ": Not a directory");
}

} // namespace
} // namespace bootclock
