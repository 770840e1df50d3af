#include "common/atomic_file.h"

#include "common/file_descriptor.h"
#include "common/os_error.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace bootclock {

namespace {

std::string directory_of(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string base_name_of(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// ".config.txt.bootclock-": what every temporary name for the target named
// `base` begins with. (Appending piece by piece: GCC 12 at -O3 warns falsely
// about overlapping copies in "." + std::string.)
std::string temporary_prefix(std::string_view base) {
    std::string prefix = ".";
    prefix += base;
    prefix += temporary_suffix;
    return prefix;
}

// The name mkostemp gives a temporary file for the target named `base`.
std::string temporary_pattern(const std::string& base) {
    return temporary_prefix(base) + "XXXXXX";
}

} // namespace

bool is_temporary_file_name(std::string_view name, std::string_view target_base) {
    const std::string prefix = temporary_prefix(target_base);
    if (name.size() != prefix.size() + 6 || name.substr(0, prefix.size()) != prefix) {
        return false;
    }
    for (const char c : name.substr(prefix.size())) {
        const bool alphanumeric =
            (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
        if (!alphanumeric) {
            return false;
        }
    }
    return true;
}

void remove_stale_temporary_files(const std::string& directory, const std::string& target_base) {
    DIR* dir = ::opendir(directory.c_str());
    if (dir == nullptr) {
        return;
    }
    const int dir_fd = ::dirfd(dir);
    while (const dirent* entry = ::readdir(dir)) {
        if (!is_temporary_file_name(entry->d_name, target_base)) {
            continue;
        }
        struct stat st {};
        if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(st.st_mode)) {
            ::unlinkat(dir_fd, entry->d_name, 0);
        }
    }
    ::closedir(dir);
}

AtomicFile::AtomicFile(const std::string& target_path) {
    char resolved[PATH_MAX];
    if (::realpath(target_path.c_str(), resolved) == nullptr) {
        throw_errno(errno, "cannot resolve " + target_path);
    }
    target_ = resolved;
    std::string pattern = directory_of(target_) + "/" + temporary_pattern(base_name_of(target_));
    fd_ = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd_ < 0) {
        throw_errno(errno, "cannot create a temporary file in " + directory_of(target_));
    }
    temp_path_ = pattern;
}

AtomicFile::~AtomicFile() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
    if (!committed_) {
        ::unlink(temp_path_.c_str());
    }
}

void AtomicFile::write(std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd_, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw_errno(errno, "cannot write " + temp_path_);
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

void AtomicFile::commit() {
    struct stat target_stat {};
    if (::stat(target_.c_str(), &target_stat) != 0) {
        throw_errno(errno, "cannot stat " + target_);
    }
    struct stat temp_stat {};
    if (::fstat(fd_, &temp_stat) != 0) {
        throw_errno(errno, "cannot stat " + temp_path_);
    }
    // Only change what differs: file systems such as FAT fix mode and owner
    // through their mount options and refuse any change.
    const mode_t mode = target_stat.st_mode & 07777;
    if ((temp_stat.st_mode & 07777) != mode && ::fchmod(fd_, mode) != 0) {
        throw_errno(errno, "cannot set the permissions of " + temp_path_);
    }
    if ((temp_stat.st_uid != target_stat.st_uid || temp_stat.st_gid != target_stat.st_gid) &&
        ::fchown(fd_, target_stat.st_uid, target_stat.st_gid) != 0) {
        throw_errno(errno, "cannot set the owner of " + temp_path_);
    }
    if (::fsync(fd_) != 0) {
        throw_errno(errno, "cannot flush " + temp_path_);
    }
    if (::rename(temp_path_.c_str(), target_.c_str()) != 0) {
        throw_errno(errno, "cannot rename " + temp_path_ + " to " + target_);
    }
    committed_ = true;
    // The descriptor stays open across the rename for this second flush. On
    // FAT a rename over an existing file reuses the target's directory entry
    // and only marks the renamed file dirty: its first cluster and size reach
    // the disk when that file is written back. Flushing the directory alone
    // would write the allocation table, where the old file's clusters are
    // already free, and a power cut before the writeback would leave
    // config.txt pointing at free clusters, empty. This flush writes the
    // directory entry now.
    if (::fsync(fd_) != 0) {
        throw_errno(errno, "cannot flush " + target_);
    }
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) {
        throw_errno(errno, "cannot close " + target_);
    }
    // A run killed between creating its temporary file and the rename leaves
    // that file behind; the next successful write clears it away.
    const std::string directory = directory_of(target_);
    remove_stale_temporary_files(directory, base_name_of(target_));
    // Make the rename (and those removals) durable.
    const int dir_fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0) {
        throw_errno(errno, "cannot open directory " + directory);
    }
    FileDescriptor dir_guard(dir_fd);
    if (::fsync(dir_fd) != 0 && errno != EINVAL && errno != ENOTSUP) {
        throw_errno(errno, "cannot flush directory " + directory);
    }
}

void replace_file(const std::string& path, std::string_view content) {
    AtomicFile file(path);
    file.write(content);
    file.commit();
}

} // namespace bootclock
