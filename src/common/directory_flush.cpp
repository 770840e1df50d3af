/*
 * Flushes a directory through a read-only descriptor and works out, from the text alone, which
 * directory a path lies in.
 */
#include "common/directory_flush.h"

#include "common/file_descriptor.h"
#include "common/os_error.h"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

namespace bootclock {

void flush_directory(const std::string& directory) {
    const FileDescriptor dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.is_open()) {
        throw_errno(errno, "cannot open directory " + directory);
    }
    if (::fsync(dir.get()) != 0 && errno != EINVAL && errno != ENOTSUP) {
        throw_errno(errno, "cannot flush directory " + directory);
    }
}

std::string directory_of(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    // Cutting at 0 would leave an empty string, so "/a" gives "/", while "/boot/a" is cut at 5 and
    // gives "/boot".
    return slash == 0 ? "/" : path.substr(0, slash);
}

} // namespace bootclock
