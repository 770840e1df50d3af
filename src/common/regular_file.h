#pragma once

// Opening a file that must be a regular one, such as config.txt: anything
// else (a FIFO, a device, a socket, a directory) is refused by name before it
// is opened, so that opening it can neither block nor wake a driver, and
// reading it can neither block nor go on without end.

#include "common/file_descriptor.h"

#include <string>
#include <string_view>

#include <sys/stat.h>

namespace bootclock {

// What a file's mode says it is, as messages name it: "regular file",
// "directory", "FIFO", "character device", "block device", "socket",
// "symbolic link", or "file of unknown kind".
std::string_view file_kind_name(mode_t mode);

// A regular file open for reading, and its status as fstat gave it.
struct RegularFile {
    std::string path;
    FileDescriptor file;
    struct stat status {};
};

// Opens the path for reading, following symbolic links. The file is looked
// at before it is opened and again once it is open (it may have been replaced
// in between); unless it is a regular file both times this throws
// std::runtime_error "cannot read PATH: it is a FIFO, not a regular file"
// (with the kind file_kind_name gives). The open itself never blocks: it uses
// O_NONBLOCK, which is cleared again before the descriptor is handed back.
// Failures of the system calls throw std::system_error naming the call and
// the path; a missing file gives "cannot open PATH" with ENOENT.
RegularFile open_regular_file(const std::string& path);

// The whole content of an open regular file; a failed read throws
// std::system_error "cannot read PATH".
std::string read_regular_file(const RegularFile& file);

} // namespace bootclock
