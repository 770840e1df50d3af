/*
 * Loads whole files and tests paths, treating ENOENT and ENOTDIR as plain absence and throwing on
 * other errors; read_file wraps read_file_if_exists and turns absence back into an exception.
 */
#include "common/file_io.h"

#include "common/file_descriptor.h"
#include "common/os_error.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>

namespace bootclock {

std::optional<std::string> read_file_if_exists(const std::string& path) {
    const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.is_open()) {
        if (errno == ENOENT || errno == ENOTDIR) {
            return std::nullopt;
        }
        throw_errno(errno, "cannot open " + path);
    }
    std::string content;
    struct stat st {};
    // The size is only a hint that spares regrowth: read_all still reads to end of file, so a
    // failed fstat or a file that grows meanwhile does no harm.
    if (::fstat(file.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
        content.reserve(static_cast<std::size_t>(st.st_size));
    }
    if (const int error = read_all(file.get(), content)) {
        throw_errno(error, "cannot read " + path);
    }
    return content;
}

std::string read_file(const std::string& path) {
    auto content = read_file_if_exists(path);
    if (!content) {
        // A path that failed with ENOTDIR is reported as ENOENT too, since the empty optional
        // carries no errno.
        throw_errno(ENOENT, "cannot open " + path);
    }
    return std::move(*content);
}

bool path_exists(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        return true;
    }
    if (errno == ENOENT || errno == ENOTDIR) {
        return false;
    }
    throw_errno(errno, "cannot check whether " + path + " exists");
}

} // namespace bootclock
