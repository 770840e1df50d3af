#include "common/regular_file.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace bootclock {
namespace {

using testing::TempDir;
using testing::thrown_message;
using testing::write_bytes;

TEST(RegularFile, ReadsARegularFileAndOneBehindALink) {
    TempDir dir;
    write_bytes(dir.file("config.txt"), "arm_64bit=1\n");
    std::filesystem::create_symlink("config.txt", dir.file("link"));
    EXPECT_EQ(read_regular_file(dir.file("config.txt")), "arm_64bit=1\n");
    EXPECT_EQ(read_regular_file(dir.file("link")), "arm_64bit=1\n");
    EXPECT_TRUE(check_regular_file_if_exists(dir.file("link")));
}

TEST(RegularFile, MissingFileAndDanglingLinkThrowNamingThePath) {
    TempDir dir;
    std::filesystem::create_symlink("nowhere", dir.file("dangling"));
    for (const std::string name : {"absent", "dangling"}) {
        const std::string path = dir.file(name);
        EXPECT_FALSE(check_regular_file_if_exists(path));
        EXPECT_EQ(thrown_message<std::system_error>([&] { read_regular_file(path); }),
                  "cannot open " + path + ": No such file or directory");
    }
}

// Nothing that is not a regular file is read, and nothing blocks: a FIFO
// without a writer would hold a plain open or read for ever.
TEST(RegularFile, RefusesEveryOtherKindWithoutWaiting) {
    TempDir dir;
    ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
    std::filesystem::create_directory(dir.file("directory"));
    std::filesystem::create_symlink("fifo", dir.file("link-to-fifo"));
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socket_path = dir.file("socket");
    ASSERT_LT(socket_path.size(), sizeof address.sun_path);
    socket_path.copy(address.sun_path, socket_path.size());
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

    struct Case {
        std::string path;
        const char* kind;
    };
    const Case cases[] = {
        {dir.file("fifo"), "FIFO"},           {dir.file("link-to-fifo"), "FIFO"},
        {dir.file("directory"), "directory"}, {socket_path, "socket"},
        {"/dev/null", "character device"},
    };
    for (const Case& c : cases) {
        const std::string expected = c.path + " is a " + c.kind + ", not a regular file";
        EXPECT_EQ(thrown_message<std::runtime_error>([&] { read_regular_file(c.path); }), expected);
        EXPECT_EQ(thrown_message<std::runtime_error>([&] { check_regular_file_if_exists(c.path); }),
                  expected);
    }
    ::close(sock);
}

TEST(RegularFile, NamesEveryKind) {
    EXPECT_EQ(file_kind_name(S_IFREG | 0644), "regular file");
    EXPECT_EQ(file_kind_name(S_IFDIR), "directory");
    EXPECT_EQ(file_kind_name(S_IFIFO), "FIFO");
    EXPECT_EQ(file_kind_name(S_IFCHR), "character device");
    EXPECT_EQ(file_kind_name(S_IFBLK), "block device");
    EXPECT_EQ(file_kind_name(S_IFSOCK), "socket");
    EXPECT_EQ(file_kind_name(S_IFLNK), "symbolic link");
}

} // namespace
} // namespace bootclock
