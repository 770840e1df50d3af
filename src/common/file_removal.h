#pragma once

// Removing a regular file crash-safely: its name is unlinked, then its
// directory is flushed, so that after a power cut the file is either there
// with its whole content or gone.

#include <string>

namespace bootclock {

// Removes the regular file at the path; false when nothing stands there (not
// even a dangling link), and then nothing is done. Anything else at the path,
// a symbolic link too, is refused before anything changes: std::runtime_error
// "cannot remove PATH: it is a symbolic link, not a regular file" (with the
// kind file_kind_name gives). It is looked at without being opened, so that
// nothing can block. A failed call throws std::system_error naming what
// failed and the path.
bool remove_regular_file(const std::string& path);

} // namespace bootclock
