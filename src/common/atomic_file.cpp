#include "common/atomic_file.h"

#include "common/directory_flush.h"
#include "common/file_descriptor.h"
#include "common/os_error.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace bootclock {

namespace {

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

// Whether the text is six letters or digits: what mkostemp puts in place of
// "XXXXXX".
bool is_temporary_tail(std::string_view tail) {
    if (tail.size() != 6) {
        return false;
    }
    for (const char c : tail) {
        const bool alphanumeric =
            (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
        if (!alphanumeric) {
            return false;
        }
    }
    return true;
}

} // namespace

bool is_temporary_file_name(std::string_view name, std::string_view target_base) {
    const std::string prefix = temporary_prefix(target_base);
    return name.size() == prefix.size() + 6 && name.substr(0, prefix.size()) == prefix &&
           is_temporary_tail(name.substr(prefix.size()));
}

bool is_any_temporary_file_name(std::string_view name) {
    // "." + at least one character + ".bootclock-" + six characters.
    const std::size_t tail_size = temporary_suffix.size() + 6;
    if (name.size() < 2 + tail_size || name.front() != '.') {
        return false;
    }
    const std::string_view tail = name.substr(name.size() - tail_size);
    return tail.substr(0, temporary_suffix.size()) == temporary_suffix &&
           is_temporary_tail(tail.substr(temporary_suffix.size()));
}

void remove_stale_temporary_files(const std::string& directory, const std::string& target_base) {
    const std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(directory.c_str()), ::closedir);
    if (dir == nullptr) {
        return;
    }
    const int dir_fd = ::dirfd(dir.get()); // the stream's own, closed with it
    while (const dirent* entry = ::readdir(dir.get())) {
        if (!is_temporary_file_name(entry->d_name, target_base)) {
            continue;
        }
        struct stat st {};
        if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(st.st_mode)) {
            ::unlinkat(dir_fd, entry->d_name, 0);
        }
    }
}

AtomicFile::AtomicFile(const std::string& target_path) : AtomicFile(target_path, std::string()) {}

AtomicFile::AtomicFile(const std::string& target_path, const std::string& like_path) {
    char resolved[PATH_MAX];
    if (::realpath(target_path.c_str(), resolved) != nullptr) {
        target_ = resolved;
    } else {
        const int error = errno;
        struct stat st {};
        if (like_path.empty() || error != ENOENT || ::lstat(target_path.c_str(), &st) == 0 ||
            errno != ENOENT) {
            throw_errno(error, "cannot resolve " + target_path);
        }
        // Nothing at the path: the new file goes into its resolved directory.
        const std::string directory = directory_of(target_path);
        if (::realpath(directory.c_str(), resolved) == nullptr) {
            throw_errno(errno, "cannot resolve " + directory);
        }
        target_ = resolved;
        if (target_.back() != '/') {
            target_ += '/';
        }
        target_ += base_name_of(target_path);
        like_path_ = like_path;
    }
    std::string pattern = directory_of(target_) + "/" + temporary_pattern(base_name_of(target_));
    file_ = FileDescriptor(::mkostemp(pattern.data(), O_CLOEXEC));
    if (!file_.is_open()) {
        throw_errno(errno, "cannot create a temporary file in " + directory_of(target_));
    }
    temp_path_ = pattern;
}

AtomicFile::~AtomicFile() {
    // Closed first, so that removing the temporary file frees its clusters at
    // once.
    file_.close_quietly();
    if (!committed_) {
        ::unlink(temp_path_.c_str());
    }
}

void AtomicFile::write(std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(file_.get(), data.data(), data.size());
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
    // A new file takes its mode from the file it is like, a replaced one keeps
    // the target's.
    const bool creating = !like_path_.empty();
    const std::string& mode_source = creating ? like_path_ : target_;
    struct stat target_stat {};
    if (::stat(mode_source.c_str(), &target_stat) != 0) {
        throw_errno(errno, "cannot stat " + mode_source);
    }
    struct stat temp_stat {};
    if (::fstat(file_.get(), &temp_stat) != 0) {
        throw_errno(errno, "cannot stat " + temp_path_);
    }
    // Only change what differs: file systems such as FAT fix mode and owner
    // through their mount options and refuse any change.
    const mode_t mode = target_stat.st_mode & 07777;
    if ((temp_stat.st_mode & 07777) != mode && ::fchmod(file_.get(), mode) != 0) {
        throw_errno(errno, "cannot set the permissions of " + temp_path_);
    }
    if ((temp_stat.st_uid != target_stat.st_uid || temp_stat.st_gid != target_stat.st_gid) &&
        ::fchown(file_.get(), target_stat.st_uid, target_stat.st_gid) != 0) {
        throw_errno(errno, "cannot set the owner of " + temp_path_);
    }
    if (::fsync(file_.get()) != 0) {
        throw_errno(errno, "cannot flush " + temp_path_);
    }
    // Nothing reads the old file: it is held open (read-only) across the
    // rename because FAT frees the clusters of a replaced file only when its
    // last descriptor is closed. Until step 3 below config.txt's directory
    // entry on the disk may go on naming those clusters; held open, they stay
    // allocated. Without it a flush in between can write an allocation table
    // that marks them free under that entry: a broken chain, which the next
    // boot's fsck.fat -a empties. The crash-state test that shows it is
    // boards.pi3.explore.rpios-upgraded (14 of its 92 states bad without it).
    // A file that is created has no old clusters to hold. Opened without
    // waiting: held, never read, it must not stall the run should the target
    // have been swapped for a FIFO since it was read.
    FileDescriptor old_file;
    if (!creating) {
        old_file =
            FileDescriptor(::open(target_.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        if (!old_file.is_open()) {
            throw_errno(errno, "cannot open " + target_);
        }
    }
    if (::rename(temp_path_.c_str(), target_.c_str()) != 0) {
        throw_errno(errno, "cannot rename " + temp_path_ + " to " + target_);
    }
    committed_ = true;
    // On FAT a rename over an existing file reuses the target's directory
    // entry; the entry gets the new file's first cluster and size only when
    // the renamed file is written back, while the temporary name goes with
    // the directory. The order of the flushes decides what a power cut can
    // leave:
    //  1. the directory: the temporary name leaves the disk while
    //     config.txt's entry still names the old clusters, still allocated;
    //  2. the renamed file: the entry now names the new clusters. At no
    //     point do two entries name the same clusters, which the next boot's
    //     fsck would mend by truncating one of them, possibly config.txt;
    //  3. closing the old file frees its clusters;
    //  4. the directory again, with the allocation table. A cut before it
    //     leaves only lost clusters, which fsck reclaims.
    const std::string directory = directory_of(target_);
    flush_directory(directory);
    if (::fsync(file_.get()) != 0) {
        throw_errno(errno, "cannot flush " + target_);
    }
    file_.close(target_);
    old_file.close_quietly();
    // A run killed between creating its temporary file and the rename leaves
    // that file behind; the next successful write clears it away.
    remove_stale_temporary_files(directory, base_name_of(target_));
    flush_directory(directory);
}

void replace_file(const std::string& path, std::string_view content) {
    AtomicFile file(path);
    file.write(content);
    file.commit();
}

void replace_or_create_file(const std::string& path, std::string_view content,
                            const std::string& like_path) {
    AtomicFile file(path, like_path);
    file.write(content);
    file.commit();
}

} // namespace bootclock
