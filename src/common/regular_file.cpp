/*
 * Opens a path only if it proves to be a regular file, and reads it whole. open_regular_file
 * checks the kind with stat, opens without blocking, checks again on the descriptor and restores
 * blocking mode; read_regular_file then works from the descriptor and status left in the
 * RegularFile. Both report failures by throwing.
 */
#include "common/regular_file.h"

#include "common/os_error.h"

#include <cerrno>
#include <stdexcept>

#include <fcntl.h>

namespace bootclock {

namespace {

[[noreturn]] void throw_not_regular(const std::string& path, mode_t mode) {
    throw std::runtime_error("cannot read " + path + ": it is a " +
                             std::string(file_kind_name(mode)) + ", not a regular file");
}

} // namespace

std::string_view file_kind_name(mode_t mode) {
    switch (mode & S_IFMT) {
    case S_IFREG:
        return "regular file";
    case S_IFDIR:
        return "directory";
    case S_IFIFO:
        return "FIFO";
    case S_IFCHR:
        return "character device";
    case S_IFBLK:
        return "block device";
    case S_IFSOCK:
        return "socket";
    // Not reached through open_regular_file: stat and fstat there report the link's target.
    case S_IFLNK:
        return "symbolic link";
    default:
        return "file of unknown kind";
    }
}

RegularFile open_regular_file(const std::string& path) {
    // Looked at first: opening a device runs its driver's open, which may
    // wait or act (a watchdog starts counting down, a tape rewinds).
    struct stat before {};
    if (::stat(path.c_str(), &before) != 0) {
        throw_errno(errno, "cannot open " + path);
    }
    if (!S_ISREG(before.st_mode)) {
        throw_not_regular(path, before.st_mode);
    }
    // O_NONBLOCK keeps a FIFO swapped in after the stat from blocking the open, and O_NOCTTY keeps
    // a terminal from becoming the controlling one.
    RegularFile result{
        path,
        FileDescriptor(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)),
        {}};
    if (!result.file.is_open()) {
        throw_errno(errno, "cannot open " + path);
    }
    if (::fstat(result.file.get(), &result.status) != 0) {
        throw_errno(errno, "cannot stat " + path);
    }
    // Replaced between the look and the open: a FIFO opened without waiting
    // is closed unread.
    if (!S_ISREG(result.status.st_mode)) {
        throw_not_regular(path, result.status.st_mode);
    }
    // The current flags are read first because F_SETFL replaces the whole set.
    const int flags = ::fcntl(result.file.get(), F_GETFL);
    if (flags < 0 || ::fcntl(result.file.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
        throw_errno(errno, "cannot open " + path);
    }
    return result;
}

std::string read_regular_file(const RegularFile& file) {
    std::string content;
    // The size only saves reallocations; read_all determines the content, so a /proc file that
    // reports 0 is still read.
    if (file.status.st_size > 0) {
        content.reserve(static_cast<std::size_t>(file.status.st_size));
    }
    if (const int error = read_all(file.file.get(), content)) {
        throw_errno(error, "cannot read " + file.path);
    }
    return content;
}

} // namespace bootclock
