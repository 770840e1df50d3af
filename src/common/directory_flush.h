#pragma once

// Making a directory's entries durable: after a rename, a new file or a
// removal in it, so that a power cut cannot undo the change.

#include <string>

namespace bootclock {

// Flushes the directory. File systems that cannot flush a directory say so
// with EINVAL or ENOTSUP; there is nothing to do on them. Other failures
// throw std::system_error "cannot open directory DIR" or "cannot flush
// directory DIR".
void flush_directory(const std::string& directory);

// The directory part of a path: "." for a bare name, "/" for a name in the
// root directory.
std::string directory_of(const std::string& path);

} // namespace bootclock
