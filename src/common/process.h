#pragma once

// Running another program as a child process and waiting for it.

#include <string>
#include <vector>

namespace bootclock {

struct ProcessResult {
    bool exited = false; // false: killed by a signal
    int status = 0;      // exit status, or the signal number when !exited
    std::string output;  // standard output, when captured

    bool succeeded() const {
        return exited && status == 0;
    }
};

// Runs a program found by name on PATH, without a shell, and waits for it.
// With capture_output its standard output is returned and its standard error
// discarded; otherwise both are inherited. Our own standard output is flushed
// first so that lines keep their order. A program that cannot be started
// throws, as does any posix_spawn_* call that fails on the way (naming it).
ProcessResult run_process(const std::vector<std::string>& argv, bool capture_output);

// "command 'mount -o remount,ro /boot' exited with status 32" and the like.
std::string describe_process_failure(const std::vector<std::string>& argv,
                                     const ProcessResult& result);

} // namespace bootclock
