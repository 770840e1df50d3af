#pragma once

// Whole-file reads and existence tests. Failures that the callers do not
// expect throw std::system_error naming the operation and the path.

#include <optional>
#include <string>

namespace bootclock {

// Whole content of a file, or nothing when it does not exist (ENOENT or
// ENOTDIR on the way). Any other failure throws.
std::optional<std::string> read_file_if_exists(const std::string& path);

// Whole content of a file; a missing file throws too.
std::string read_file(const std::string& path);

// Whether the path names something, following symbolic links. A dangling link
// does not exist. Failures other than "no such entry" throw.
bool path_exists(const std::string& path);

} // namespace bootclock
