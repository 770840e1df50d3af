#include "common/platform.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace bootclock {

namespace {

[[noreturn]] void throw_errno(int error, const std::string& what) {
    throw std::system_error(error, std::generic_category(), what);
}

class FileDescriptor {
  public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    int get() const {
        return fd_;
    }

  private:
    int fd_;
};

// Reads until end of file; returns the errno of a failed read, or 0.
int read_all(int fd, std::string& out) {
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            out.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0) {
            return 0;
        } else if (errno != EINTR) {
            return errno;
        }
    }
}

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

std::optional<std::string> read_file_if_exists(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR) {
            return std::nullopt;
        }
        throw_errno(errno, "cannot open " + path);
    }
    FileDescriptor guard(fd);
    std::string content;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
        content.reserve(static_cast<std::size_t>(st.st_size));
    }
    if (const int error = read_all(fd, content)) {
        throw_errno(error, "cannot read " + path);
    }
    return content;
}

std::string read_file(const std::string& path) {
    auto content = read_file_if_exists(path);
    if (!content) {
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

unsigned effective_uid() {
    return static_cast<unsigned>(::geteuid());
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

ProcessResult run_process(const std::vector<std::string>& argv, bool capture_output) {
    std::fflush(stdout);

    std::vector<char*> args;
    for (const auto& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);

    int pipe_fds[2] = {-1, -1};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (capture_output) {
        if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
            posix_spawn_file_actions_destroy(&actions);
            throw_errno(errno, "cannot create a pipe for " + argv[0]);
        }
        posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    }
    // The program ignores SIGPIPE (see main); the child gets the default back.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t default_signals;
    sigemptyset(&default_signals);
    sigaddset(&default_signals, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &default_signals);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    const int error =
        ::posix_spawnp(&pid, argv[0].c_str(), &actions, &attributes, args.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (capture_output) {
        ::close(pipe_fds[1]);
    }
    FileDescriptor read_end(pipe_fds[0]);
    if (error != 0) {
        throw_errno(error, "cannot start " + argv[0]);
    }

    ProcessResult result;
    int read_error = 0;
    if (capture_output) {
        read_error = read_all(read_end.get(), result.output);
    }
    int wait_status = 0;
    while (::waitpid(pid, &wait_status, 0) < 0) {
        if (errno != EINTR) {
            throw_errno(errno, "cannot wait for " + argv[0]);
        }
    }
    if (read_error != 0) {
        throw_errno(read_error, "cannot read the output of " + argv[0]);
    }
    if (WIFEXITED(wait_status)) {
        result.exited = true;
        result.status = WEXITSTATUS(wait_status);
    } else {
        result.status = WIFSIGNALED(wait_status) ? WTERMSIG(wait_status) : 0;
    }
    return result;
}

std::string describe_process_failure(const std::vector<std::string>& argv,
                                     const ProcessResult& result) {
    std::string command;
    for (const auto& arg : argv) {
        if (!command.empty()) {
            command += ' ';
        }
        command += arg;
    }
    if (result.exited) {
        return "command '" + command + "' exited with status " + std::to_string(result.status);
    }
    return "command '" + command + "' was killed by signal " + std::to_string(result.status);
}

} // namespace bootclock

#include <random>

namespace bootclock {

double random_unit_draw() {
    static std::random_device device;
    const std::uint64_t bits = (std::uint64_t{device()} << 32) | device();
    // The top 53 bits fill a double's mantissa exactly: k / 2^53 with k < 2^53.
    return static_cast<double>(bits >> 11) * 0x1.0p-53;
}

} // namespace bootclock
