#include "common/file_descriptor.h"

#include "common/os_error.h"

#include <cerrno>

#include <unistd.h>

namespace bootclock {

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
    if (this != &other) {
        close_quietly();
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

FileDescriptor::~FileDescriptor() {
    close_quietly();
}

void FileDescriptor::close(const std::string& path) {
    // Linux releases the descriptor even when close reports an error, so it
    // is given up before the call and never closed twice.
    const int fd = std::exchange(fd_, -1);
    if (fd >= 0 && ::close(fd) != 0) {
        throw_errno(errno, "cannot close " + path);
    }
}

void FileDescriptor::close_quietly() {
    if (fd_ >= 0) {
        ::close(std::exchange(fd_, -1));
    }
}

int read_all(int fd, std::string& out) {
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            out.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0) {
            return 0;
        } else if (errno != EINTR) {
            return errno;
        }
    }
}

} // namespace bootclock
