#include "common/process.h"

#include "common/file_descriptor.h"
#include "common/os_error.h"

#include <cerrno>
#include <csignal>
#include <cstdio>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace bootclock {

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
