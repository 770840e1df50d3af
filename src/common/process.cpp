#include "common/process.h"

#include "common/file_descriptor.h"
#include "common/os_error.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <memory>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace bootclock {

namespace {

// Calls the destroy function of a posix_spawn_* object that was initialised,
// when it goes out of scope.
template <typename T> using SpawnObjectGuard = std::unique_ptr<T, int (*)(T*)>;

// Starts the program found by name on PATH. With `output` (the write end of a
// pipe) its standard output goes there and its standard error to /dev/null;
// otherwise it inherits both. A failed posix_spawn_* call throws naming the
// call and the program.
pid_t start_process(const std::vector<std::string>& argv, const FileDescriptor* output) {
    const std::string& program = argv[0];
    const auto check = [&program](int error, const char* call) {
        if (error != 0) {
            throw_errno(error, std::string(call) + " for " + program);
        }
    };

    posix_spawn_file_actions_t actions;
    check(::posix_spawn_file_actions_init(&actions), "posix_spawn_file_actions_init");
    const SpawnObjectGuard<posix_spawn_file_actions_t> actions_guard(
        &actions, ::posix_spawn_file_actions_destroy);
    if (output != nullptr) {
        check(::posix_spawn_file_actions_adddup2(&actions, output->get(), STDOUT_FILENO),
              "posix_spawn_file_actions_adddup2");
        check(::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0),
              "posix_spawn_file_actions_addopen");
    }

    // The program ignores SIGPIPE (see main); the child gets the default back.
    posix_spawnattr_t attributes;
    check(::posix_spawnattr_init(&attributes), "posix_spawnattr_init");
    const SpawnObjectGuard<posix_spawnattr_t> attributes_guard(&attributes,
                                                               ::posix_spawnattr_destroy);
    sigset_t default_signals;
    sigemptyset(&default_signals);
    sigaddset(&default_signals, SIGPIPE);
    check(::posix_spawnattr_setsigdefault(&attributes, &default_signals),
          "posix_spawnattr_setsigdefault");
    check(::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF),
          "posix_spawnattr_setflags");

    std::vector<char*> args;
    for (const auto& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    pid_t pid = -1;
    const int error =
        ::posix_spawnp(&pid, program.c_str(), &actions, &attributes, args.data(), environ);
    if (error != 0) {
        throw_errno(error, "cannot start " + program);
    }
    return pid;
}

} // namespace

ProcessResult run_process(const std::vector<std::string>& argv, bool capture_output) {
    std::fflush(stdout);

    FileDescriptor read_end;
    FileDescriptor write_end;
    if (capture_output) {
        int pipe_fds[2] = {-1, -1};
        if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
            throw_errno(errno, "cannot create a pipe for " + argv[0]);
        }
        read_end = FileDescriptor(pipe_fds[0]);
        write_end = FileDescriptor(pipe_fds[1]);
    }
    const pid_t pid = start_process(argv, capture_output ? &write_end : nullptr);
    // Only the child writes to the pipe: with this copy of the write end
    // closed, reading meets the end of the output when the child ends.
    write_end.close_quietly();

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
