/*
 * Looks at a path, unlinks it if it is a regular file, then flushes the directory that held it.
 */
#include "common/file_removal.h"

#include "common/directory_flush.h"
#include "common/os_error.h"
#include "common/regular_file.h"

#include <cerrno>
#include <stdexcept>

#include <sys/stat.h>
#include <unistd.h>

namespace bootclock {

bool remove_regular_file(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) {
            return false;
        }
        throw_errno(errno, "cannot remove " + path);
    }
    if (!S_ISREG(st.st_mode)) {
        throw std::runtime_error("cannot remove " + path + ": it is a " +
                                 std::string(file_kind_name(st.st_mode)) + ", not a regular file");
    }
    if (::unlink(path.c_str()) != 0) {
        throw_errno(errno, "cannot remove " + path);
    }
    // A throw from here comes after the unlink: the name is already gone, but its removal may not
    // survive a power cut.
    flush_directory(directory_of(path));
    return true;
}

} // namespace bootclock
