#pragma once

// Opening a file that must be a regular file, without ever waiting on what
// stands at its path: a FIFO, a device or a socket is refused before anything
// is read from it.

#include "common/file_descriptor.h"

#include <string>
#include <string_view>

namespace bootclock {

// What stands at a path, in words: "regular file", "directory", "FIFO",
// "character device", "block device", "socket", "symbolic link" or "special
// file", from the st_mode of stat(2).
std::string_view file_kind_name(unsigned mode);

// Opens the path read-only, following symbolic links. The open does not block
// (O_NONBLOCK), and what it opened is checked with fstat: anything but a
// regular file throws std::runtime_error "<path> is a FIFO, not a regular
// file" (or the kind it is). Failures of the open itself throw
// std::system_error "cannot open <path>: <reason>".
FileDescriptor open_regular_file(const std::string& path);

// The whole content of a file opened by open_regular_file.
std::string read_regular_file(const std::string& path);

// Throws like open_regular_file when something that is not a regular file
// stands at the path (following links); returns false when nothing does, true
// for a regular file. Opens nothing.
bool check_regular_file_if_exists(const std::string& path);

} // namespace bootclock
