#pragma once

// An open file descriptor owned by the code that opened it, and reading one
// to its end.

#include <string>

namespace bootclock {

// Closes the descriptor when it goes out of scope; a negative one is left alone.
class FileDescriptor {
  public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor();

    int get() const {
        return fd_;
    }

    // Closes the descriptor now rather than at the end of the scope. For
    // descriptors opened only to be held or read, whose close has nothing to
    // report.
    void close();

  private:
    int fd_;
};

// Appends everything read from the descriptor until end of file to `out`;
// returns the errno of a failed read, or 0. Interrupted reads are retried.
int read_all(int fd, std::string& out);

} // namespace bootclock
