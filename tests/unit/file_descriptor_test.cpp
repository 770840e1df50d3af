#include "common/file_descriptor.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

namespace bootclock {
namespace {

using testing::TempDir;

bool is_open(int fd) {
    return ::fcntl(fd, F_GETFD) != -1;
}

int open_dev_null() {
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        throw std::system_error(errno, std::generic_category(), "cannot open /dev/null");
    }
    return fd;
}

// Exactly one owner closes a descriptor, once: the last one it moved to, at
// the end of its scope, or earlier when that owner is given another one. An
// early close leaves nothing for the end of the scope to close: the number
// may belong to another file by then.
TEST(FileDescriptor, TheLastOwnerClosesOnce) {
    const int fd = open_dev_null();
    {
        FileDescriptor outer;
        {
            FileDescriptor inner(fd);
            outer = std::move(inner);
        }
        EXPECT_TRUE(is_open(fd));
        const FileDescriptor last(std::move(outer));
        EXPECT_EQ(outer.get(), -1);
    }
    EXPECT_FALSE(is_open(fd));

    const int replaced = open_dev_null();
    const int kept = open_dev_null();
    {
        FileDescriptor holder(replaced);
        holder = FileDescriptor(kept);
        EXPECT_FALSE(is_open(replaced));
        EXPECT_TRUE(is_open(kept));
    }
    EXPECT_FALSE(is_open(kept));

    const int early = open_dev_null();
    int reused = -1;
    {
        FileDescriptor owner(early);
        owner.close_quietly();
        EXPECT_FALSE(is_open(early));
        reused = open_dev_null(); // most likely the same number again
        owner.close_quietly();
    }
    EXPECT_TRUE(is_open(reused));
    ::close(reused);
}

// A close that fails is reported naming the file, and the descriptor is
// given up all the same: the destructor must not close a number that has
// since been reused.
TEST(FileDescriptor, FailedCloseNamesThePathAndReleasesTheDescriptor) {
    const int fd = open_dev_null();
    FileDescriptor owner(fd);
    ::close(fd); // behind its back: the next close fails with EBADF
    try {
        owner.close("/boot/firmware/config.txt");
        FAIL() << "no failure reported";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), EBADF);
        EXPECT_EQ(std::string(e.what()),
                  std::string("cannot close /boot/firmware/config.txt: ") + std::strerror(EBADF));
    }
    EXPECT_EQ(owner.get(), -1);

    const int reused = open_dev_null(); // most likely the same number again
    { const FileDescriptor end_of_scope(std::move(owner)); }
    EXPECT_TRUE(is_open(reused));
    ::close(reused);

    // A close that succeeds reports nothing.
    TempDir dir;
    FileDescriptor file(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(file.is_open());
    const int number = file.get();
    EXPECT_NO_THROW(file.close(dir.path()));
    EXPECT_FALSE(is_open(number));
}

} // namespace
} // namespace bootclock
