#pragma once

// An open file descriptor owned by the code that opened it, and reading one
// to its end.

#include <string>
#include <utility>

namespace bootclock {

// The one owner of a descriptor: it closes the descriptor when it goes out of
// scope, silently; a negative one is left alone. Ownership moves with the
// object. Construct it straight from the call that opens the descriptor and
// test is_open() afterwards: errno is still the open's.
class FileDescriptor {
  public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd) : fd_(fd) {}
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept;
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor();

    int get() const {
        return fd_;
    }
    bool is_open() const {
        return fd_ >= 0;
    }

    // Closes the descriptor now, for a file whose close can still report a
    // failed write: the failure throws std::system_error "cannot close <path>".
    // The descriptor is released either way.
    void close(const std::string& path);

    // Closes the descriptor now rather than at the end of the scope, ignoring
    // any error. For descriptors opened only to be held or read, whose close
    // has nothing to report.
    void close_quietly();

  private:
    int fd_ = -1;
};

// Appends everything read from the descriptor until end of file to `out`;
// returns the errno of a failed read, or 0. Interrupted reads are retried.
int read_all(int fd, std::string& out);

} // namespace bootclock
