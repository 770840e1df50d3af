#include "common/file_removal.h"

#include "common/directory_flush.h"
#include "common/file_descriptor.h"
#include "common/os_error.h"
#include "common/regular_file.h"

#include <cerrno>
#include <stdexcept>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace bootclock {

namespace {

[[noreturn]] void throw_not_regular(const std::string& path, mode_t mode) {
    throw std::runtime_error("cannot remove " + path + ": it is a " +
                             std::string(file_kind_name(mode)) + ", not a regular file");
}

} // namespace

bool remove_regular_file(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) {
            return false;
        }
        throw_errno(errno, "cannot remove " + path);
    }
    if (!S_ISREG(st.st_mode)) {
        throw_not_regular(path, st.st_mode);
    }
    // Held open across the removal: FAT frees the file's clusters only once
    // its last descriptor is closed, so the directory entry is gone for good
    // (flushed) before the clusters it named are freed. The other order, or
    // both in one flush on a card with a write cache, can leave an entry that
    // names freed clusters.
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file.is_open()) {
        if (errno == ELOOP) {
            throw_not_regular(path, S_IFLNK); // replaced by a link since
        }
        throw_errno(errno, "cannot open " + path);
    }
    if (::fstat(file.get(), &st) != 0) {
        throw_errno(errno, "cannot check " + path);
    }
    if (!S_ISREG(st.st_mode)) {
        throw_not_regular(path, st.st_mode);
    }
    if (::unlink(path.c_str()) != 0) {
        throw_errno(errno, "cannot remove " + path);
    }
    const std::string directory = directory_of(path);
    flush_directory(directory);
    file.close_quietly(); // opened to be held: nothing to report
    flush_directory(directory);
    return true;
}

} // namespace bootclock
