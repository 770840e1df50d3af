/*
 * Checks how a path is opened for reading when it may lead to something other than a regular file.
 * One directory is filled with each kind of entry and with links to them; open_regular_file must
 * follow links, return regular files ready for read_regular_file, and refuse the rest by naming
 * the kind. Refusals and failed system calls arrive as different exception types, and the tests
 * keep them apart.
 */
#include "common/regular_file.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace bootclock {
namespace {

using testing::TempDir;
using testing::write_bytes;

// A Unix socket bound at the path; the socket file stays after the close.
void make_socket(const std::string& path) {
    const FileDescriptor fd(::socket(AF_UNIX, SOCK_STREAM, 0));
    ASSERT_TRUE(fd.is_open());
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The comparison is strict because copy() adds no terminator: one byte of the zeroed array
    // must remain after the path to end it.
    ASSERT_LT(path.size(), sizeof(address.sun_path));
    path.copy(address.sun_path, path.size());
    ASSERT_EQ(::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
}

TEST(FileKindName, NamesEveryKind) {
    // The permission bits are there to be ignored, as only the type bits choose the name. A mode
    // without type bits gets the last name.
    const std::pair<mode_t, std::string_view> cases[] = {
        {S_IFREG | 0644, "regular file"},  {S_IFDIR | 0755, "directory"},
        {S_IFIFO | 0600, "FIFO"},          {S_IFCHR | 0666, "character device"},
        {S_IFBLK | 0660, "block device"},  {S_IFSOCK | 0755, "socket"},
        {S_IFLNK | 0777, "symbolic link"}, {0, "file of unknown kind"},
    };
    for (const auto& [mode, name] : cases) {
        EXPECT_EQ(file_kind_name(mode), name) << std::oct << mode;
    }
}

// Each kind of path as config.txt could be one; none of them may block the
// test: a FIFO without a writer would, if it were opened for a plain read.
TEST(OpenRegularFile, ReadsRegularFilesAndRefusesEveryOtherKindByName) {
    TempDir dir;
    const std::string content = std::string("a\0b\r\n", 5) + std::string(100000, 'z');
    write_bytes(dir.file("file"), content);
    write_bytes(dir.file("empty"), "");
    std::filesystem::create_symlink("file", dir.file("link"));
    std::filesystem::create_directory(dir.file("directory"));
    ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
    std::filesystem::create_symlink("fifo", dir.file("link-to-fifo"));
    make_socket(dir.file("socket"));
    std::filesystem::create_symlink("/dev/zero", dir.file("zero"));
    std::filesystem::create_symlink("/dev/null", dir.file("null"));
    std::filesystem::create_symlink("missing", dir.file("dangling"));

    struct Case {
        std::string name;
        std::optional<std::string> content; // read; nothing: refused
        std::string kind = {};              // what the refusal names
    };
    const Case cases[] = {
        {"file", content},
        {"empty", ""},
        {"link", content},
        {"directory", std::nullopt, "directory"},
        {"fifo", std::nullopt, "FIFO"},
        {"link-to-fifo", std::nullopt, "FIFO"},
        {"socket", std::nullopt, "socket"},
        {"zero", std::nullopt, "character device"},
        {"null", std::nullopt, "character device"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file(c.name);
        if (c.content) {
            const RegularFile file = open_regular_file(path);
            EXPECT_EQ(file.path, path);
            EXPECT_TRUE(S_ISREG(file.status.st_mode));
            // Handed back blocking, as an ordinary open would give it.
            EXPECT_EQ(::fcntl(file.file.get(), F_GETFL) & O_NONBLOCK, 0);
            EXPECT_EQ(read_regular_file(file), *c.content);
            continue;
        }
        // The order of the handlers matters: std::system_error derives from std::runtime_error, so
        // with the general handler first a failed system call would be taken for a refusal.
        try {
            open_regular_file(path);
            ADD_FAILURE() << "no exception";
        } catch (const std::system_error& e) {
            ADD_FAILURE() << "a system error instead of a refusal: " << e.what();
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()),
                      "cannot read " + path + ": it is a " + c.kind + ", not a regular file");
        }
    }

    for (const std::string name : {"missing", "dangling", "file/below-a-file"}) {
        SCOPED_TRACE(name);
        try {
            open_regular_file(dir.file(name));
            ADD_FAILURE() << "no exception";
        } catch (const std::system_error& e) {
            // A dangling link fails like a missing file, with ENOENT. A path that goes through a
            // regular file as if it were a directory gives ENOTDIR. The rfind from position 0
            // below tests for a prefix, leaving the system's own error text open.
            EXPECT_EQ(e.code().value(), name == "file/below-a-file" ? ENOTDIR : ENOENT);
            EXPECT_EQ(std::string(e.what()).rfind("cannot open " + dir.file(name) + ": ", 0), 0U)
                << e.what();
        }
    }
}

} // namespace
} // namespace bootclock
