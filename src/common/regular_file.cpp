#include "common/regular_file.h"

#include "common/os_error.h"

#include <cerrno>
#include <stdexcept>

#include <fcntl.h>
#include <sys/stat.h>

namespace bootclock {

namespace {

[[noreturn]] void throw_not_regular(const std::string& path, mode_t mode) {
    throw std::runtime_error(path + " is a " + std::string(file_kind_name(mode)) +
                             ", not a regular file");
}

} // namespace

std::string_view file_kind_name(unsigned mode) {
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
    case S_IFLNK:
        return "symbolic link";
    default:
        return "special file";
    }
}

bool check_regular_file_if_exists(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) {
            return false;
        }
        throw_errno(errno, "cannot check " + path);
    }
    if (!S_ISREG(st.st_mode)) {
        throw_not_regular(path, st.st_mode);
    }
    return true;
}

FileDescriptor open_regular_file(const std::string& path) {
    // Checked before the open as well, so that no device is ever opened; the
    // fstat after it covers what may have taken the path's place in between.
    if (!check_regular_file_if_exists(path)) {
        throw_errno(ENOENT, "cannot open " + path);
    }
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!file.is_open()) {
        throw_errno(errno, "cannot open " + path);
    }
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) {
        throw_errno(errno, "cannot stat " + path);
    }
    if (!S_ISREG(st.st_mode)) {
        throw_not_regular(path, st.st_mode);
    }
    return file;
}

std::string read_regular_file(const std::string& path) {
    const FileDescriptor file = open_regular_file(path);
    std::string content;
    struct stat st {};
    if (::fstat(file.get(), &st) == 0 && st.st_size > 0) {
        content.reserve(static_cast<std::size_t>(st.st_size));
    }
    if (const int error = read_all(file.get(), content)) {
        throw_errno(error, "cannot read " + path);
    }
    return content;
}

} // namespace bootclock
